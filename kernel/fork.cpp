// Task creation. A new task starts as a copy of its creator; then, one resource at a time, it
// either shares the creator's resource or gets a private copy, as the clone flags ask. Each step
// has an undo, run latest first when a later step fails, so a failed creation leaves the creator
// and every count as they were.
#include <vorex/bug.h>
#include <vorex/capability.h>
#include <vorex/cgroup.h>
#include <vorex/completion.h>
#include <vorex/cred.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fdtable.h>
#include <vorex/fs_struct.h>
#include <vorex/gfp.h>
#include <vorex/init.h>
#include <vorex/iocontext.h>
#include <vorex/ipc_task.h>
#include <vorex/kernel.h>
#include <vorex/kstrtox.h>
#include <vorex/kthread.h>
#include <vorex/cmdline.h>
#include <vorex/mm.h>
#include <vorex/nsproxy.h>
#include <vorex/pid.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/tty.h>
#include <vorex/sched_mm.h>
#include <vorex/itimer.h>
#include <vorex/ptrace.h>
#include <vorex/sched_signal.h>
#include <vorex/signal.h>
#include <vorex/signalfd.h>
#include <vorex/slab.h>
#include <vorex/percpu.h>
#include <vorex/smp.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <vorex/timekeeping.h>
#include <vorex/uaccess.h>

unsigned long total_forks;
int nr_threads;
int max_threads;
// Thread-group leaders created on each CPU minus those released there.
static unsigned long process_counts[NR_CPUS];

DEFINE_RWLOCK(tasklist_lock);

struct kmem_cache *task_struct_cachep, *sighand_cachep, *signal_cachep, *files_cachep, *fs_cachep, *mm_cachep,
    *vm_area_cachep;
struct kmem_cache *sigqueue_cachep;

// Filter bits 0, 1 and 5, kept shifted left by 2 as in an address space's flags.
unsigned long default_dump_filter = 0x8c;
int print_fatal_signals;

#define MIN_THREADS 20
#define MAX_THREADS 0x3fffffff

int initcall_caller_pid() { return current->pid; }

// The memory code's view of the running task: its own flag word (only the task itself changes
// it, so no lock) and its name. The memory code's PF_* bits are the TF_* bits of the record.
static_assert(PF_EXITING == TF_EXITING && PF_WQ_WORKER == TF_WQ_WORKER && PF_MEMALLOC == TF_MEMALLOC);
unsigned int current_flags() { return current->flags; }
void current_flags_set(unsigned int bits) { current->flags |= bits; }
void current_flags_clear(unsigned int bits) { current->flags &= ~bits; }
const char *current_comm() { return current->comm; }
// Each task keeps its own record: kswapd keeps one installed for good while direct reclaimers
// on the other CPU install and remove theirs.
struct reclaim_state *current_reclaim_state() { return current->reclaim_state; }
void set_current_reclaim_state(struct reclaim_state *rs) { current->reclaim_state = rs; }

// Under the task lock, so a concurrent rename is seen whole or not at all.
char *get_task_comm(char *buf, struct task_struct *tsk) {
  task_lock(tsk);
  strlcpy(buf, tsk->comm, TASK_COMM_LEN);
  task_unlock(tsk);
  return buf;
}

// The count may go below zero on one CPU: the sum is what counts.
void process_counts_dec() { process_counts[smp_processor_id()]--; }

int nr_processes() {
  unsigned long total = 0;
  for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
    if (possible_cpu_bits() & (1u << cpu)) total += process_counts[cpu];
  return (int)total;
}

// ---- Boot set-up ------------------------------------------------------------------------------

int __init coredump_filter_setup(char *s) {
  default_dump_filter = (simple_strtoul(s, nullptr, 0) << 2) & 0x7fc;
  return 1;
}
__setup("coredump_filter=", coredump_filter_setup);

int __init setup_print_fatal_signals(char *str) {
  get_option(&str, &print_fatal_signals);
  return 1;
}
__setup("print-fatal-signals=", setup_print_fatal_signals);

// One thread per 16 pages of RAM: an eighth of memory in 8 KB kernel stacks.
void set_max_threads(unsigned int max_threads_suggested) {
  u64 threads = (u64)totalram_pages * PAGE_SIZE / ((u64)THREAD_SIZE * 8);
  if (threads > max_threads_suggested) threads = max_threads_suggested;
  if (threads < MIN_THREADS) threads = MIN_THREADS;
  if (threads > MAX_THREADS) threads = MAX_THREADS;
  max_threads = (int)threads;
}

int sysctl_max_threads_write(int value) {
  if (value < MIN_THREADS || value > MAX_THREADS) return -EINVAL;
  set_max_threads((unsigned int)value);
  return 0;
}

