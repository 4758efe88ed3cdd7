// The user-mode helper: the kernel starts a program in user space as the child of an unbound
// kernel worker, with clean signal handlers and the kernel's own credentials cut by two tunable
// capability masks, and waits for nothing, for the start or for the end.
//
// The caller hands the request to system_unbound_wq so that the program's parent is a worker and
// never the caller (whose signals, credentials and children would leak into it). The request's
// `complete` pointer is the single hand-off between the two sides: whoever swaps it for null and
// finds null owns the request and frees it; a killable caller that leaves swaps it too.
#include <vorex/capability.h>
#include <vorex/completion.h>
#include <vorex/cred.h>
#include <vorex/errno.h>
#include <vorex/exit.h>
#include <vorex/freezer.h>
#include <vorex/binfmts.h>
#include <vorex/jiffies.h>
#include <vorex/kmod.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/signal.h>
#include <vorex/slab.h>
#include <vorex/spinlock.h>
#include <vorex/sysctl.h>
#include <vorex/wait.h>
#include <vorex/workqueue.h>

// How long a disabler waits for the helpers already in flight (jiffies; 5 s at HZ 1000).
#define RUNNING_HELPERS_TIMEOUT 5000
static_assert(HZ == 1000 && RUNNING_HELPERS_TIMEOUT == 5 * HZ);
static_assert(UMH_ENABLED == 0 && UMH_FREEZING == 1 && UMH_DISABLED == 2, "the helper's states");
// Without a wait for the end the program's parent is the worker's parent (kthreadd), which
// ignores SIGCHLD: the program is reaped when it exits, and leaves no zombie behind.
static_assert(CL_SAME_PARENT == 0x8000);

// ---- The state and the capability masks ----

// Changed only with umhelper_sem held for writing; read by users of the read side and,
// without the lock, by the waits that re-check it.
static enum umh_disable_depth usermodehelper_disabled = UMH_DISABLED;
static DECLARE_RWSEM(umhelper_sem);
static DECLARE_WAIT_QUEUE_HEAD(usermodehelper_disabled_waitq);
// Requests inside call_usermodehelper_exec; a disabler waits for it to drop to zero.
static atomic_t running_helpers = ATOMIC_INIT(0);
static DECLARE_WAIT_QUEUE_HEAD(running_helpers_waitq);

static DEFINE_SPINLOCK(umh_sysctl_lock);
// Every one of the 38 capabilities at start, low word first.
static kernel_cap_t usermodehelper_bset VX_GUARDED_BY(umh_sysctl_lock) = {{0xffffffffu, 0x3fu}};
static kernel_cap_t usermodehelper_inheritable VX_GUARDED_BY(umh_sysctl_lock) = {{0xffffffffu, 0x3fu}};
static_assert(CAP_LAST_CAP == 37 && sizeof(kernel_cap_t) == 8, "two 32-bit words hold the 38 capabilities");

static enum umh_disable_depth umh_state() { return __atomic_load_n(&usermodehelper_disabled, __ATOMIC_ACQUIRE); }

// ---- Requests ----

static void call_usermodehelper_exec_work(struct work_struct *work);

struct subprocess_info *call_usermodehelper_setup(const char *path, char **argv, char **envp, gfp_t gfp_mask,
                                                  int (*init)(struct subprocess_info *info, struct cred *new_cred),
                                                  void (*cleanup)(struct subprocess_info *info), void *data) {
  auto *info = static_cast<struct subprocess_info *>(kzalloc(sizeof(struct subprocess_info), gfp_mask));
  if (!info) return nullptr;
  INIT_WORK(&info->work, call_usermodehelper_exec_work);
  info->path = path;
  info->argv = argv;
  info->envp = envp;
  info->init = init;
  info->cleanup = cleanup;
  info->data = data;
  return info;
}

static void call_usermodehelper_freeinfo(struct subprocess_info *info) {
  if (info->cleanup) info->cleanup(info);
  kfree(info);
}

// The helper's side of the hand-off: signal the waiter, or free the request when nobody waits
// (wait 0, or a killable waiter that has gone away).
static void umh_complete(struct subprocess_info *info) {
  struct completion *comp = xchg(&info->complete, static_cast<struct completion *>(nullptr));
  if (comp)
    complete(comp);
  else
    call_usermodehelper_freeinfo(info);
}

