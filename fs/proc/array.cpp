// The status files of a process or thread: stat (one line of numbers for parsers), status
// (labelled lines for people) and statm (page counts).
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <vorex/cpumask.h>
#include <vorex/cpuset.h>
#include <vorex/cred.h>
#include <vorex/fdtable.h>
#include <vorex/fs_struct.h>
#include <vorex/jiffies.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/pid.h>
#include <vorex/ptrace.h>
#include <vorex/resource.h>
#include <vorex/root_dev.h>
#include <vorex/sched.h>
#include <vorex/sched/cputime.h>
#include <vorex/sched_mm.h>
#include <vorex/sched_signal.h>
#include <vorex/seq_file.h>
#include <vorex/signal.h>
#include <vorex/stat.h>
#include <vorex/string_helpers.h>
#include <vorex/tty.h>

#include "internal.h"

// The tty_nr of stat: major x 256 + the low minor byte, the rest of the minor from bit 20 up.
static_assert(new_encode_dev(MKDEV(4, 64)) == 1088 && new_encode_dev(MKDEV(136, 300)) == 1083436);

namespace {

// Both fields are read once, so a task changing state meanwhile still yields one consistent index.
// task_state_index keeps the highest of the low six bits: an uninterruptible sleeper (state 2)
// gives index 2, "D (disk sleep)", and a zombie (exit_state 32) gives 6, "Z (zombie)".
const char *get_task_state(struct task_struct *task) {
  return task_state_array[task_state_index(READ_ONCE(task->state), READ_ONCE(task->exit_state))];
}

// Handlers of the group: ignored signals and signals with a handler of their own. `sighand` is
// the one __lock_task_sighand returned, still locked.
void collect_sigign_sigcatch(const struct sighand_struct *sighand, kernel_sigset_t *ign, kernel_sigset_t *catch_) {
  // Slot k belongs to signal i, so action[0] is signal 1 and the loop covers signals 1 to _NSIG.
  // Bits are only added, so both sets must start empty, as the callers make them.
  const struct k_sigaction *k = sighand->action;
  for (int i = 1; i <= _NSIG; ++i, ++k) {
    if (k->handler == SIG_IGN)
      sigaddset(ign, i);
    else if (k->handler != SIG_DFL)
      sigaddset(catch_, i);
  }
}

// The controlling terminal's number and foreground group (in ns); 0 and -1 without one. Caller
// holds the signal-hand lock, which keeps the terminal attached.
void task_tty(struct task_struct *task, struct pid_namespace *ns, int *tty_nr, int *tty_pgrp) {
  struct tty_struct *tty = task->signal->tty;
  // Without a terminal both outputs keep the caller's values. Otherwise the device number is
  // encoded, e.g. MKDEV(136, 300) gives 136 x 256 + 44 (the low minor byte) + (1 << 20) for the
  // remaining minor bits, which is 1083436.
  if (!tty) return;
  *tty_nr = (int)new_encode_dev(tty_devnum(tty));
  // ctrl_lock guards pgrp. A terminal with no foreground group reports 0, which keeps -1 free to
  // mean "no terminal".
  spin_lock(&tty->ctrl_lock);
  struct pid *pgrp = tty->pgrp;
  *tty_pgrp = pgrp ? pid_nr_ns(pgrp, ns) : 0;
  spin_unlock(&tty->ctrl_lock);
}

// The thread and process stat files share this code. With whole set, faults, guest time and CPU
// time are summed over the group; otherwise they are the one thread's. Values are gathered first,
// those of the signal struct under the sighand lock, then printed in a fixed column order, so
// moving a column shifts every later one.
int do_task_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task,
                 bool whole) {
  // Only the state's first letter goes into stat, e.g. 'S' from "S (sleeping)".
  char state = *get_task_state(task);
  // This one check decides every address-like column: the instruction and stack pointers, the
  // code, stack, data, argument and environment ranges, the wait flag and the exit code. NOAUDIT
  // keeps a refused check here from being audited.
  bool permitted = ptrace_may_access(task, PTRACE_MODE_READ | PTRACE_MODE_NOAUDIT | PTRACE_MODE_FSCREDS);
  unsigned long vsize = 0, eip = 0, esp = 0, wchan = 0;
  // This is null for a task with no memory map, which leaves vsize, rss and all ranges at 0. The
  // reference taken here is dropped by mmput at the end.
  struct mm_struct *mm = get_task_mm(task);
  if (mm) {
    vsize = task_vsize(mm);
    if (permitted) {
      // The saved pointers are read only with permission; otherwise both columns stay 0.
      eip = KSTK_EIP(task);
      esp = KSTK_ESP(task);
    }
  }
  char tcomm[TASK_COMM_LEN];
  // The name is copied once, so the whole line prints the same name.
  get_task_comm(tcomm, task);

  // These defaults are what a task without a signal hand prints: no terminal, session and group
  // -1, empty signal sets and zero counters.
  kernel_sigset_t sigign = {}, sigcatch = {};
  int tty_nr = 0, tty_pgrp = -1, num_threads = 0;
  pid_t ppid = 0, pgid = -1, sid = -1;
  unsigned long min_flt = 0, maj_flt = 0, cmin_flt = 0, cmaj_flt = 0, rsslim = 0;
  u64 cutime = 0, cstime = 0, utime = 0, stime = 0, gtime = 0, cgtime = 0;
  // Holds the interrupt state that __lock_task_sighand saves, for unlock_task_sighand.
  unsigned long flags;
  // A task being reaped has lost its signal hand: its values keep their defaults.
  if (struct sighand_struct *sighand = __lock_task_sighand(task, &flags)) {
    struct signal_struct *sig = task->signal;
    task_tty(task, ns, &tty_nr, &tty_pgrp);
    num_threads = sig->nr_threads;
    collect_sigign_sigcatch(sighand, &sigign, &sigcatch);
    cmin_flt = sig->cmin_flt;
    cmaj_flt = sig->cmaj_flt;
    cutime = sig->cutime;
    cstime = sig->cstime;
    cgtime = sig->cgtime;
    // Only the current (soft) RSS limit is shown, read once.
    rsslim = READ_ONCE(sig->rlim[RLIMIT_RSS].rlim_cur);
    if (whole) {
      // The group's threads, and what it kept of those that exited.
      min_flt = sig->min_flt;
      maj_flt = sig->maj_flt;
      gtime = sig->gtime;
      struct task_struct *t;
      list_for_each_entry(t, &sig->thread_head, thread_node) {
        min_flt += t->min_flt;
        maj_flt += t->maj_flt;
        gtime += t->gtime;
      }
      // Group CPU time comes from this helper, not from the loop above.
      thread_group_cputime_adjusted(task, &utime, &stime);
    }
    // Session, parent and process-group numbers are taken as seen from ns while the lock is held.
    // A task without a signal hand keeps -1, 0 and -1.
    sid = __task_pid_nr_ns(task, PIDTYPE_SID, ns);
    ppid = task_tgid_nr_ns(task->real_parent, ns);
    pgid = __task_pid_nr_ns(task, PIDTYPE_PGID, ns);
    unlock_task_sighand(task, &flags);
  }
  // The flag says whether the task waits somewhere; the address itself is never shown. A group
  // of several threads has no single place.
  if (permitted && (!whole || num_threads < 2)) wchan = get_wchan(task);
  // For a single thread, the fault, CPU and guest values are the thread's own and are read without
  // the lock.
  if (!whole) {
    min_flt = task->min_flt;
    maj_flt = task->maj_flt;
    task_cputime_adjusted(task, &utime, &stime);
    gtime = task->gtime;
  }

  // The name is printed unescaped inside parentheses and may itself hold spaces or ')'. A reader
  // must therefore find the last ')' before splitting the rest of the line.
  seq_printf(m, "%d (%s) %c", pid_nr_ns(pid, ns), tcomm, state);
  seq_put_decimal_ll(m, ' ', ppid);
  seq_put_decimal_ll(m, ' ', pgid);
  seq_put_decimal_ll(m, ' ', sid);
  seq_put_decimal_ll(m, ' ', tty_nr);
  seq_put_decimal_ll(m, ' ', tty_pgrp);
  seq_put_decimal_ull(m, ' ', task->flags);
  seq_put_decimal_ull(m, ' ', min_flt);
  seq_put_decimal_ull(m, ' ', cmin_flt);
  seq_put_decimal_ull(m, ' ', maj_flt);
  seq_put_decimal_ull(m, ' ', cmaj_flt);
  // Times are written in clock ticks; the child times are printed signed.
  seq_put_decimal_ull(m, ' ', jiffies_64_to_clock_t(utime));
  seq_put_decimal_ull(m, ' ', jiffies_64_to_clock_t(stime));
  seq_put_decimal_ll(m, ' ', (long long)jiffies_64_to_clock_t(cutime));
  seq_put_decimal_ll(m, ' ', (long long)jiffies_64_to_clock_t(cstime));
  seq_put_decimal_ll(m, ' ', task_prio(task));
  seq_put_decimal_ll(m, ' ', task_nice(task));
  seq_put_decimal_ll(m, ' ', num_threads);
  seq_put_decimal_ull(m, ' ', 0);  // itrealvalue: no longer kept
  // start_time is kept in nanoseconds and converted to the same ticks.
  seq_put_decimal_ull(m, ' ', nsec_to_clock_t(task->start_time));
  seq_put_decimal_ull(m, ' ', vsize);
  // Resident size in pages, or 0 without a memory map.
  seq_put_decimal_ull(m, ' ', mm ? get_mm_rss(mm) : 0);
  seq_put_decimal_ull(m, ' ', rsslim);
  // Without access the code range reads 1, so that tools still tell a process from a thread.
  seq_put_decimal_ull(m, ' ', mm ? (permitted ? mm->start_code : 1) : 0);
  seq_put_decimal_ull(m, ' ', mm ? (permitted ? mm->end_code : 1) : 0);
  seq_put_decimal_ull(m, ' ', (permitted && mm) ? mm->start_stack : 0);
  seq_put_decimal_ull(m, ' ', esp);
  seq_put_decimal_ull(m, ' ', eip);
  // The old word-sized signal fields: the first 31 signals only.
  seq_put_decimal_ull(m, ' ', task->pending.signal.sig[0] & 0x7fffffffUL);
  seq_put_decimal_ull(m, ' ', task->blocked.sig[0] & 0x7fffffffUL);
  seq_put_decimal_ull(m, ' ', sigign.sig[0] & 0x7fffffffUL);
  seq_put_decimal_ull(m, ' ', sigcatch.sig[0] & 0x7fffffffUL);
  // Only whether get_wchan found a place is printed.
  seq_puts(m, wchan ? " 1" : " 0");
  seq_put_decimal_ull(m, ' ', 0);  // nswap
  seq_put_decimal_ull(m, ' ', 0);  // cnswap
  seq_put_decimal_ll(m, ' ', task->exit_signal);
  // The CPU recorded in the task's thread info.
  seq_put_decimal_ll(m, ' ', (long long)task_thread_info(task)->cpu);
  seq_put_decimal_ull(m, ' ', task->rt_priority);
  seq_put_decimal_ull(m, ' ', task->policy);
  seq_put_decimal_ull(m, ' ', 0);  // delayacct_blkio_ticks: block delays are not accounted
  seq_put_decimal_ull(m, ' ', jiffies_64_to_clock_t(gtime));
  seq_put_decimal_ll(m, ' ', (long long)jiffies_64_to_clock_t(cgtime));
  // When hidden, these seven columns are printed as zeros, so exit_code stays the last column
  // either way.
  if (mm && permitted) {
    seq_put_decimal_ull(m, ' ', mm->start_data);
    seq_put_decimal_ull(m, ' ', mm->end_data);
    seq_put_decimal_ull(m, ' ', mm->start_brk);
    seq_put_decimal_ull(m, ' ', mm->arg_start);
    seq_put_decimal_ull(m, ' ', mm->arg_end);
    seq_put_decimal_ull(m, ' ', mm->env_start);
    seq_put_decimal_ull(m, ' ', mm->env_end);
  } else {
    seq_puts(m, " 0 0 0 0 0 0 0");
  }
  // Zero without permission.
  seq_put_decimal_ll(m, ' ', permitted ? task->exit_code : 0);
  seq_putc(m, '\n');
  // Pairs with get_task_mm above.
  if (mm) mmput(mm);
  return 0;
}