void __weak arch_task_cache_init() {}

void __init fork_init() {
  task_struct_cachep = kmem_cache_create("task_struct", sizeof(struct task_struct), 8,
                                         SLAB_PANIC_ON_FAILURE | SLAB_CHARGE_MEMCG, nullptr);
  arch_task_cache_init();
  set_max_threads(MAX_THREADS);
  init_task.signal->rlim[RLIMIT_NPROC].rlim_cur = (unsigned long)max_threads / 2;
  init_task.signal->rlim[RLIMIT_NPROC].rlim_max = (unsigned long)max_threads / 2;
  init_task.signal->rlim[RLIMIT_SIGPENDING] = init_task.signal->rlim[RLIMIT_NPROC];
}

// Runs once per slab object, not per allocation: a table that a lock-free reader still sees
// after its release keeps a valid lock.
void sighand_ctor(void *data) {
  struct sighand_struct *sighand = (struct sighand_struct *)data;
  spin_lock_init(&sighand->siglock);
  init_waitqueue_head(&sighand->signalfd_wqh);
}

void __init proc_caches_init() {
  sighand_cachep = kmem_cache_create("sighand_cache", sizeof(struct sighand_struct), 0,
                                     SLAB_CACHELINE_ALIGN | SLAB_PANIC_ON_FAILURE | SLAB_RCU_PAGES |
                                         SLAB_CHARGE_MEMCG,
                                     sighand_ctor);
  signal_cachep = kmem_cache_create("signal_cache", sizeof(struct signal_struct), 0,
                                    SLAB_CACHELINE_ALIGN | SLAB_PANIC_ON_FAILURE | SLAB_CHARGE_MEMCG, nullptr);
  // The table's lock keeps a cache line of its own: objects start on a 64-byte boundary.
  files_cachep = kmem_cache_create("files_cache", sizeof(struct files_struct), alignof(struct files_struct),
                                   SLAB_CACHELINE_ALIGN | SLAB_PANIC_ON_FAILURE | SLAB_CHARGE_MEMCG, nullptr);
  fs_cachep = kmem_cache_create("fs_cache", sizeof(struct fs_struct), 0,
                                SLAB_CACHELINE_ALIGN | SLAB_PANIC_ON_FAILURE | SLAB_CHARGE_MEMCG, nullptr);
  mm_cachep = kmem_cache_create("mm_struct", mm_struct_size(), 0,
                                SLAB_CACHELINE_ALIGN | SLAB_PANIC_ON_FAILURE | SLAB_CHARGE_MEMCG, nullptr);
  vm_area_cachep = kmem_cache_create("vm_area_struct", vm_area_struct_size(), 4,
                                     SLAB_PANIC_ON_FAILURE | SLAB_CHARGE_MEMCG, nullptr);
  mmap_init();
  nsproxy_cache_init();
}

void __init signals_init() {
  sigqueue_cachep = kmem_cache_create("sigqueue", sizeof(struct sigqueue), alignof(struct sigqueue),
                                      SLAB_PANIC_ON_FAILURE, nullptr);
}

// ---- Records and their release ------------------------------------------------------------------

static struct task_struct *alloc_task_struct_node(int) {
  return (struct task_struct *)kmem_cache_alloc(task_struct_cachep, GFP_KERNEL);
}
static void free_task_struct(struct task_struct *tsk) { kmem_cache_free(task_struct_cachep, tsk); }

#define THREAD_SIZE_ORDER 1

static void *alloc_thread_stack_node(struct task_struct *, int) {
  return (void *)__get_free_pages(GFP_KERNEL_ACCOUNT, THREAD_SIZE_ORDER);
}
static void free_thread_stack(void *stack) { free_pages((unsigned long)stack, THREAD_SIZE_ORDER); }

void __weak arch_release_task_struct(struct task_struct *) {}

void free_task(struct task_struct *tsk) {
  account_kernel_stack(tsk->stack, -1);
  free_thread_stack(tsk->stack);
  // VX_STANDIN(kernel): secure-computing filters arrive with seccomp; a task has none.
  arch_release_task_struct(tsk);
  free_task_struct(tsk);
}

static void free_signal_struct(struct signal_struct *sig) { kmem_cache_free(signal_cachep, sig); }

static void put_signal_struct(struct signal_struct *sig) {
  if (atomic_dec_and_test(&sig->sigcnt)) free_signal_struct(sig);
}

void __put_task_struct(struct task_struct *tsk) {
  WARN_ON(!tsk->exit_state);
  WARN_ON(atomic_read(&tsk->usage));
  WARN_ON(tsk == current);
  cgroup_free(tsk);
  exit_creds(tsk);
  put_signal_struct(tsk->signal);
  free_task(tsk);
}