// The new thread: becomes the program, or exits with code 0 when it cannot.
static int call_usermodehelper_exec_async(void *data) {
  auto *info = static_cast<struct subprocess_info *>(data);
  {
    // The worker's handlers (it ignores everything) must not reach the program.
    spin_guard_irq g(&current->sighand->siglock);
    flush_signal_handlers(current, true);
  }
  set_user_nice(current, 0);

  int retval = -ENOMEM;
  struct cred *new_cred = prepare_kernel_cred(nullptr);
  if (new_cred) {
    {
      spin_guard g(&umh_sysctl_lock);
      for (int i = 0; i < 2; i++) {
        new_cred->cap_bset.cap[i] &= usermodehelper_bset.cap[i];
        new_cred->cap_inheritable.cap[i] &= usermodehelper_inheritable.cap[i];
      }
    }
    retval = info->init ? info->init(info, new_cred) : 0;
    if (retval) {
      abort_creds(new_cred);
    } else {
      commit_creds(new_cred);
      retval = do_execve(info->path, info->argv, info->envp);
    }
  }
  // The waiter for the end reads retval after the worker's wait4, so it is stored before the
  // thread can exit; the other modes hand the request over here and never touch it again.
  info->retval = retval;
  bool wait_proc = info->wait & UMH_WAIT_PROC;
  if (!wait_proc) umh_complete(info);
  if (retval) do_exit(0);
  return 0;
}

// Wait for the end: the worker is the parent and reaps the program itself. Workers ignore
// SIGCHLD, which would reap the child behind wait4's back, so it is the default meanwhile.
static void call_usermodehelper_exec_sync(struct subprocess_info *info) {
  kernel_sigaction(SIGCHLD, SIG_DFL);
  pid_t pid = kernel_thread(call_usermodehelper_exec_async, info, SIGCHLD);
  if (pid < 0) {
    info->retval = pid;
  } else {
    int status = -ECHILD;
    // The worker's address limit is the kernel's, so wait4 stores into this stack slot.
    sys_wait4(pid, &status, 0, nullptr);
    // A failed start leaves status 0 (the thread exits with 0) and the error in retval.
    if (status) info->retval = status;
  }
  kernel_sigaction(SIGCHLD, SIG_IGN);
  umh_complete(info);
}

static void call_usermodehelper_exec_work(struct work_struct *work) {
  auto *info = container_of(work, struct subprocess_info, work);
  if (info->wait & UMH_WAIT_PROC) {
    call_usermodehelper_exec_sync(info);
    return;
  }
  pid_t pid = kernel_thread(call_usermodehelper_exec_async, info, CL_SAME_PARENT | SIGCHLD);
  if (pid < 0) {
    info->retval = pid;
    umh_complete(info);
  }
}

static void helper_lock() {
  atomic_inc(&running_helpers);
  // Pairs with the barrier of __usermodehelper_disable: either it sees this request counted or
  // this request sees the new state.
  smp_mb();
}

static void helper_unlock() {
  if (atomic_dec_and_test(&running_helpers)) wake_up(&running_helpers_waitq);
}

int call_usermodehelper_exec(struct subprocess_info *info, int wait) {
  struct completion done;
  init_completion(&done);
  int retval = 0;
  if (!info->path) {
    call_usermodehelper_freeinfo(info);
    return -EINVAL;
  }
  helper_lock();
  if (umh_state() != UMH_ENABLED) {
    retval = -EBUSY;
    goto out;
  }
  info->complete = (wait == UMH_NO_WAIT) ? nullptr : &done;
  info->wait = wait;
  queue_work(system_unbound_wq, &info->work);
  if (wait == UMH_NO_WAIT) goto unlock;  // the helper frees the request

  if (wait & UMH_KILLABLE) {
    retval = wait_for_completion_killable(&done);
    if (!retval) goto wait_done;
    // Still ours to hand back: the helper has not finished and will free the request.
    if (xchg(&info->complete, static_cast<struct completion *>(nullptr))) goto unlock;
    // The helper is completing right now; it signals the completion we still own.
  }
  wait_for_completion(&done);
wait_done:
  retval = info->retval;
out:
  call_usermodehelper_freeinfo(info);
unlock:
  helper_unlock();
  return retval;
}

int call_usermodehelper(const char *path, char **argv, char **envp, int wait) {
  gfp_t gfp_mask = (wait == UMH_NO_WAIT) ? GFP_ATOMIC : GFP_KERNEL;
  struct subprocess_info *info = call_usermodehelper_setup(path, argv, envp, gfp_mask, nullptr, nullptr, nullptr);
  if (!info) return -ENOMEM;
  return call_usermodehelper_exec(info, wait);
}

// ---- States and the read lock ----

