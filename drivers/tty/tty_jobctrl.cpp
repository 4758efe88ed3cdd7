// Sessions and controlling terminals, the background checks of job control, window-size
// changes, hangup and the secure-attention key.
//
// Lock order: the per-line lock (tty_lock), the task-list lock (read), a task's siglock, the
// line's ctrl_lock. A process's controlling terminal and its remembered old foreground group
// are under its siglock; a line's session and foreground group under its ctrl_lock.
#include <vorex/capability.h>
#include <vorex/errno.h>
#include <vorex/exit.h>
#include <vorex/fdtable.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/pid.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/signal.h>
#include <vorex/string.h>
#include <vorex/tty.h>
#include <vorex/uaccess.h>
#include <asm/thread_info.h>
#include <asm/thread_info_offsets.h>

namespace {

constexpr unsigned int kTIOCNOTTY = 0x5471;
constexpr unsigned int kTIOCSCTTY = 0x5480;
constexpr unsigned int kTIOCGPGRP = 0x40047477;
constexpr unsigned int kTIOCSPGRP = 0x80047476;
constexpr unsigned int kTIOCGSID = 0x7416;
static_assert(kTIOCNOTTY == 0x5471 && kTIOCSCTTY == 0x5480 && kTIOCGPGRP == 0x40047477 && kTIOCSPGRP == 0x80047476 &&
              kTIOCGSID == 0x7416);
static_assert(SIGHUP == 1 && SIGKILL == 9 && SIGWINCH == 20 && SIGCONT == 25 && SIGTTIN == 26 && SIGTTOU == 27);

struct pid *pgrp_of(struct task_struct *p) { return p->group_leader->pids[PIDTYPE_PGID].pid; }
struct pid *session_of(struct task_struct *p) { return p->group_leader->pids[PIDTYPE_SID].pid; }

// The line's session with a reference, or null.
struct pid *tty_get_session(struct tty_struct *tty) {
  unsigned long flags;
  spin_lock_irqsave(&tty->ctrl_lock, flags);
  struct pid *s = get_pid(tty->session);
  spin_unlock_irqrestore(&tty->ctrl_lock, flags);
  return s;
}

bool is_session(struct tty_struct *tty, struct pid *sid) {
  unsigned long flags;
  spin_lock_irqsave(&tty->ctrl_lock, flags);
  bool same = tty->session && tty->session == sid;
  spin_unlock_irqrestore(&tty->ctrl_lock, flags);
  return same;
}

// Whether the caller ignores or blocks the signal: then it cannot be stopped by it.
bool is_ignored(int sig) {
  return sigismember(&current->blocked, sig) || current->sighand->action[sig - 1].handler == SIG_IGN;
}

void proc_set_tty(struct tty_struct *tty) {
  spin_lock_irq(&current->sighand->siglock);
  __proc_set_tty(tty);
  spin_unlock_irq(&current->sighand->siglock);
}

// Every task of the session loses its controlling terminal. The task-list lock is held.
void session_clear_tty(struct pid *session) {
  if (!session) return;
  struct task_struct *p;
  hlist_for_each_entry(p, &session->tasks[PIDTYPE_SID], pids[PIDTYPE_SID].node) proc_clear_tty(p);
}

}  // namespace

struct tty_struct *get_current_tty() {
  unsigned long flags;
  spin_lock_irqsave(&current->sighand->siglock, flags);
  struct tty_struct *tty = tty_kref_get(current->signal->tty);
  spin_unlock_irqrestore(&current->sighand->siglock, flags);
  return tty;
}

void __proc_set_tty(struct tty_struct *tty) {
  unsigned long flags;
  spin_lock_irqsave(&tty->ctrl_lock, flags);
  put_pid(tty->session);
  put_pid(tty->pgrp);
  tty->pgrp = get_pid(pgrp_of(current));
  tty->session = get_pid(session_of(current));
  spin_unlock_irqrestore(&tty->ctrl_lock, flags);
  if (current->signal->tty) {
    printk(KERN_DEBUG "%s %s: current tty %s not NULL!!\n", tty_driver_name(tty), tty_name(tty),
           tty_name(current->signal->tty));
    tty_kref_put(current->signal->tty);
  }
  put_pid(current->signal->tty_old_pgrp);
  current->signal->tty_old_pgrp = nullptr;
  current->signal->tty = tty_kref_get(tty);
}

