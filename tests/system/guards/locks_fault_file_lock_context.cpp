// Planted fault on a real record: the first of an inode's POSIX locks read without its flc_lock.
#include <vorex/filelock.h>

struct list_head *planted_first_posix_lock(struct file_lock_context *ctx) { return ctx->flc_posix.next; }