struct task_struct *task_rcu_dereference(struct task_struct **ptask) {
  struct sighand_struct *sighand;
  struct task_struct *task;
retry:
  task = READ_ONCE(*ptask);
  if (!task) return nullptr;
  // The record may already be freed and reused: the read must tolerate that, and its answer is
  // trusted only once the pointer is seen unchanged.
  // Task records live in unmapped kernel memory here, so the read itself cannot fault.
  sighand = READ_ONCE(task->sighand);
  smp_rmb();
  if (task != READ_ONCE(*ptask)) goto retry;
  if (!sighand) return nullptr;
  return task;
}

struct task_struct *try_get_task_struct(struct task_struct **ptask) {
  rcu_read_lock();
  struct task_struct *task = task_rcu_dereference(ptask);
  if (task) get_task_struct(task);
  rcu_read_unlock();
  return task;
}

void __cleanup_sighand(struct sighand_struct *sighand) {
  if (atomic_dec_and_test(&sighand->count)) {
    signalfd_cleanup(sighand);
    kmem_cache_free(sighand_cachep, sighand);
  }
}

// ---- Creation ---------------------------------------------------------------------------------

// The thread_info at the stack's base: the creator's copied, pointed at the new task, without
// the creator's pending reschedule or pending-signal flag. The child starts with empty pending
// sets (a traced child's first stop sets the flag again). The creator's flag may be stale: a call
// that asked for its restart leaves it set in a kernel thread, which never returns to user space
// to have it cleared; inherited, it would end every interruptible wait of the child at once.
static void setup_thread_stack(struct task_struct *p, struct task_struct *org) {
  memcpy(p->stack, org->stack, TI_SYSCALL + 4);
  u32 *ti = (u32 *)p->stack;
  ti[TI_TASK / 4] = (u32)(unsigned long)p;
  // A victim's child is no victim either: it was not counted.
  ti[TI_FLAGS / 4] &= ~((1u << TIF_NEED_RESCHED) | (1u << TIF_OOM_VICTIM) | (1u << TIF_SIGPENDING));
}

void set_task_stack_end_magic() { *end_of_stack(&init_task) = STACK_END_MAGIC; }

static struct task_struct *dup_task_struct(struct task_struct *orig, int node) {
  struct task_struct *tsk = alloc_task_struct_node(node);
  if (!tsk) return nullptr;
  void *stack = alloc_thread_stack_node(tsk, node);
  if (!stack) goto free_tsk;
  if (arch_dup_task_struct(tsk, orig)) goto free_stack;

  tsk->stack = stack;
  tsk->seccomp_filter = nullptr;
  setup_thread_stack(tsk, orig);
  *end_of_stack(tsk) = STACK_END_MAGIC;
  // One reference for the scheduler's last switch away, one dropped through RCU at release.
  atomic_set(&tsk->usage, 2);
  tsk->splice_pipe = nullptr;
  tsk->task_frag.page = nullptr;
  tsk->wake_q.next = nullptr;
  tsk->oom_reaper_list = nullptr;
  account_kernel_stack(stack, 1);
  tsk->pi_waiters = RB_ROOT;
  tsk->pi_waiters_leftmost = nullptr;
  tsk->pi_blocked_on = nullptr;
  return tsk;

free_stack:
  free_thread_stack(stack);
free_tsk:
  free_task_struct(tsk);
  return nullptr;
}

static int copy_files(unsigned long clone_flags, struct task_struct *tsk) {
  struct files_struct *oldf = current->files;
  if (!oldf) return 0;
  if (clone_flags & CL_SHARE_FILES) {
    atomic_inc(&oldf->count);
    return 0;
  }
  int error = 0;
  struct files_struct *newf = dup_fd(oldf, &error);
  if (!newf) return error;
  tsk->files = newf;
  return 0;
}

static int copy_fs(unsigned long clone_flags, struct task_struct *tsk) {
  struct fs_struct *fs = current->fs;
  if (clone_flags & CL_SHARE_FS) {
    spin_lock(&fs->lock);
    if (fs->in_exec) {
      spin_unlock(&fs->lock);
      return -EAGAIN;
    }
    fs->users++;
    spin_unlock(&fs->lock);
    return 0;
  }
  tsk->fs = copy_fs_struct(fs);
  if (!tsk->fs) return -ENOMEM;
  return 0;
}

static int copy_sighand(unsigned long clone_flags, struct task_struct *tsk) {
  if (clone_flags & CL_SHARE_SIGHAND) {
    atomic_inc(&current->sighand->count);
    return 0;
  }
  struct sighand_struct *sig = (struct sighand_struct *)kmem_cache_alloc(sighand_cachep, GFP_KERNEL);
  rcu_assign_pointer(tsk->sighand, sig);
  if (!sig) return -ENOMEM;
  atomic_set(&sig->count, 1);
  memcpy(sig->action, current->sighand->action, sizeof(sig->action));
  return 0;
}