// ---- status ---------------------------------------------------------------------------------------

void task_name(struct seq_file *m, struct task_struct *task) {
  char tcomm[TASK_COMM_LEN];
  get_task_comm(tcomm, task);
  seq_puts(m, "Name:\t");
  // Only what would break the line format is escaped: a newline and the escape itself.
  size_t room = m->size - m->count;
  int len = string_escape_str(tcomm, room ? m->buf + m->count : nullptr, room, ESC_SPACE | ESC_SPECIAL, "\n\\");
  // With 10 bytes left, a 9-byte escaped name is kept; a name of 10 bytes or more marks the buffer
  // full.
  if (len >= 0 && (size_t)len < room) {
    m->count += (size_t)len;
  } else {
    m->count = m->size;  // full: the read is retried with a larger buffer
    return;
  }
  seq_putc(m, '\n');
}

// An id with no mapping reads as (u32)-1 and is shown as the overflow id instead. Other ids pass
// unchanged, e.g. 1000 stays 1000.
u32 munged_id(u32 id, int overflow) { return id == (u32)-1 ? (u32)overflow : id; }

void task_state(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *p) {
  // p->fs and p->files are read under the task lock. Either may be null, which leaves out the
  // Umask line and shows FDSize as 0.
  task_lock(p);
  int umask = p->fs ? p->fs->umask : -1;
  unsigned int max_fds = 0;
  if (p->files) max_fds = files_fdtable(p->files)->max_fds;
  task_unlock(p);
  // %#04o prints a umask of 022 as 0022.
  if (umask >= 0) seq_printf(m, "Umask:\t%#04o\n", umask);

  rcu_read_lock();
  // A null task_pid marks a task being reaped, whose PPid shows 0. The RCU section keeps the
  // parent and tracer readable while their numbers are taken.
  pid_t ppid = task_pid(p) ? task_tgid_nr_ns(READ_ONCE(p->real_parent), ns) : 0;
  pid_t tpid = 0;
  // While the task is traced, p->parent is read as the tracer; otherwise TracerPid stays 0.
  if (p->ptrace) {
    struct task_struct *tracer = READ_ONCE(p->parent);
    if (tracer) tpid = __task_pid_nr_ns(tracer, PIDTYPE_PID, ns);
  }
  // The reference keeps the credentials usable after the RCU section ends; put_cred below drops
  // it.
  const struct cred *cred = get_cred(READ_ONCE(p->real_cred));
  rcu_read_unlock();

  // Ngid is always printed as 0.
  seq_printf(m,
             "State:\t%s\nTgid:\t%d\nNgid:\t%d\nPid:\t%d\nPPid:\t%d\nTracerPid:\t%d\n"
             "Uid:\t%d\t%d\t%d\t%d\nGid:\t%d\t%d\t%d\t%d\nFDSize:\t%d\nGroups:\t",
             get_task_state(p), task_tgid_nr_ns(p, ns), 0, pid_nr_ns(pid, ns), ppid, tpid,
             munged_id(cred->uid.val, overflowuid), munged_id(cred->euid.val, overflowuid),
             munged_id(cred->suid.val, overflowuid), munged_id(cred->fsuid.val, overflowuid),
             munged_id(cred->gid.val, overflowgid), munged_id(cred->egid.val, overflowgid),
             munged_id(cred->sgid.val, overflowgid), munged_id(cred->fsgid.val, overflowgid), (int)max_fds);
  const struct group_info *gi = cred->group_info;
  // Each group is followed by a space, so a non-empty list ends in a space before the newline.
  // With no group list the line is empty.
  for (int g = 0; gi && g < gi->ngroups; g++)
    seq_printf(m, "%d ", munged_id(GROUP_AT(gi, g).val, overflowgid));
  seq_putc(m, '\n');
  put_cred(cred);
}