void proc_clear_tty(struct task_struct *p) {
  unsigned long flags;
  spin_lock_irqsave(&p->sighand->siglock, flags);
  struct tty_struct *tty = p->signal->tty;
  p->signal->tty = nullptr;
  spin_unlock_irqrestore(&p->sighand->siglock, flags);
  tty_kref_put(tty);
}

void tty_open_proc_set_tty(struct file *filp, struct tty_struct *tty) {
  read_lock(&tasklist_lock);
  spin_lock_irq(&current->sighand->siglock);
  unsigned long flags;
  spin_lock_irqsave(&tty->ctrl_lock, flags);
  bool free = !tty->session;
  spin_unlock_irqrestore(&tty->ctrl_lock, flags);
  if (current->signal->leader && !current->signal->tty && free && (filp->f_mode & FM_READ)) __proc_set_tty(tty);
  spin_unlock_irq(&current->sighand->siglock);
  read_unlock(&tasklist_lock);
}

void tty_release_sessions(struct tty_struct *tty, struct tty_struct *o_tty) {
  struct pid *s = tty_get_session(tty);
  struct pid *os = o_tty ? tty_get_session(o_tty) : nullptr;
  read_lock(&tasklist_lock);
  session_clear_tty(s);
  session_clear_tty(os);
  read_unlock(&tasklist_lock);
  put_pid(s);
  put_pid(os);
}

void no_tty() {
  struct task_struct *tsk = current;
  disassociate_ctty(0);
  proc_clear_tty(tsk);
}

// ---- Background checks ----

int __tty_check_change(struct tty_struct *tty, int sig) {
  if (current->signal->tty != tty) return 0;
  unsigned long flags;
  spin_lock_irqsave(&tty->ctrl_lock, flags);
  struct pid *tty_pgrp = tty->pgrp;
  spin_unlock_irqrestore(&tty->ctrl_lock, flags);
  if (!tty_pgrp) {
    printk(KERN_WARNING "%s %s: sig=%d, tty->pgrp == NULL!\n", tty_driver_name(tty), tty_name(tty), sig);
    return 0;
  }
  struct pid *pgrp = pgrp_of(current);
  if (pgrp == tty_pgrp) return 0;
  if (is_ignored(sig)) return sig == SIGTTIN ? -EIO : 0;
  if (is_current_pgrp_orphaned()) return -EIO;
  kill_pgrp(pgrp, sig, 1);
  // The call restarts once the group is continued.
  set_ti_thread_flag(task_thread_info(current), TIF_SIGPENDING);
  return -ERESTARTSYS;
}

int tty_check_change(struct tty_struct *tty) { return __tty_check_change(tty, SIGTTOU); }

int tty_do_resize(struct tty_struct *tty, struct winsize *ws) {
  mutex_lock(&tty->winsize_mutex);
  if (memcmp(ws, &tty->winsize, sizeof(*ws))) {
    struct pid *pgrp = tty_get_pgrp(tty);
    if (pgrp) kill_pgrp(pgrp, SIGWINCH, 1);
    put_pid(pgrp);
    tty->winsize = *ws;
  }
  mutex_unlock(&tty->winsize_mutex);
  return 0;
}

// ---- The job-control requests ----