static int copy_signal(unsigned long clone_flags, struct task_struct *tsk) {
  if (clone_flags & CL_THREAD) return 0;
  struct signal_struct *sig = (struct signal_struct *)kmem_cache_zalloc(signal_cachep, GFP_KERNEL);
  tsk->signal = sig;
  if (!sig) return -ENOMEM;

  sig->nr_threads = 1;
  atomic_set(&sig->live, 1);
  atomic_set(&sig->sigcnt, 1);
  // The list is rebuilt in the child: its thread link is the only entry.
  INIT_LIST_HEAD(&sig->thread_head);
  list_add_tail(&tsk->thread_node, &sig->thread_head);
  init_waitqueue_head(&sig->wait_chldexit);
  sig->curr_target = tsk;
  INIT_LIST_HEAD(&sig->shared_pending.list);
  INIT_LIST_HEAD(&sig->posix_timers);
  // The real-time interval timer starts disarmed: a child inherits no pending alarm.
  hrtimer_init(&sig->real_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
  sig->real_timer.function = it_real_fn;

  task_lock(current->group_leader);
  memcpy(sig->rlim, current->signal->rlim, sizeof(sig->rlim));
  task_unlock(current->group_leader);

  for (int i = 0; i < 3; i++) INIT_LIST_HEAD(&sig->cpu_timers[i]);
  unsigned long cpu_limit = sig->rlim[RLIMIT_CPU].rlim_cur;
  if (cpu_limit != RLIM_INFINITY) {
    sig->prof_exp = (u64)cpu_limit * 1000;
    sig->cputimer_running = 1;
  }
  sig->oom_score_adj = current->signal->oom_score_adj;
  sig->oom_score_adj_min = current->signal->oom_score_adj_min;
  sig->has_child_subreaper = current->signal->has_child_subreaper || current->signal->is_child_subreaper;
  mutex_init(&sig->cred_guard_mutex);
  return 0;
}

static int copy_io(unsigned long clone_flags, struct task_struct *tsk) {
  struct io_context *ioc = current->io_context;
  if (!ioc) return 0;
  if (clone_flags & CL_SHARE_IO) {
    WARN_ON(atomic_long_read(&ioc->refcount) <= 0);
    atomic_long_add(1, &ioc->refcount);
    WARN_ON(atomic_read(&ioc->active_ref) <= 0);
    atomic_inc(&ioc->active_ref);
    WARN_ON(atomic_read(&ioc->nr_tasks) <= 0);
    atomic_inc(&ioc->nr_tasks);
    tsk->io_context = ioc;
  } else if (ioc->ioprio >> IOPRIO_CLASS_SHIFT) {
    struct io_context *new_ioc = get_task_io_context(tsk, GFP_KERNEL, -1);
    if (!new_ioc) return -ENOMEM;
    new_ioc->ioprio = ioc->ioprio;
    put_io_context(new_ioc);
  }
  return 0;
}

static void rt_mutex_init_task(struct task_struct *p) {
  raw_spin_lock_init(&p->pi_lock);
  p->pi_waiters = RB_ROOT;
  p->pi_waiters_leftmost = nullptr;
  p->pi_blocked_on = nullptr;
}

static void init_task_pid(struct task_struct *task, enum pid_type type, struct pid *pid) {
  task->pids[type].pid = pid;
}

static struct task_struct *copy_process(unsigned long clone_flags, unsigned long stack_start,
                                        unsigned long stack_size, int *child_tidptr, struct pid *pid, int trace,
                                        int node) {
  int retval;
  struct task_struct *p;

  // Flag checks, before anything is allocated.
  if ((clone_flags & (CL_NEW_MNT_NS | CL_SHARE_FS)) == (CL_NEW_MNT_NS | CL_SHARE_FS)) return ERR_PTR(-EINVAL);
  if ((clone_flags & (CL_NEW_USER_NS | CL_SHARE_FS)) == (CL_NEW_USER_NS | CL_SHARE_FS)) return ERR_PTR(-EINVAL);
  if ((clone_flags & CL_THREAD) && !(clone_flags & CL_SHARE_SIGHAND)) return ERR_PTR(-EINVAL);
  if ((clone_flags & CL_SHARE_SIGHAND) && !(clone_flags & CL_SHARE_VM)) return ERR_PTR(-EINVAL);
  // A namespace's init must not make siblings: its parent would not reap them.
  if ((clone_flags & CL_SAME_PARENT) && (current->signal->flags & SIGNAL_UNKILLABLE)) return ERR_PTR(-EINVAL);
  if (clone_flags & CL_THREAD) {
    if (clone_flags & (CL_NEW_USER_NS | CL_NEW_PID_NS)) return ERR_PTR(-EINVAL);
    if (task_active_pid_ns(current) != current->nsproxy->pid_ns_for_children) return ERR_PTR(-EINVAL);
  }

  if (node == -1) node = tsk_fork_get_node(current);

  retval = -ENOMEM;
  p = dup_task_struct(current, node);
  if (!p) goto fork_out;

  retval = -EAGAIN;
  if (atomic_read(&p->real_cred->user->processes) >= (int)task_rlimit(p, RLIMIT_NPROC)) {
    if (p->real_cred->user != &root_user && !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN))
      goto bad_fork_free;
  }
  current->flags &= ~TF_NPROC_EXCEEDED;

  retval = copy_creds(p, clone_flags);
  if (retval < 0) goto bad_fork_free;

  // Not locked: concurrent forks may overshoot the limit by their number.
  retval = -EAGAIN;
  if (nr_threads >= max_threads) goto bad_fork_cleanup_count;

  p->flags &= ~(TF_USED_SUPERPRIV | TF_WQ_WORKER);
  p->flags |= TF_FORK_NO_EXEC;
  INIT_LIST_HEAD(&p->children);
  INIT_LIST_HEAD(&p->sibling);
  p->vfork_done = nullptr;
  spin_lock_init(&p->alloc_lock);
  INIT_LIST_HEAD(&p->pending.list);
  memset(&p->pending.signal, 0, sizeof(p->pending.signal));
  p->utime = p->stime = p->gtime = 0;
  p->utimescaled = p->stimescaled = 0;
  prev_cputime_init(&p->prev_cputime);
  memset(&p->cputime_expires, 0, sizeof(p->cputime_expires));
  for (int i = 0; i < 3; i++) INIT_LIST_HEAD(&p->cpu_timers[i]);
  p->default_timer_slack_ns = current->timer_slack_ns;
  p->start_time = (u64)ktime_get();
  p->real_start_time = (u64)ktime_get_boottime();
  p->io_context = nullptr;
  cgroup_fork(p);
  p->cpuset_mem_spread_rotor = -1;
  p->cpuset_slab_spread_rotor = -1;
  p->mems_allowed_seq = 0;
  rt_mutex_init_task(p);

  retval = sched_fork(clone_flags, p);
  if (retval) goto bad_fork_cleanup_policy;

  INIT_LIST_HEAD(&p->sysvshm_shm_clist);
  retval = copy_semundo(clone_flags, p);
  if (retval) goto bad_fork_cleanup_policy;
  retval = copy_files(clone_flags, p);
  if (retval) goto bad_fork_cleanup_semundo;
  retval = copy_fs(clone_flags, p);
  if (retval) goto bad_fork_cleanup_files;
  retval = copy_sighand(clone_flags, p);
  if (retval) goto bad_fork_cleanup_fs;
  retval = copy_signal(clone_flags, p);
  if (retval) goto bad_fork_cleanup_sighand;
  p->min_flt = p->maj_flt = 0;
  p->pagefault_disabled = 0;
  p->nvcsw = p->nivcsw = 0;
  retval = copy_mm(clone_flags, p);
  if (retval) goto bad_fork_cleanup_signal;
  retval = copy_namespaces(clone_flags, p);
  if (retval) goto bad_fork_cleanup_mm;
  retval = copy_io(clone_flags, p);
  if (retval) goto bad_fork_cleanup_namespaces;
  retval = copy_thread(clone_flags, stack_start, stack_size, p);
  if (retval) goto bad_fork_cleanup_io;

  if (pid != &init_struct_pid) {
    pid = alloc_pid(p->nsproxy->pid_ns_for_children);
    if (IS_ERR(pid)) {
      retval = (int)PTR_ERR(pid);
      goto bad_fork_cleanup_thread;
    }
  }

  p->set_child_tid = (clone_flags & CL_CHILD_SETTID) ? child_tidptr : nullptr;
  p->clear_child_tid = (clone_flags & CL_CHILD_CLEARTID) ? child_tidptr : nullptr;
  p->plug = nullptr;
  p->reclaim_state = nullptr;
  p->robust_list = nullptr;
  INIT_LIST_HEAD(&p->pi_state_list);
  p->pi_state_cache = nullptr;

  // A thread sharing the memory but not waiting like vfork must not use the creator's
  // alternate signal stack.
  if ((clone_flags & (CL_SHARE_VM | CL_VFORK)) == CL_SHARE_VM) {
    p->sas_ss_sp = 0;
    p->sas_ss_size = 0;
    p->sas_ss_flags = 2;  // SS_DISABLE
  }

  ((u32 *)p->stack)[TI_FLAGS / 4] &= ~(1u << TIF_SYSCALL_TRACE);
  p->pid = pid_nr(pid);
  if (clone_flags & CL_THREAD) {
    p->exit_signal = -1;
    p->group_leader = current->group_leader;
    p->tgid = current->tgid;
  } else {
    if (clone_flags & CL_SAME_PARENT) p->exit_signal = current->group_leader->exit_signal;
    else p->exit_signal = (int)(clone_flags & CL_EXIT_SIGNAL);
    p->group_leader = p;
    p->tgid = p->pid;
  }

  p->nr_dirtied = 0;
  p->nr_dirtied_pause = 128 >> (PAGE_SHIFT - 10);
  p->dirty_paused_when = 0;
  p->pdeath_signal = 0;
  INIT_LIST_HEAD(&p->thread_group);
  p->task_works = nullptr;

  cgroup_threadgroup_change_begin(current);
  retval = cgroup_can_fork(p);
  if (retval) goto bad_fork_free_pid;

  {
    write_lock_irq(&tasklist_lock);

    if (clone_flags & (CL_SAME_PARENT | CL_THREAD)) {
      p->real_parent = current->real_parent;
      p->parent_exec_id = current->parent_exec_id;
    } else {
      p->real_parent = current;
      p->parent_exec_id = current->self_exec_id;
    }

    spin_lock(&current->sighand->siglock);
    // VX_STANDIN(kernel): the secure-computing state is copied here once seccomp exists.
    p->seccomp_mode = current->seccomp_mode;
    p->atomic_flags = (p->atomic_flags & ~1ul) | (current->atomic_flags & 1ul);

    // A process-group or session signal that arrived meanwhile must not be missed by the child:
    // restart the call once it is handled.
    recalc_sigpending();
    if (signal_pending(current)) {
      spin_unlock(&current->sighand->siglock);
      write_unlock_irq(&tasklist_lock);
      retval = -ERESTARTNOINTR;
      goto bad_fork_cancel_cgroup;
    }

    if (p->pid) {
      INIT_LIST_HEAD(&p->ptraced);
      INIT_LIST_HEAD(&p->ptrace_entry);
      p->jobctl = 0;
      p->ptrace = 0;
      p->parent = p->real_parent;
      // A traced creator's child starts traced by the same tracer when asked (CL_TRACE) or when
      // the tracer follows this kind of creation; it stops before its first instruction.
      if (unlikely((clone_flags & CL_TRACE) || trace) && current->ptrace) {
        p->ptrace = current->ptrace;
        __ptrace_link(p, current->parent);
        if (p->ptrace & PT_SEIZED)
          task_set_jobctl_pending(p, JOBCTL_TRAP_STOP);
        else
          sigaddset(&p->pending.signal, SIGSTOP);
        ((u32 *)p->stack)[TI_FLAGS / 4] |= 1u << TIF_SIGPENDING;
      }

      init_task_pid(p, PIDTYPE_PID, pid);
      if (thread_group_leader(p)) {
        init_task_pid(p, PIDTYPE_PGID, current->group_leader->pids[PIDTYPE_PGID].pid);
        init_task_pid(p, PIDTYPE_SID, current->group_leader->pids[PIDTYPE_SID].pid);
        if (is_child_reaper(pid)) {
          ns_of_pid(pid)->child_reaper = p;
          p->signal->flags |= SIGNAL_UNKILLABLE;
        }
        p->signal->leader_pid = pid;
        p->signal->tty = tty_kref_get(current->signal->tty);
        list_add_tail(&p->sibling, &p->real_parent->children);
        list_add_tail(&p->tasks, &init_task.tasks);
        attach_pid(p, PIDTYPE_PGID);
        attach_pid(p, PIDTYPE_SID);
        process_counts[smp_processor_id()]++;
      } else {
        current->signal->nr_threads++;
        atomic_inc(&current->signal->live);
        atomic_inc(&current->signal->sigcnt);
        list_add_tail(&p->thread_group, &p->group_leader->thread_group);
        list_add_tail(&p->thread_node, &p->signal->thread_head);
      }
      attach_pid(p, PIDTYPE_PID);
      nr_threads++;
    }

    total_forks++;
    spin_unlock(&current->sighand->siglock);
    write_unlock_irq(&tasklist_lock);
  }
  cgroup_post_fork(p);
  cgroup_threadgroup_change_end(current);
  return p;

bad_fork_cancel_cgroup:
  cgroup_cancel_fork(p);
bad_fork_free_pid:
  cgroup_threadgroup_change_end(current);
  if (pid != &init_struct_pid) free_pid(pid);
bad_fork_cleanup_thread:
  exit_thread(p);
bad_fork_cleanup_io:
  if (p->io_context) exit_io_context(p);
bad_fork_cleanup_namespaces:
  exit_task_namespaces(p);
bad_fork_cleanup_mm:
  if (p->mm) mmput(p->mm);
bad_fork_cleanup_signal:
  if (!(clone_flags & CL_THREAD)) free_signal_struct(p->signal);
bad_fork_cleanup_sighand:
  __cleanup_sighand(p->sighand);
bad_fork_cleanup_fs:
  exit_fs(p);
bad_fork_cleanup_files:
  exit_files(p);
bad_fork_cleanup_semundo:
  exit_sem(p);
bad_fork_cleanup_policy:
bad_fork_cleanup_count:
  atomic_dec(&p->cred->user->processes);
  exit_creds(p);
bad_fork_free:
  free_task(p);
fork_out:
  return ERR_PTR(retval);
}