// Everything is copied under the sighand lock and printed after it is released. A task without a
// signal hand shows zero threads, 0/0 and empty sets.
void task_sig(struct seq_file *m, struct task_struct *p) {
  kernel_sigset_t pending = {}, shpending = {}, blocked = {}, ignored = {}, caught = {};
  int num_threads = 0;
  unsigned long qsize = 0, qlim = 0, flags;
  if (struct sighand_struct *sighand = __lock_task_sighand(p, &flags)) {
    pending = p->pending.signal;
    shpending = p->signal->shared_pending.signal;
    blocked = p->blocked;
    collect_sigign_sigcatch(sighand, &ignored, &caught);
    num_threads = p->signal->nr_threads;
    rcu_read_lock();
    // SigQ shows the signals queued for the task's real user against the task's RLIMIT_SIGPENDING,
    // e.g. "SigQ:\t3/1024".
    qsize = (unsigned long)atomic_read(&READ_ONCE(p->real_cred)->user->sigpending);
    rcu_read_unlock();
    qlim = task_rlimit(p, RLIMIT_SIGPENDING);
    unlock_task_sighand(p, &flags);
  }
  seq_printf(m, "Threads:\t%d\n", num_threads);
  seq_printf(m, "SigQ:\t%lu/%lu\n", qsize, qlim);
  // Each set is 32 hex digits, highest signal first. With only signal 1 pending the line ends in
  // "01"; with only signal 9 it ends in "0100".
  render_sigset_t(m, "SigPnd:\t", &pending);
  render_sigset_t(m, "ShdPnd:\t", &shpending);
  render_sigset_t(m, "SigBlk:\t", &blocked);
  render_sigset_t(m, "SigIgn:\t", &ignored);
  render_sigset_t(m, "SigCgt:\t", &caught);
}