namespace {

int tiocsctty(struct tty_struct *tty, struct file *file, unsigned long arg) {
  int ret = 0;
  tty_lock(tty);
  read_lock(&tasklist_lock);
  struct pid *session = tty_get_session(tty);
  if (current->signal->leader && session && session == session_of(current)) goto unlock;
  if (!current->signal->leader || current->signal->tty) {
    ret = -EPERM;
    goto unlock;
  }
  if (session) {
    // Stealing a line from another session: only the administrator, and only when asked to.
    if (arg == 1 && capable(CAP_SYS_ADMIN)) {
      session_clear_tty(session);
    } else {
      ret = -EPERM;
      goto unlock;
    }
  }
  if (!(file->f_mode & FM_READ) && !capable(CAP_SYS_ADMIN)) {
    ret = -EPERM;
    goto unlock;
  }
  proc_set_tty(tty);
unlock:
  read_unlock(&tasklist_lock);
  tty_unlock(tty);
  put_pid(session);
  return ret;
}

int tiocgpgrp(struct tty_struct *tty, struct tty_struct *real_tty, unsigned long arg) {
  // A pty master may ask about its slave; anybody else only about its own terminal.
  if (tty == real_tty && current->signal->tty != real_tty) return -ENOTTY;
  struct pid *pid = tty_get_pgrp(real_tty);
  pid_t nr = pid_vnr(pid);
  put_pid(pid);
  return copy_to_user(reinterpret_cast<pid_t *>(arg), &nr, sizeof(nr)) ? -EFAULT : 0;
}

int tiocgsid(struct tty_struct *tty, struct tty_struct *real_tty, unsigned long arg) {
  if (tty == real_tty && current->signal->tty != real_tty) return -ENOTTY;
  struct pid *session = tty_get_session(real_tty);
  if (!session) return -ENOTTY;
  pid_t nr = pid_vnr(session);
  put_pid(session);
  return copy_to_user(reinterpret_cast<pid_t *>(arg), &nr, sizeof(nr)) ? -EFAULT : 0;
}

// The session a process group belongs to: that of a member, or of the task with that id.
struct pid *session_of_pgrp(struct pid *pgrp) {
  struct task_struct *p = pid_task(pgrp, PIDTYPE_PGID);
  if (!p) p = pid_task(pgrp, PIDTYPE_PID);
  return p ? session_of(p) : nullptr;
}

int tiocspgrp(struct tty_struct *real_tty, unsigned long arg) {
  int retval = tty_check_change(real_tty);
  if (retval == -EIO) return -ENOTTY;
  if (retval) return retval;
  if (!current->signal->tty || current->signal->tty != real_tty || !is_session(real_tty, session_of(current)))
    return -ENOTTY;
  pid_t pgrp_nr;
  if (copy_from_user(&pgrp_nr, reinterpret_cast<const pid_t *>(arg), sizeof(pgrp_nr))) return -EFAULT;
  if (pgrp_nr < 0) return -EINVAL;
  read_lock(&tasklist_lock);
  struct pid *pgrp = find_vpid(pgrp_nr);
  if (!pgrp) {
    retval = -ESRCH;
  } else if (session_of_pgrp(pgrp) != session_of(current)) {
    retval = -EPERM;
  } else {
    unsigned long flags;
    spin_lock_irqsave(&real_tty->ctrl_lock, flags);
    put_pid(real_tty->pgrp);
    real_tty->pgrp = get_pid(pgrp);
    spin_unlock_irqrestore(&real_tty->ctrl_lock, flags);
  }
  read_unlock(&tasklist_lock);
  return retval;
}

}  // namespace

int tty_jobctrl_ioctl(struct tty_struct *tty, struct tty_struct *real_tty, struct file *file, unsigned int cmd,
                      unsigned long arg) {
  switch (cmd) {
    case kTIOCNOTTY:
      if (current->signal->tty != tty) return -ENOTTY;
      no_tty();
      return 0;
    case kTIOCSCTTY: return tiocsctty(real_tty, file, arg);
    case kTIOCGPGRP: return tiocgpgrp(tty, real_tty, arg);
    case kTIOCSPGRP: return tiocspgrp(real_tty, arg);
    case kTIOCGSID: return tiocgsid(tty, real_tty, arg);
    default: return -ENOIOCTLCMD;
  }
}

// ---- Hangup ----