void __usermodehelper_set_disable_depth(enum umh_disable_depth depth) {
  down_write(&umhelper_sem);
  __atomic_store_n(&usermodehelper_disabled, depth, __ATOMIC_RELEASE);
  wake_up(&usermodehelper_disabled_waitq);
  up_write(&umhelper_sem);
}

// Sleeps uninterruptibly until no helper runs or `timeout` jiffies passed: the jiffies left
// (at least 1) or 0.
static long wait_for_running_helpers(long timeout) {
  DEFINE_WAIT(wait);
  for (;;) {
    prepare_to_wait(&running_helpers_waitq, &wait, TASK_UNINTERRUPTIBLE);
    if (atomic_read(&running_helpers) == 0) {
      if (!timeout) timeout = 1;
      break;
    }
    if (!timeout) break;
    timeout = schedule_timeout(timeout);
  }
  finish_wait(&running_helpers_waitq, &wait);
  return timeout;
}

int __usermodehelper_disable(enum umh_disable_depth depth) {
  if (depth == UMH_ENABLED) return -EINVAL;
  down_write(&umhelper_sem);
  __atomic_store_n(&usermodehelper_disabled, depth, __ATOMIC_RELEASE);
  up_write(&umhelper_sem);
  // Pairs with helper_lock: from here on a new request sees the state, so the count only falls.
  smp_mb();
  if (wait_for_running_helpers(RUNNING_HELPERS_TIMEOUT)) return 0;
  __usermodehelper_set_disable_depth(UMH_ENABLED);
  return -EAGAIN;
}

int usermodehelper_read_trylock() {
  DEFINE_WAIT(wait);
  int ret = 0;
  down_read(&umhelper_sem);
  for (;;) {
    prepare_to_wait(&usermodehelper_disabled_waitq, &wait, TASK_INTERRUPTIBLE);
    enum umh_disable_depth state = umh_state();
    if (state == UMH_ENABLED) break;
    if (state == UMH_DISABLED) ret = -EAGAIN;
    up_read(&umhelper_sem);
    if (ret) break;
    // Freezing: wait for the thaw, and freeze with the others when this task must.
    schedule();
    try_to_freeze();
    down_read(&umhelper_sem);
  }
  finish_wait(&usermodehelper_disabled_waitq, &wait);
  return ret;
}

long usermodehelper_read_lock_wait(long timeout) {
  DEFINE_WAIT(wait);
  if (timeout < 0) return -EINVAL;
  bool held = true;
  down_read(&umhelper_sem);
  for (;;) {
    prepare_to_wait(&usermodehelper_disabled_waitq, &wait, TASK_UNINTERRUPTIBLE);
    if (umh_state() == UMH_ENABLED) break;
    up_read(&umhelper_sem);
    timeout = schedule_timeout(timeout);
    if (!timeout) {
      held = false;
      break;
    }
    down_read(&umhelper_sem);
  }
  finish_wait(&usermodehelper_disabled_waitq, &wait);
  // 0 means "not held" to every caller, who would never release it: a zero budget gives the
  // lock back even when the helper is enabled.
  if (held && !timeout) up_read(&umhelper_sem);
  return timeout;
}

void usermodehelper_read_unlock() { up_read(&umhelper_sem); }

// ---- The capability masks under /proc/sys/kernel/usermodehelper ----

int proc_cap_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos) {
  // Both: the masks bound what a module loader started by the kernel may do.
  if (write && (!capable(CAP_SETPCAP) || !capable(CAP_SYS_MODULE))) return -EPERM;
  auto *cap = static_cast<kernel_cap_t *>(table->data);
  unsigned long cap_array[2];
  {
    spin_guard g(&umh_sysctl_lock);
    for (int i = 0; i < 2; i++) cap_array[i] = cap->cap[i];
  }
  struct ctl_table t = *table;
  t.data = cap_array;
  t.maxlen = sizeof(cap_array);
  int err = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
  if (err < 0) return err;
  // Only ever narrowing: a wider value cannot give back what was taken.
  if (write) {
    spin_guard g(&umh_sysctl_lock);
    for (int i = 0; i < 2; i++) cap->cap[i] &= (u32)cap_array[i];
  }
  return 0;
}

struct ctl_table usermodehelper_table[] = {
    {.procname = "bset", .data = &usermodehelper_bset, .maxlen = 2 * sizeof(unsigned long), .mode = 0600,
     .proc_handler = proc_cap_handler},
    {.procname = "inheritable", .data = &usermodehelper_inheritable, .maxlen = 2 * sizeof(unsigned long),
     .mode = 0600, .proc_handler = proc_cap_handler},
    {},
};
