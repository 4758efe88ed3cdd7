// File owners and asynchronous notification: who a file signals (F_SETOWN and its relatives),
// the SIGIO and SIGURG sends with their permission rule, and the fasync lists drivers keep.
#include <vorex/bug.h>
#include <vorex/cred.h>
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/fs.h>
#include <vorex/init.h>
#include <vorex/pid.h>
#include <vorex/poll.h>
#include <vorex/printk.h>
#include <vorex/rcupdate.h>
#include <vorex/sched.h>
#include <vorex/signal.h>
#include <vorex/slab.h>
#include <vorex/string.h>

namespace {

struct kmem_cache *fasync_cache;
// Serialises changes of every fasync list; taken inside the file's f_lock.
DEFINE_SPINLOCK(fasync_lock);

void f_modown(struct file *filp, struct pid *pid, enum pid_type type, int force) {
  write_lock_irq(&filp->f_owner.lock);
  if (force || !filp->f_owner.pid) {
    put_pid(filp->f_owner.pid);
    filp->f_owner.pid = get_pid(pid);
    filp->f_owner.pid_type = type;
    if (pid) {
      const struct cred *cred = current_cred();
      filp->f_owner.uid = cred->uid;
      filp->f_owner.euid = cred->euid;
    }
  }
  write_unlock_irq(&filp->f_owner.lock);
}

// May the owner recorded in fown signal p? The uids of whoever set the owner against p's real
// and saved uids, as kill() would check them; root's effective uid may signal anyone.
bool sigio_perm(struct task_struct *p, const struct fown_struct *fown) {
  const struct cred *cred = p->real_cred;
  return fown->euid.val == 0 || uid_eq(fown->euid, cred->suid) || uid_eq(fown->euid, cred->uid) ||
         uid_eq(fown->uid, cred->suid) || uid_eq(fown->uid, cred->uid);
}

void send_sigio_to_task(struct task_struct *p, struct fown_struct *fown, int fd, int reason, bool group) {
  // F_SETSIG may change it meanwhile: one read decides.
  int signum = READ_ONCE(fown->signum);
  if (!sigio_perm(p, fown)) return;
  if (signum) {
    // Only the POLL class has a band; drivers pass nothing else.
    VX_ASSERT(((unsigned int)reason & __SI_MASK) == __SI_POLL);
    struct siginfo si;
    memset(&si, 0, sizeof(si));
    si.si_signo = signum;
    si.si_errno = 0;
    si.si_code = reason;
    si._sifields._sigpoll._band = sigio_band(reason);
    si._sifields._sigpoll._fd = fd;
    if (!do_send_sig_info(signum, &si, p, group)) return;
    // The queued signal could not be sent: the owner still hears of it.
  }
  do_send_sig_info(SIGIO, SEND_SIG_PRIV, p, group);
}

// The tasks an owner names: its thread alone, the thread group of a process, or every member
// of a process group. Called with fown->lock and tasklist_lock read-held.
template <typename Fn>
void for_each_owner_task(struct pid *pid, enum pid_type type, Fn fn) {
  struct task_struct *p;
  if (type == PIDTYPE_PGID) {
    hlist_for_each_entry(p, &pid->tasks[PIDTYPE_PGID], pids[PIDTYPE_PGID].node) fn(p);
  } else {
    hlist_for_each_entry(p, &pid->tasks[PIDTYPE_PID], pids[PIDTYPE_PID].node) fn(p);
  }
}

void fasync_free_rcu(struct rcu_head *head) {
  kmem_cache_free(fasync_cache, container_of(head, struct fasync_struct, fa_rcu));
}

}  // namespace

long sigio_band(int reason) {
  static constexpr long band_table[] = {
      POLLIN | POLLRDNORM,                // POLL_IN
      POLLOUT | POLLWRNORM | POLLWRBAND,  // POLL_OUT
      POLLIN | POLLRDNORM | 0x400,        // POLL_MSG
      POLLERR,                            // POLL_ERR
      POLLPRI | POLLRDBAND,               // POLL_PRI
      POLLHUP | POLLERR,                  // POLL_HUP
  };
  static_assert(band_table[0] == 0x41 && band_table[1] == 0x104 && band_table[2] == 0x441 && band_table[3] == 0x8 &&
                band_table[4] == 0x82 && band_table[5] == 0x18);
  unsigned int i = (unsigned int)(reason - POLL_IN);
  return i < sizeof(band_table) / sizeof(band_table[0]) ? band_table[i] : -1;
}

void __f_setown(struct file *filp, struct pid *pid, enum pid_type type, int force) {
  f_modown(filp, pid, type, force);
}

void f_setown(struct file *filp, unsigned long arg, int force) {
  int who = (int)arg;
  enum pid_type type = PIDTYPE_PID;
  if (who < 0) {
    type = PIDTYPE_PGID;
    // -INT_MIN names no group.
    who = who == (int)0x80000000 ? 0 : -who;
  }
  rcu_read_lock();
  struct pid *pid = who ? find_vpid(who) : nullptr;
  __f_setown(filp, pid, type, force);
  rcu_read_unlock();
}

void f_delown(struct file *filp) { f_modown(filp, nullptr, PIDTYPE_PID, 1); }

pid_t f_getown(struct file *filp) {
  read_lock(&filp->f_owner.lock);
  pid_t pid = pid_vnr(filp->f_owner.pid);
  if (filp->f_owner.pid_type == PIDTYPE_PGID) pid = -pid;
  read_unlock(&filp->f_owner.lock);
  return pid;
}