// Every task of the line's session loses it as controlling terminal; session leaders get SIGHUP
// and SIGCONT and remember the foreground group. Returns the line references to drop.
int tty_signal_session_leader(struct tty_struct *tty, int exit_session) {
  int refs = 0;
  struct pid *session = tty_get_session(tty);
  read_lock(&tasklist_lock);
  if (session) {
    struct task_struct *p;
    hlist_for_each_entry(p, &session->tasks[PIDTYPE_SID], pids[PIDTYPE_SID].node) {
      spin_lock_irq(&p->sighand->siglock);
      if (p->signal->tty == tty) {
        p->signal->tty = nullptr;
        refs++;
      }
      if (p->signal->leader) {
        __group_send_sig_info(SIGHUP, SEND_SIG_PRIV, p);
        __group_send_sig_info(SIGCONT, SEND_SIG_PRIV, p);
        put_pid(p->signal->tty_old_pgrp);
        unsigned long flags;
        spin_lock_irqsave(&tty->ctrl_lock, flags);
        p->signal->tty_old_pgrp = get_pid(tty->pgrp);
        spin_unlock_irqrestore(&tty->ctrl_lock, flags);
      }
      spin_unlock_irq(&p->sighand->siglock);
    }
  }
  read_unlock(&tasklist_lock);
  put_pid(session);
  if (exit_session) {
    struct pid *pgrp = tty_get_pgrp(tty);
    if (pgrp) kill_pgrp(pgrp, SIGHUP, exit_session);
    put_pid(pgrp);
  }
  return refs;
}

namespace {

void __tty_hangup(struct tty_struct *tty, int exit_session) {
  struct file *f = tty_take_redirect(tty);
  tty_lock(tty);
  // A second hangup changes nothing.
  if (tty_test_flag(tty, TTY_HUPPED)) {
    tty_unlock(tty);
    if (f) fput(f);
    return;
  }
  check_tty_count(tty, "tty_hangup");

  struct file *cons_filp = nullptr;
  int closecount = 0;
  spin_lock(&tty->files_lock);
  struct tty_file_private *priv;
  list_for_each_entry(priv, &tty->tty_files, list) {
    struct file *filp = priv->file;
    if (filp->f_op->write == redirected_tty_write) cons_filp = filp;
    // Console files and files already hung up stay as they are.
    if (filp->f_op->write != tty_write) continue;
    closecount++;
    fasync_helper(-1, filp, 0, &tty->fasync);
    filp->f_op = &hung_up_tty_fops;
  }
  spin_unlock(&tty->files_lock);

  int refs = tty_signal_session_leader(tty, exit_session);
  while (refs--) tty_kref_put(tty);

  // With a console file still open the line lives on: the discipline is reinitialised.
  tty_ldisc_hangup(tty, cons_filp != nullptr);

  unsigned long flags;
  spin_lock_irqsave(&tty->ctrl_lock, flags);
  tty_clear_flag(tty, TTY_THROTTLED);
  tty_clear_flag(tty, TTY_DO_WRITE_WAKEUP);
  put_pid(tty->session);
  put_pid(tty->pgrp);
  tty->session = nullptr;
  tty->pgrp = nullptr;
  tty->ctrl_status = 0;
  spin_unlock_irqrestore(&tty->ctrl_lock, flags);

  if (cons_filp) {
    if (tty->ops->close)
      for (int n = 0; n < closecount; n++) tty->ops->close(tty, cons_filp);
  } else if (tty->ops->hangup) {
    tty->ops->hangup(tty);
  }
  tty_set_flag(tty, TTY_HUPPED);
  tty_unlock(tty);
  if (f) fput(f);
}

// A session leader's exit: hang the line up and signal its foreground group too.
void tty_vhangup_session(struct tty_struct *tty) { __tty_hangup(tty, 1); }

}  // namespace

void do_tty_hangup(struct work_struct *work) {
  __tty_hangup(container_of(work, struct tty_struct, hangup_work), 0);
}

void tty_hangup(struct tty_struct *tty) { schedule_work(&tty->hangup_work); }

void tty_vhangup(struct tty_struct *tty) { __tty_hangup(tty, 0); }

void tty_vhangup_self() {
  struct tty_struct *tty = get_current_tty();
  if (tty) {
    tty_vhangup(tty);
    tty_kref_put(tty);
  }
}

