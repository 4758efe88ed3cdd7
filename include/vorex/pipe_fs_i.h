// Pipes: a bounded ring of page-sized buffers between writers and readers. Anonymous pipes live
// on the internal "pipefs"; a FIFO inode of any file system gets a pipe on its first open. The
// same ring carries the page references that splice, vmsplice and tee move.
#pragma once

#include <vorex/types.h>

#if !defined(VOREX_NATIVE)
#include <vorex/atomic.h>
#include <vorex/mutex.h>
#include <vorex/wait.h>
#endif

struct file;
struct inode;
struct page;
struct fasync_struct;
struct user_struct;
struct ctl_table;
struct pipe_inode_info;

#define PIPE_DEF_BUFFERS 16
#define PIPE_BUF_SIZE 4096u  // one buffer is one page
#define PIPE_MIN_DEF_BUFFERS 1
#define PIPEFS_MAGIC 0x50495045

#define PIPE_BUF_FLAG_LRU 0x01     // a stolen page that stays on its LRU list
#define PIPE_BUF_FLAG_GIFT 0x04    // given by vmsplice: may be taken over
#define PIPE_BUF_FLAG_PACKET 0x08  // one packet: a read ends after it
static_assert(PIPE_BUF_FLAG_LRU == 0x1 && PIPE_BUF_FLAG_GIFT == 0x4 && PIPE_BUF_FLAG_PACKET == 0x8);

// One ring slot; `ops` null marks an empty one.
struct pipe_buffer {
  struct page *page;
  unsigned int offset, len;
  const struct pipe_buf_operations *ops;
  unsigned int flags;
  unsigned long private_;  // for the buffer's owner
};
#if !defined(VOREX_NATIVE)
static_assert(sizeof(struct pipe_buffer) == 24 && __builtin_offsetof(struct pipe_buffer, ops) == 12 &&
              __builtin_offsetof(struct pipe_buffer, private_) == 20);
#endif

// What a buffer's page needs to be read, dropped, taken over or shared.
struct pipe_buf_operations {
  int can_merge;  // a write may append to this buffer's page
  // 0 when the data is present and valid, else a negative errno.
  int (*confirm)(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
  void (*release)(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
  // 0 with the page locked and owned by the caller alone, 1 when it is shared.
  int (*steal)(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
  void (*get)(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
};
static_assert(__builtin_offsetof(struct pipe_buf_operations, get) == 4 * sizeof(void *));

// Ring arithmetic, shared with the portable tests. The ring size is a power of two.
static inline unsigned int pipe_slot(unsigned int curbuf, unsigned int n, unsigned int buffers) {
  return (curbuf + n) & (buffers - 1);
}
// The ring size in pages F_SETPIPE_SZ grants for a request of `size` bytes: whole pages, then a
// power of two; 0 for a request that is 0, wraps, or would reach 4 GB.
unsigned int round_pipe_pages(u32 size);

#if !defined(VOREX_NATIVE)
struct pipe_inode_info {
  // Serialises everything below; taken only while `files` is non-zero (a pipe private to one
  // caller, such as a task's internal splice pipe, is never locked).
  struct mutex mutex;
  struct wait_queue_head wait;  // readers and writers; wake-ups carry poll masks
  unsigned int nrbufs, curbuf, buffers;
  unsigned int readers;
  unsigned int writers;
  unsigned int files;  // file objects referring to the pipe; under the inode's i_lock
  unsigned int waiting_writers;
  unsigned int r_counter;  // read-side opens ever made (FIFO opens wait on them)
  unsigned int w_counter;
  struct page *tmp_page;  // one spare page for the next write
  struct fasync_struct *fasync_readers;
  struct fasync_struct *fasync_writers;
  struct pipe_buffer *bufs;
  struct user_struct *user;  // charged for the ring's slots
};

// Generic buffer operations.
int generic_pipe_buf_confirm(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
void generic_pipe_buf_get(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
void generic_pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
int generic_pipe_buf_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
int generic_pipe_buf_nosteal(struct pipe_inode_info *pipe, struct pipe_buffer *buf);

// Lock and unlock `mutex`, only while the pipe has files.
void pipe_lock(struct pipe_inode_info *pipe);
void pipe_unlock(struct pipe_inode_info *pipe);
// Locks two different pipes, the lower address first. The same pipe twice is a bug.
void pipe_double_lock(struct pipe_inode_info *pipe1, struct pipe_inode_info *pipe2);
// Sleeps interruptibly on `wait` with the pipe unlocked; the caller re-checks and checks signals.
void pipe_wait(struct pipe_inode_info *pipe);
// Wakes one reader (data arrived) or one writer (room appeared), with SIGIO to the lists.
void pipe_wakeup_readers(struct pipe_inode_info *pipe);
void pipe_wakeup_writers(struct pipe_inode_info *pipe);

// A new pipe (16 slots, 1 past the user's soft limit) or null (hard limit, no memory).
struct pipe_inode_info *alloc_pipe_info();
void free_pipe_info(struct pipe_inode_info *pipe);
// The file's pipe when it is a pipe end or an open FIFO, else null.
struct pipe_inode_info *get_pipe_info(struct file *file);

int create_pipe_files(struct file **files, int flags);
#endif