// Calls fn(task, group) for every task `fown` names, under its lock and the task list's; a
// thread owner (pid type PIDTYPE_MAX) is that thread only, found by its own pid, and gets the
// signal as a thread's rather than its group's. 1 when there is an owner, else 0.
template <typename Fn>
static int for_each_fown_task(struct fown_struct *fown, Fn fn) {
  int sent = 0;
  read_lock(&fown->lock);
  enum pid_type type = fown->pid_type;
  bool group = true;
  if (type == PIDTYPE_MAX) {
    group = false;
    type = PIDTYPE_PID;
  }
  struct pid *pid = fown->pid;
  if (pid) {
    sent = 1;
    read_lock(&tasklist_lock);
    for_each_owner_task(pid, type, [&](struct task_struct *p) { fn(p, group); });
    read_unlock(&tasklist_lock);
  }
  read_unlock(&fown->lock);
  return sent;
}

int send_sigio(struct fown_struct *fown, int fd, int band) {
  return for_each_fown_task(fown, [&](struct task_struct *p, bool group) { send_sigio_to_task(p, fown, fd, band, group); });
}

int send_sigurg(struct fown_struct *fown) {
  return for_each_fown_task(fown, [&](struct task_struct *p, bool group) {
    if (sigio_perm(p, fown)) do_send_sig_info(SIGURG, SEND_SIG_PRIV, p, group);
  });
}

struct fasync_struct *fasync_alloc() {
  return static_cast<struct fasync_struct *>(kmem_cache_alloc(fasync_cache, GFP_KERNEL));
}

void fasync_free(struct fasync_struct *new_entry) { kmem_cache_free(fasync_cache, new_entry); }

int fasync_remove_entry(struct file *filp, struct fasync_struct **fapp) {
  int result = 0;
  spin_lock(&filp->f_lock);
  spin_lock(&fasync_lock);
  for (struct fasync_struct **fp = fapp, *fa; (fa = *fp) != nullptr; fp = &fa->fa_next) {
    if (fa->fa_file != filp) continue;
    // A signal in flight sees either the file or nothing, never a freed one.
    spin_lock_irq(&fa->fa_lock);
    fa->fa_file = nullptr;
    spin_unlock_irq(&fa->fa_lock);
    *fp = fa->fa_next;
    call_rcu(&fa->fa_rcu, fasync_free_rcu);
    filp->f_flags &= ~FASYNC;
    result = 1;
    break;
  }
  spin_unlock(&fasync_lock);
  spin_unlock(&filp->f_lock);
  return result;
}

struct fasync_struct *fasync_insert_entry(int fd, struct file *filp, struct fasync_struct **fapp,
                                          struct fasync_struct *new_entry) {
  struct fasync_struct *fa;
  spin_lock(&filp->f_lock);
  spin_lock(&fasync_lock);
  for (struct fasync_struct **fp = fapp; (fa = *fp) != nullptr; fp = &fa->fa_next) {
    if (fa->fa_file != filp) continue;
    spin_lock_irq(&fa->fa_lock);
    fa->fa_fd = fd;
    spin_unlock_irq(&fa->fa_lock);
    goto out;
  }
  spin_lock_init(&new_entry->fa_lock);
  new_entry->magic = FASYNC_MAGIC;
  new_entry->fa_file = filp;
  new_entry->fa_fd = fd;
  new_entry->fa_next = *fapp;
  rcu_assign_pointer(*fapp, new_entry);
  filp->f_flags |= FASYNC;
out:
  spin_unlock(&fasync_lock);
  spin_unlock(&filp->f_lock);
  return fa;
}

int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp) {
  if (!on) return fasync_remove_entry(filp, fapp);
  struct fasync_struct *new_entry = fasync_alloc();
  if (!new_entry) return -ENOMEM;
  // The file was on the list already: only its descriptor changed.
  if (fasync_insert_entry(fd, filp, fapp, new_entry)) {
    fasync_free(new_entry);
    return 0;
  }
  return 1;
}

void kill_fasync(struct fasync_struct **fp, int sig, int band) {
  // Lists are mostly empty: look before taking anything.
  if (!READ_ONCE(*fp)) return;
  rcu_read_lock();
  for (struct fasync_struct *fa = rcu_dereference(*fp); fa; fa = rcu_dereference(fa->fa_next)) {
    if (fa->magic != FASYNC_MAGIC) {
      printk(KERN_ERR "kill_fasync: bad magic number in fasync_struct!\n");
      break;
    }
    unsigned long flags;
    spin_lock_irqsave(&fa->fa_lock, flags);
    if (fa->fa_file) {
      struct fown_struct *fown = &fa->fa_file->f_owner;
      // SIGURG goes only to owners that chose a signal; plain owners get it from send_sigurg.
      if (!(sig == SIGURG && fown->signum == 0)) send_sigio(fown, fa->fa_fd, band);
    }
    spin_unlock_irqrestore(&fa->fa_lock, flags);
  }
  rcu_read_unlock();
}

void fcntl_init() {
  fasync_cache = kmem_cache_create("fasync_cache", sizeof(struct fasync_struct), 0, SLAB_PANIC, nullptr);
}

static int fcntl_initcall() {
  fcntl_init();
  return 0;
}
fs_initcall(fcntl_initcall);
