// The VFS: start-up of its caches.
#pragma once

void vfs_caches_init_early();
void vfs_caches_init();
void buffer_init();

#include <vorex/atomic.h>
#include <vorex/path.h>
#include <vorex/uidgid.h>
#include <vorex/types.h>

struct hd_struct;
struct gendisk;
struct iovec;

struct cred;

// An inode: owner and group so far.
struct inode {
  umode_t i_mode;
  unsigned short i_opflags;
  kuid_t i_uid;
  kgid_t i_gid;
};

// An open file. The records here hold only the fields used so far, in their final order.
struct file {
  struct path f_path;
  atomic_long_t f_count;
  unsigned int f_flags;
  const struct cred *f_cred;  // the opener's credentials
};

// A reference on an open file; fput drops it (the last one releases the file).
static inline struct file *get_file(struct file *f) {
  atomic_long_add(1, &f->f_count);
  return f;
}
void fput(struct file *file);

struct block_device {
  struct hd_struct *bd_part;
  struct gendisk *bd_disk;
};

// The file's path in buf (the text ends at the buffer's end); an error pointer when it does not fit.
char *file_path(struct file *file, char *buf, int buflen);

// Copies and checks a user iovec array: the total byte count or a negative errno; *ret_pointer
// is set to the array used (fast_pointer or an allocated one) in every case.
ssize_t rw_copy_check_uvector(int type, const struct iovec *uvector, unsigned long nr_segs,
                              unsigned long fast_segs, struct iovec *fast_pointer, struct iovec **ret_pointer);

// Pages cached for block devices (the "buffers" figure of sysinfo).
unsigned long nr_blockdev_pages();
