// Closing files.
#include <vorex/dnotify.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/printk.h>

int filp_close(struct file *filp, void *id) {
  if (!atomic_long_read(&filp->f_count)) {
    printk(KERN_ERR "VFS: Close: file count is 0\n");
    return 0;
  }
  int retval = filp->f_op && filp->f_op->flush ? filp->f_op->flush(filp, id) : 0;
  if (!(filp->f_mode & FM_PATH)) {
    dnotify_flush(filp, id);
    locks_remove_posix(filp, id);
  }
  fput(filp);
  return retval;
}