static void init_idle_pids(struct pid_link *links) {
  for (int type = PIDTYPE_PID; type < PIDTYPE_MAX; ++type) {
    INIT_HLIST_NODE(&links[type].node);
    links[type].pid = &init_struct_pid;
  }
}

struct task_struct *fork_idle(int cpu) {
  struct task_struct *task = copy_process(CL_SHARE_VM, 0, 0, nullptr, &init_struct_pid, 0, -1);
  if (!IS_ERR(task)) {
    init_idle_pids(task->pids);
    init_idle(task, cpu);
  }
  return task;
}

long _do_fork(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size, int *parent_tidptr,
              int *child_tidptr, unsigned long) {
  // The event the caller's tracer hears of: vfork, clone (another exit signal) or fork, when it
  // asked for that kind.
  int trace = 0;
  if (!(clone_flags & CL_UNTRACED)) {
    if (clone_flags & CL_VFORK)
      trace = PTRACE_EVENT_VFORK;
    else if ((clone_flags & CL_EXIT_SIGNAL) != SIGCHLD)
      trace = PTRACE_EVENT_CLONE;
    else
      trace = PTRACE_EVENT_FORK;
    if (likely(!ptrace_event_enabled(current, trace))) trace = 0;
  }

  struct task_struct *p = copy_process(clone_flags, stack_start, stack_size, child_tidptr, nullptr, trace, -1);
  if (IS_ERR(p)) return PTR_ERR(p);

  struct completion vfork;
  struct pid *pid = get_task_pid(p, PIDTYPE_PID);
  long nr = pid_vnr(pid);

  // A bad address is ignored: the child exists either way.
  if ((clone_flags & CL_PARENT_SETTID) && access_ok(parent_tidptr, sizeof(int))) {
    int v = (int)nr;
    (void)copy_to_user(parent_tidptr, &v, sizeof(v));
  }

  if (clone_flags & CL_VFORK) {
    p->vfork_done = &vfork;
    init_completion(&vfork);
    get_task_struct(p);
  }

  wake_up_new_task(p);

  if (unlikely(trace)) ptrace_event_pid(trace, pid);

  if (clone_flags & CL_VFORK) {
    current->flags |= TF_FREEZER_SKIP;
    int killed = wait_for_completion_killable(&vfork);
    current->flags &= ~TF_FREEZER_SKIP;
    if (killed) {
      // The child may still release its memory later: it must not find our stack.
      task_lock(p);
      p->vfork_done = nullptr;
      task_unlock(p);
    }
    put_task_struct(p);
    if (!killed) ptrace_event_pid(PTRACE_EVENT_VFORK_DONE, pid);
  }

  put_pid(pid);
  return nr;
}

