// Open callbacks that file systems and drivers plug into their file operations.
#include <vorex/fs.h>

// For streams: no seeking and no positional I/O. Always 0.
int nonseekable_open(struct inode *, struct file *file) {
  file->f_mode &= ~(FM_LSEEK | FM_PREAD | FM_PWRITE);
  return 0;
}
