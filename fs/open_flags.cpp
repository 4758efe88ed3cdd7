// Translating open(2)'s flags into an open request, once per open.
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/fs.h>
#include <vorex/open.h>
#include <vorex/namei.h>

// The open mode's sync bit also asks for data sync; O_CLOEXEC only concerns the descriptor,
// and the no-notify mode bit is the kernel's own.
int build_open_intent(int flags, umode_t mode, struct open_intent *op) {
  static const int acc_modes[4] = {MAY_READ, MAY_WRITE, MAY_READ | MAY_WRITE, MAY_READ | MAY_WRITE};
  int acc_mode = acc_modes[flags & O_ACCMODE];

  if (flags & (O_CREAT | __O_TMPFILE))
    op->mode = (umode_t)((mode & 07777) | S_IFREG);
  else
    op->mode = 0;

  flags &= ~(O_CLOEXEC | (int)FM_NONOTIFY);
  if (flags & __O_SYNC) flags |= O_DSYNC;

  if (flags & __O_TMPFILE) {
    if ((flags & (O_TMPFILE | O_CREAT)) != O_TMPFILE) return -EINVAL;
    if (!(acc_mode & MAY_WRITE)) return -EINVAL;
  } else if (flags & O_PATH) {
    flags &= O_DIRECTORY | O_NOFOLLOW | O_PATH;
    acc_mode = 0;
  }

  op->open_flag = flags;
  if (flags & O_TRUNC) acc_mode |= MAY_WRITE;
  if (flags & O_APPEND) acc_mode |= MAY_APPEND;
  op->acc_mode = acc_mode;

  op->intent = (flags & O_PATH) ? 0 : LK_OPEN;
  if (flags & O_CREAT) {
    op->intent |= LK_CREATE;
    if (flags & O_EXCL) op->intent |= LK_EXCL;
  }

  int lookup_flags = 0;
  if (flags & O_DIRECTORY) lookup_flags |= LK_DIRECTORY;
  if (!(flags & O_NOFOLLOW)) lookup_flags |= LK_FOLLOW;
  op->lookup_flags = lookup_flags;
  return 0;
}