void render_cap_t(struct seq_file *m, const char *header, const kernel_cap_t *a) {
  // The high word comes first, so cap[1] = 0x1f and cap[0] = 0xffffffff print as 0000001fffffffff.
  seq_printf(m, "%s%08x%08x\n", header, a->cap[1], a->cap[0]);
}

void task_cap(struct seq_file *m, struct task_struct *p) {
  rcu_read_lock();
  // One credential reference serves all five lines, so they all come from the same set.
  const struct cred *cred = get_cred(READ_ONCE(p->real_cred));
  rcu_read_unlock();
  render_cap_t(m, "CapInh:\t", &cred->cap_inheritable);
  render_cap_t(m, "CapPrm:\t", &cred->cap_permitted);
  render_cap_t(m, "CapEff:\t", &cred->cap_effective);
  render_cap_t(m, "CapBnd:\t", &cred->cap_bset);
  render_cap_t(m, "CapAmb:\t", &cred->cap_ambient);
  put_cred(cred);
}

}  // namespace

// The sections come in a fixed order, and the memory lines appear only for a task with a memory
// map.
int proc_pid_status(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task) {
  task_name(m, task);
  task_state(m, ns, pid, task);
  struct mm_struct *mm = get_task_mm(task);
  if (mm) {
    task_mem(m, mm);
    mmput(mm);
  }
  task_sig(m, task);
  task_cap(m, task);
  seq_printf(m, "Seccomp:\t%d\n", task->seccomp_mode);
  // The same allowed-CPU mask appears twice, as hex words and as a range list such as 0-3.
  seq_printf(m, "Cpus_allowed:\t%*pb\n", (int)nr_cpu_ids, cpumask_bits(&task->cpus_allowed));
  seq_printf(m, "Cpus_allowed_list:\t%*pbl\n", (int)nr_cpu_ids, cpumask_bits(&task->cpus_allowed));
  cpuset_task_status_allowed(m, task);
  seq_printf(m, "voluntary_ctxt_switches:\t%lu\nnonvoluntary_ctxt_switches:\t%lu\n", task->nvcsw, task->nivcsw);
  return 0;
}

int proc_tid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task) {
  // Thread stat: this thread's own counters.
  return do_task_stat(m, ns, pid, task, false);
}

int proc_tgid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task) {
  // Process stat: counters summed over the thread group.
  return do_task_stat(m, ns, pid, task, true);
}

// Seven page counts on one line; all are 0 for a task without a memory map.
int proc_pid_statm(struct seq_file *m, struct pid_namespace *, struct pid *, struct task_struct *task) {
  unsigned long size = 0, resident = 0, shared = 0, text = 0, data = 0;
  struct mm_struct *mm = get_task_mm(task);
  if (mm) {
    // task_statm returns the total size and fills in the other four counts.
    size = task_statm(mm, &shared, &text, &data, &resident);
    mmput(mm);
  }
  // Library pages (place 5) and dirty pages (place 7) are no longer counted.
  seq_put_decimal_ull(m, 0, size);
  seq_put_decimal_ull(m, ' ', resident);
  seq_put_decimal_ull(m, ' ', shared);
  seq_put_decimal_ull(m, ' ', text);
  seq_put_decimal_ull(m, ' ', 0);
  seq_put_decimal_ull(m, ' ', data);
  seq_put_decimal_ull(m, ' ', 0);
  seq_putc(m, '\n');
  return 0;
}
