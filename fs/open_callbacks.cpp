// Open callbacks that file systems and drivers plug into their file operations.
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/fs.h>
#include <vorex/open.h>

// The largest size a program without O_LARGEFILE can represent.
constexpr loff_t MAX_NON_LFS = 0x7fffffff;

// For streams: no seeking and no positional I/O. Always 0.
int nonseekable_open(struct inode *, struct file *file) {
  file->f_mode &= ~(FM_LSEEK | FM_PREAD | FM_PWRITE);
  return 0;
}

// For file systems whose files may pass 2 GB: a caller that did not ask for large files must
// not be handed one whose size it cannot represent.
int generic_file_open(struct inode *inode, struct file *filp) {
  if (!(filp->f_flags & O_LARGEFILE) && i_size_read(inode) > MAX_NON_LFS) return -EOVERFLOW;
  return 0;
}