long do_fork(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size, int *parent_tidptr,
             int *child_tidptr) {
  return _do_fork(clone_flags, stack_start, stack_size, parent_tidptr, child_tidptr, 0);
}

pid_t kernel_thread(int (*fn)(void *), void *arg, unsigned long flags) {
  return (pid_t)_do_fork(flags | CL_SHARE_VM | CL_UNTRACED, (unsigned long)fn, (unsigned long)arg, nullptr,
                         nullptr, 0);
}

long sys_fork() { return _do_fork(SIGCHLD, 0, 0, nullptr, nullptr, 0); }

long sys_clone(unsigned long clone_flags, unsigned long newsp, int *parent_tidptr, unsigned long tls,
               int *child_tidptr) {
  return _do_fork(clone_flags, newsp, 0, parent_tidptr, child_tidptr, tls);
}

long sys_set_tid_address(int *tidptr) {
  current->clear_child_tid = tidptr;
  return task_pid_vnr(current);
}

// ---- Unsharing --------------------------------------------------------------------------------

static int check_unshare_flags(unsigned long unshare_flags) {
  if (unshare_flags & ~(CL_THREAD | CL_SHARE_FS | CL_NEW_MNT_NS | CL_SHARE_SIGHAND | CL_SHARE_VM | CL_SHARE_FILES |
                        CL_SYSVSEM | CL_NEW_UTS_NS | CL_NEW_IPC_NS | CL_NEW_NET_NS | CL_NEW_USER_NS |
                        CL_NEW_PID_NS | CL_NEW_CGROUP_NS))
    return -EINVAL;
  // Nothing to do for these when the caller is alone with its resources; otherwise they cannot
  // be unshared.
  if (unshare_flags & (CL_THREAD | CL_SHARE_SIGHAND | CL_SHARE_VM)) {
    if (!list_empty(&current->thread_group)) return -EINVAL;
  }
  if (unshare_flags & (CL_SHARE_SIGHAND | CL_SHARE_VM)) {
    if (atomic_read(&current->sighand->count) > 1) return -EINVAL;
  }
  if (unshare_flags & CL_SHARE_VM) {
    if (!current_is_single_threaded()) return -EINVAL;
  }
  return 0;
}