void disassociate_ctty(int on_exit) {
  if (!current->signal->leader) return;

  struct tty_struct *tty = get_current_tty();
  if (tty) {
    // A session leader leaving for good hangs up its terminal; a pty stays usable for its
    // master, so its group only gets SIGHUP.
    if (on_exit && tty->driver->type != TTY_DRIVER_TYPE_PTY) {
      tty_vhangup_session(tty);
    } else {
      struct pid *tty_pgrp = tty_get_pgrp(tty);
      if (tty_pgrp) {
        kill_pgrp(tty_pgrp, SIGHUP, on_exit);
        if (!on_exit) kill_pgrp(tty_pgrp, SIGCONT, on_exit);
        put_pid(tty_pgrp);
      }
    }
    tty_kref_put(tty);
  } else if (on_exit) {
    spin_lock_irq(&current->sighand->siglock);
    struct pid *old_pgrp = current->signal->tty_old_pgrp;
    current->signal->tty_old_pgrp = nullptr;
    spin_unlock_irq(&current->sighand->siglock);
    if (old_pgrp) {
      kill_pgrp(old_pgrp, SIGHUP, on_exit);
      kill_pgrp(old_pgrp, SIGCONT, on_exit);
      put_pid(old_pgrp);
    }
    return;
  }

  spin_lock_irq(&current->sighand->siglock);
  put_pid(current->signal->tty_old_pgrp);
  current->signal->tty_old_pgrp = nullptr;
  tty = tty_kref_get(current->signal->tty);
  if (tty) {
    unsigned long flags;
    spin_lock_irqsave(&tty->ctrl_lock, flags);
    put_pid(tty->session);
    put_pid(tty->pgrp);
    tty->session = nullptr;
    tty->pgrp = nullptr;
    spin_unlock_irqrestore(&tty->ctrl_lock, flags);
  }
  spin_unlock_irq(&current->sighand->siglock);
  tty_kref_put(tty);

  read_lock(&tasklist_lock);
  session_clear_tty(session_of(current));
  read_unlock(&tasklist_lock);
}

// ---- Secure attention ----

namespace {

// iterate_fd's test: the descriptor number plus one of a file reading from the line.
int this_tty(const void *t, struct file *file, unsigned int fd) {
  if (file->f_op->read != tty_read) return 0;
  auto *priv = static_cast<struct tty_file_private *>(file->private_data);
  return priv && priv->tty == t ? int(fd) + 1 : 0;
}

}  // namespace

// Kills everything that holds the line: its session, the tasks that have it as controlling
// terminal, and every task with a descriptor reading from it.
void __do_SAK(struct tty_struct *tty) {
  if (!tty) return;
  struct pid *session = tty_get_session(tty);
  tty_ldisc_flush(tty);
  tty_driver_flush_buffer(tty);

  read_lock(&tasklist_lock);
  struct task_struct *p;
  if (session) {
    hlist_for_each_entry(p, &session->tasks[PIDTYPE_SID], pids[PIDTYPE_SID].node) {
      printk(KERN_NOTICE "%s %s: SAK: killed process %d (%s): by session\n", tty_driver_name(tty), tty_name(tty),
             task_pid_nr(p), p->comm);
      group_send_sig_info(SIGKILL, SEND_SIG_PRIV, p);
    }
  }
  struct task_struct *g;
  for_each_process(g) {
    list_for_each_entry(p, &g->signal->thread_head, thread_node) {
      if (p->signal->tty == tty) {
        printk(KERN_NOTICE "%s %s: SAK: killed process %d (%s): by controlling tty\n", tty_driver_name(tty),
               tty_name(tty), task_pid_nr(p), p->comm);
        group_send_sig_info(SIGKILL, SEND_SIG_PRIV, p);
        continue;
      }
      task_lock(p);
      int i = iterate_fd(p->files, 0, this_tty, tty);
      if (i) {
        printk(KERN_NOTICE "%s %s: SAK: killed process %d (%s): by fd#%d\n", tty_driver_name(tty), tty_name(tty),
               task_pid_nr(p), p->comm, i - 1);
        force_sig(SIGKILL, p);
      }
      task_unlock(p);
    }
  }
  read_unlock(&tasklist_lock);
  put_pid(session);
}

void do_SAK_work(struct work_struct *work) { __do_SAK(container_of(work, struct tty_struct, SAK_work)); }

// Secure attention can be asked for from interrupt context: the killing runs from a work item.
void do_SAK(struct tty_struct *tty) {
  if (!tty) return;
  schedule_work(&tty->SAK_work);
}
