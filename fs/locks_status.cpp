// The line that lists one lock in /proc/locks and in a file's fdinfo. Lock-monitoring programs
// parse these lines: every column and its padding stays as it is.
#include <vorex/filelock.h>
#include <vorex/pid.h>
#include <vorex/root_dev.h>
#include <vorex/seq_file.h>

void lock_get_status(struct seq_file *f, struct file_lock *fl, loff_t id, const char *pfx) {
  struct inode *inode = fl->fl_file ? file_inode(fl->fl_file) : nullptr;
  // The pid as the reader's namespace sees it, when the lock holds the setter's process.
  pid_t pid = fl->fl_pid_ref ? pid_vnr(fl->fl_pid_ref) : (pid_t)fl->fl_pid;
  bool leased = fl->fl_flags & (FL_LEASE | FL_DELEG | FL_LAYOUT);
  bool breaking = fl->fl_flags & (FL_UNLOCK_PENDING | FL_DOWNGRADE_PENDING);

  seq_printf(f, "%lld:%s ", id, pfx);
  if (fl->fl_flags & FL_POSIX) {
    if (fl->fl_flags & FL_ACCESS)
      seq_puts(f, "ACCESS");
    else if (fl->fl_flags & FL_OFDLCK)
      seq_puts(f, "OFDLCK");
    else
      seq_puts(f, "POSIX ");
    seq_printf(f, " %s ", !inode ? "*NOINODE*" : mandatory_lock(inode) ? "MANDATORY" : "ADVISORY ");
  } else if (fl->fl_flags & FL_FLOCK) {
    seq_puts(f, (fl->fl_type & LOCK_MAND) ? "FLOCK  MSNFS     " : "FLOCK  ADVISORY  ");
  } else if (leased) {
    seq_puts(f, (fl->fl_flags & FL_DELEG) ? "DELEG  " : "LEASE  ");
    seq_puts(f, breaking ? "BREAKING  " : fl->fl_file ? "ACTIVE    " : "BREAKER   ");
  } else {
    seq_puts(f, "UNKNOWN UNKNOWN  ");
  }

  const char *access;
  if (fl->fl_type & LOCK_MAND) {
    bool r = fl->fl_type & LOCK_READ, w = fl->fl_type & LOCK_WRITE;
    access = r && w ? "RW   " : r ? "READ " : w ? "WRITE" : "NONE ";
  } else if (leased && breaking) {
    access = fl->fl_type == F_UNLCK ? "UNLCK" : "READ ";
  } else {
    access = fl->fl_type == F_WRLCK ? "WRITE" : "READ ";
  }
  seq_printf(f, "%s ", access);

  if (inode) {
    dev_t dev = inode->i_sb->s_dev;
    seq_printf(f, "%d %02x:%02x:%ld ", pid, MAJOR(dev), MINOR(dev), (long)inode->i_ino);
  } else {
    seq_printf(f, "%d <none>:0 ", pid);
  }
  if (fl->fl_flags & FL_POSIX) {
    if (fl->fl_end == OFFSET_MAX)
      seq_printf(f, "%lld EOF\n", fl->fl_start);
    else
      seq_printf(f, "%lld %lld\n", fl->fl_start, fl->fl_end);
  } else {
    seq_puts(f, "0 EOF\n");
  }
}
