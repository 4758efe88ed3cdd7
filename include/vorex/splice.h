// Splice: moving page references between files and pipes instead of copying through user
// memory. Producers put pages into a pipe with splice_to_pipe; consumers take buffers out with
// splice_from_pipe and an actor.
#pragma once

#include <vorex/pipe_fs_i.h>
#include <vorex/types.h>

struct file;
struct page;
struct pipe_inode_info;
struct pipe_buffer;
struct pipe_buf_operations;

#define SPLICE_F_MOVE 0x01      // not interpreted
#define SPLICE_F_NONBLOCK 0x02  // do not sleep on the pipe (the file side may still block)
#define SPLICE_F_MORE 0x04      // more data follows
#define SPLICE_F_GIFT 0x08      // vmsplice: the user pages are given to the pipe
#define SPLICE_F_ALL (SPLICE_F_MOVE | SPLICE_F_NONBLOCK | SPLICE_F_MORE | SPLICE_F_GIFT)
static_assert(SPLICE_F_ALL == 0xf);

// The state of one transfer out of a pipe.
struct splice_desc {
  unsigned int total_len;  // bytes still to transfer
  unsigned int len;        // bytes offered to the actor for the current buffer
  unsigned int flags;
  union {
    void *userptr;
    struct file *file;
    void *data;
  } u;
  loff_t pos;         // position in the target
  loff_t *opos;       // output position of the direct path
  size_t num_spliced;
  bool need_wakeup;   // buffers were freed: wake the pipe's writers
};

struct partial_page {
  unsigned int offset;
  unsigned int len;
  unsigned long private_;
};

// Pages to put into a pipe. Producers keep PIPE_DEF_BUFFERS entries on their stack and grow
// them to the pipe's ring size with splice_grow_spd.
struct splice_pipe_desc {
  struct page **pages;
  struct partial_page *partial;
  int nr_pages;               // pages filled
  unsigned int nr_pages_max;  // array capacity
  unsigned int flags;         // splice flags
  const struct pipe_buf_operations *ops;
  void (*spd_release)(struct splice_pipe_desc *spd, unsigned int i);
};

// Consumes up to sd->len bytes of `buf`: the bytes taken, 0 to stop, or a negative errno.
typedef int(splice_actor)(struct pipe_inode_info *pipe, struct pipe_buffer *buf, struct splice_desc *sd);
// Direct path: moves what the internal pipe holds to the target.
typedef int(splice_direct_actor)(struct pipe_inode_info *pipe, struct splice_desc *sd);

extern const struct pipe_buf_operations page_cache_pipe_buf_ops;
extern const struct pipe_buf_operations user_page_pipe_buf_ops;
extern const struct pipe_buf_operations default_pipe_buf_ops;
extern const struct pipe_buf_operations nosteal_pipe_buf_ops;

int splice_grow_spd(const struct pipe_inode_info *pipe, struct splice_pipe_desc *spd);
void splice_shrink_spd(struct splice_pipe_desc *spd);
void spd_release_page(struct splice_pipe_desc *spd, unsigned int i);

// A descriptor over the caller's arrays of PIPE_DEF_BUFFERS entries, for pages that get `ops`.
static inline struct splice_pipe_desc spd_on_stack(struct page **pages, struct partial_page *partial,
                                                   unsigned int flags, const struct pipe_buf_operations *ops) {
  return {pages, partial, 0, PIPE_DEF_BUFFERS, flags, ops, spd_release_page};
}

// Adds the descriptor's pages as buffers: the bytes added or a negative errno. Pages not added
// are released through spd_release.
ssize_t splice_to_pipe(struct pipe_inode_info *pipe, struct splice_pipe_desc *spd);
// Feeds the pipe's buffers to `actor` (the pipe locked here); `*ppos` is not written back.
ssize_t splice_from_pipe(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
                         unsigned int flags, splice_actor *actor);
// The consumer loop; the caller holds the pipe lock.
ssize_t __splice_from_pipe(struct pipe_inode_info *pipe, struct splice_desc *sd, splice_actor *actor);

// Splice slots for file systems.
ssize_t generic_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
                                 unsigned int flags);
ssize_t default_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
                                 unsigned int flags);
ssize_t iter_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
                               unsigned int flags);
ssize_t default_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
                                  unsigned int flags);
ssize_t generic_splice_sendpage(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
                                unsigned int flags);

// Checks the input and calls its splice-read slot or the read fallback.
long do_splice_to(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len, unsigned int flags);
// File to anything through the task's internal pipe.
ssize_t splice_direct_to_actor(struct file *in, struct splice_desc *sd, splice_direct_actor *actor);
// A write from kernel memory at `*pos`; the write's result.
ssize_t kernel_write(struct file *file, const char *buf, size_t count, loff_t pos);