static int unshare_fs(unsigned long unshare_flags, struct fs_struct **new_fsp) {
  struct fs_struct *fs = current->fs;
  if (!(unshare_flags & CL_SHARE_FS) || !fs) return 0;
  if (fs->users == 1) return 0;
  *new_fsp = copy_fs_struct(fs);
  if (!*new_fsp) return -ENOMEM;
  return 0;
}

static int unshare_fd(unsigned long unshare_flags, struct files_struct **new_fdp) {
  struct files_struct *fd = current->files;
  int error = 0;
  if ((unshare_flags & CL_SHARE_FILES) && fd && atomic_read(&fd->count) > 1) {
    *new_fdp = dup_fd(fd, &error);
    if (!*new_fdp) return error;
  }
  return 0;
}

long sys_unshare(unsigned long unshare_flags) {
  struct fs_struct *fs, *new_fs = nullptr;
  struct files_struct *fd, *new_fd = nullptr;
  struct nsproxy *new_nsproxy = nullptr;
  int err;

  if (unshare_flags & CL_NEW_USER_NS) unshare_flags |= CL_THREAD | CL_SHARE_FS;
  if (unshare_flags & CL_SHARE_VM) unshare_flags |= CL_SHARE_SIGHAND;
  if (unshare_flags & CL_SHARE_SIGHAND) unshare_flags |= CL_THREAD;
  if (unshare_flags & CL_NEW_MNT_NS) unshare_flags |= CL_SHARE_FS;

  err = check_unshare_flags(unshare_flags);
  if (err) goto bad_unshare_out;
  err = unshare_fs(unshare_flags, &new_fs);
  if (err) goto bad_unshare_out;
  err = unshare_fd(unshare_flags, &new_fd);
  if (err) goto bad_unshare_cleanup_fs;
  // No user namespaces in this system.
  if (unshare_flags & CL_NEW_USER_NS) {
    err = -EINVAL;
    goto bad_unshare_cleanup_fd;
  }
  err = unshare_nsproxy_namespaces(unshare_flags, &new_nsproxy, nullptr, new_fs ? new_fs : current->fs);
  if (err) goto bad_unshare_cleanup_fd;

  if (new_fs || new_fd || new_nsproxy) {
    if (unshare_flags & (CL_SYSVSEM | CL_NEW_IPC_NS)) {
      exit_sem(current);
      if (unshare_flags & CL_NEW_IPC_NS) {
        exit_shm(current);
        INIT_LIST_HEAD(&current->sysvshm_shm_clist);
      }
    }
    if (new_nsproxy) switch_task_namespaces(current, new_nsproxy);

    task_lock(current);
    if (new_fs) {
      fs = current->fs;
      spin_lock(&fs->lock);
      current->fs = new_fs;
      if (--fs->users) new_fs = nullptr;
      else new_fs = fs;
      spin_unlock(&fs->lock);
    }
    if (new_fd) {
      fd = current->files;
      current->files = new_fd;
      new_fd = fd;
    }
    task_unlock(current);
  }

bad_unshare_cleanup_fd:
  if (new_fd) put_files_struct(new_fd);
bad_unshare_cleanup_fs:
  if (new_fs) free_fs_struct(new_fs);
bad_unshare_out:
  return err;
}

int unshare_files(struct files_struct **displaced) {
  struct task_struct *task = current;
  struct files_struct *copy = nullptr;
  int error = unshare_fd(CL_SHARE_FILES, &copy);
  if (error || !copy) {
    *displaced = nullptr;
    return error;
  }
  *displaced = task->files;
  task_lock(task);
  task->files = copy;
  task_unlock(task);
  return 0;
}
