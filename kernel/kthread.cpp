// Kernel threads. Code that needs a thread asks kthreadd (task 2) for one, so that every kernel
// thread starts from kthreadd's clean context whatever the requester's state. Each thread keeps a
// control record on its own stack, found through the task's vfork pointer, through which others
// ask it to stop or to park and read its data argument.
#include <vorex/kthread.h>

#include <vorex/atomic.h>
#include <vorex/bitops.h>
#include <vorex/bug.h>
#include <vorex/cpumask.h>
#include <vorex/errno.h>
#include <vorex/freezer.h>
#include <vorex/gfp.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/signal.h>
#include <vorex/slab.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <vorex/uaccess.h>
#include <asm/pgtable.h>

// Control-record flag bits.
enum {
  KTHREAD_IS_PER_CPU = 0,
  KTHREAD_SHOULD_STOP = 1,
  KTHREAD_SHOULD_PARK = 2,
  KTHREAD_IS_PARKED = 3,
};

struct kthread {
  u32 flags;
  unsigned int cpu;
  void *data;
  struct completion parked;
  struct completion exited;  // fired by mm_release on exit: the record is gone after that
};

// A request to kthreadd. `done` is the requester's completion, or null once the requester has
// given up or the request has been answered: whoever exchanges it to null owns the answer.
struct kthread_create_info {
  int (*threadfn)(void *data);
  void *data;
  int node;
  struct task_struct *result;
  struct completion *done;
  struct list_head list;
};

static DEFINE_SPINLOCK(kthread_create_lock);
static LIST_HEAD(kthread_create_list);
struct task_struct *kthreadd_task;

// The control record of a live kernel thread, or null.
static struct kthread *to_kthread(struct task_struct *k) {
  struct completion *exited = READ_ONCE(k->vfork_done);
  if (!exited) return nullptr;
  return container_of(exited, struct kthread, exited);
}

bool kthread_should_stop() {
  struct kthread *self = to_kthread(current);
  return self && test_bit(KTHREAD_SHOULD_STOP, &self->flags);
}

// The wait-queue sleeps ask this to end a wait early: only kernel threads can be stopped.
bool is_kthread_should_stop() { return (current->flags & TF_KTHREAD) && kthread_should_stop(); }

bool kthread_should_park() {
  struct kthread *self = to_kthread(current);
  return self && test_bit(KTHREAD_SHOULD_PARK, &self->flags);
}

bool kthread_freezable_should_stop(bool *was_frozen) {
  bool frozen = false;
  if (freezing(current)) frozen = __refrigerator(true);
  if (was_frozen) *was_frozen = frozen;
  return kthread_should_stop();
}

void *kthread_data(struct task_struct *k) { return to_kthread(k)->data; }

void *probe_kthread_data(struct task_struct *k) {
  struct completion *exited = READ_ONCE(k->vfork_done);
  if (!exited) return nullptr;
  struct kthread *kt = container_of(exited, struct kthread, exited);
  // The pointer may be stale or not a control record at all: a read that faults answers null.
  void *data = nullptr;
  if (probe_kernel_read(&data, &kt->data, sizeof(data))) return nullptr;
  return data;
}

int tsk_fork_get_node(struct task_struct *) { return -1; }

// ---- Parking ----

static void __kthread_parkme(struct kthread *self) {
  __set_current_state(TASK_PARKED);
  while (test_bit(KTHREAD_SHOULD_PARK, &self->flags)) {
    // The test-and-set makes the parked completion fire once per park.
    if (!test_and_set_bit(KTHREAD_IS_PARKED, &self->flags)) complete(&self->parked);
    schedule();
    __set_current_state(TASK_PARKED);
  }
  clear_bit(KTHREAD_IS_PARKED, &self->flags);
  __set_current_state(TASK_RUNNING);
}

void kthread_parkme() { __kthread_parkme(to_kthread(current)); }

// Waits until `p` sleeps in `state`, then sets its CPUs directly; a task that never becomes
// inactive keeps its mask (with a warning).
static void __kthread_bind_mask(struct task_struct *p, const struct cpumask *mask, long state) {
  if (!wait_task_inactive(p, state)) {
    WARN_ON(1);
    return;
  }
  unsigned long flags;
  raw_spin_lock_irqsave(&p->pi_lock, flags);
  do_set_cpus_allowed(p, mask);
  p->flags |= TF_NO_SETAFFINITY;
  raw_spin_unlock_irqrestore(&p->pi_lock, flags);
}

void kthread_bind_mask(struct task_struct *p, const struct cpumask *mask) {
  __kthread_bind_mask(p, mask, TASK_UNINTERRUPTIBLE);
}

void kthread_bind(struct task_struct *p, unsigned int cpu) {
  __kthread_bind_mask(p, cpumask_of(cpu), TASK_UNINTERRUPTIBLE);
}

static void __kthread_unpark(struct task_struct *k, struct kthread *kthread) {
  clear_bit(KTHREAD_SHOULD_PARK, &kthread->flags);
  if (test_and_clear_bit(KTHREAD_IS_PARKED, &kthread->flags)) {
    // A per-CPU thread may have lost its binding while its CPU was offline.
    if (test_bit(KTHREAD_IS_PER_CPU, &kthread->flags))
      __kthread_bind_mask(k, cpumask_of(kthread->cpu), TASK_PARKED);
    wake_up_state(k, TASK_PARKED);
  }
}

void kthread_unpark(struct task_struct *k) {
  struct kthread *kthread = to_kthread(k);
  if (kthread) __kthread_unpark(k, kthread);
}

int kthread_park(struct task_struct *k) {
  struct kthread *kthread = to_kthread(k);
  if (!kthread) return -ENOSYS;
  if (!test_bit(KTHREAD_IS_PARKED, &kthread->flags)) {
    set_bit(KTHREAD_SHOULD_PARK, &kthread->flags);
    if (k != current) {
      wake_up_process(k);
      wait_for_completion(&kthread->parked);
    }
  }
  return 0;
}

// ---- Stopping ----

int kthread_stop(struct task_struct *k) {
  get_task_struct(k);
  struct kthread *kthread = to_kthread(k);
  if (kthread) {
    set_bit(KTHREAD_SHOULD_STOP, &kthread->flags);
    __kthread_unpark(k, kthread);
    wake_up_process(k);
    wait_for_completion(&kthread->exited);
  }
  int ret = k->exit_code;
  put_task_struct(k);
  return ret;
}

// ---- Creation ----

// The body of every kernel thread: answers the request, sleeps until woken, then runs the
// function unless it was stopped first.
static int kthread(void *arg) {
  struct kthread_create_info *create = (struct kthread_create_info *)arg;
  int (*threadfn)(void *) = create->threadfn;
  void *data = create->data;

  struct kthread self;
  self.flags = 0;
  self.cpu = 0;
  self.data = data;
  init_completion(&self.exited);
  init_completion(&self.parked);
  current->vfork_done = &self.exited;

  struct completion *done = xchg(&create->done, (struct completion *)nullptr);
  if (!done) {
    // The requester was killed and left the request to us.
    kfree(create);
    do_exit(-EINTR);
  }
  __set_current_state(TASK_UNINTERRUPTIBLE);
  create->result = current;
  complete(done);  // the request is the requester's from here
  schedule();

  int ret = -EINTR;
  if (!test_bit(KTHREAD_SHOULD_STOP, &self.flags)) {
    __kthread_parkme(&self);
    ret = threadfn(data);
  }
  do_exit(ret);
}

static void create_kthread(struct kthread_create_info *create) {
  // Children share kthreadd's fs and file table and signal it with SIGCHLD at exit.
  int pid = kernel_thread(kthread, create, CL_SHARE_FS | CL_SHARE_FILES | SIGCHLD);
  if (pid < 0) {
    struct completion *done = xchg(&create->done, (struct completion *)nullptr);
    if (!done) {
      kfree(create);
      return;
    }
    create->result = (struct task_struct *)ERR_PTR(pid);
    complete(done);
  }
}

static struct task_struct *__kthread_create_on_node(int (*threadfn)(void *), void *data, int node,
                                                    const char *namefmt, va_list args) {
  DECLARE_COMPLETION(done);
  struct kthread_create_info *create =
      (struct kthread_create_info *)kmalloc(sizeof(*create), GFP_KERNEL);
  if (!create) return (struct task_struct *)ERR_PTR(-ENOMEM);
  create->threadfn = threadfn;
  create->data = data;
  create->node = node;
  create->result = nullptr;
  create->done = &done;

  spin_lock(&kthread_create_lock);
  list_add_tail(&create->list, &kthread_create_list);
  spin_unlock(&kthread_create_lock);
  wake_up_process(kthreadd_task);

  if (wait_for_completion_killable(&done)) {
    // Killed while waiting. If the pointer is still ours, kthreadd or the new thread frees the
    // request; if it is already null, the answer is being given: wait for it.
    if (xchg(&create->done, (struct completion *)nullptr)) return (struct task_struct *)ERR_PTR(-EINTR);
    wait_for_completion(&done);
  }

  struct task_struct *task = create->result;
  if (!IS_ERR(task)) {
    static const struct sched_param param = {0};
    char name[TASK_COMM_LEN];
    vsnprintf(name, sizeof(name), namefmt, args);
    task_lock(task);
    memcpy(task->comm, name, sizeof(name));
    task_unlock(task);
    // kthreadd may have been given another policy or CPU mask: the new thread gets neither.
    sched_setscheduler_nocheck(task, SCHED_NORMAL, &param);
    struct cpumask all = CPU_MASK_ALL;
    set_cpus_allowed_ptr(task, &all);
  }
  kfree(create);
  return task;
}

struct task_struct *kthread_create_on_node(int (*threadfn)(void *), void *data, int node, const char *namefmt,
                                           ...) {
  va_list args;
  va_start(args, namefmt);
  struct task_struct *task = __kthread_create_on_node(threadfn, data, node, namefmt, args);
  va_end(args);
  return task;
}

struct task_struct *kthread_create_on_cpu(int (*threadfn)(void *), void *data, unsigned int cpu,
                                          const char *namefmt) {
  struct task_struct *p = kthread_create_on_node(threadfn, data, 0, namefmt, cpu);
  if (IS_ERR(p)) return p;
  struct kthread *kthread = to_kthread(p);
  set_bit(KTHREAD_IS_PER_CPU, &kthread->flags);
  kthread->cpu = cpu;
  // Takes the thread out of its first sleep into the parked state; the CPU binding happens at
  // the first unpark.
  kthread_park(p);
  return p;
}

int kthreadd(void *) {
  struct task_struct *tsk = current;
  memcpy(tsk->comm, "kthreadd", sizeof("kthreadd"));
  ignore_signals(tsk);
  struct cpumask all = CPU_MASK_ALL;
  set_cpus_allowed_ptr(tsk, &all);
  // One memory node only: every node is already allowed.
  current->flags |= TF_NO_FREEZE;

  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (list_empty(&kthread_create_list)) schedule();
    __set_current_state(TASK_RUNNING);

    spin_lock(&kthread_create_lock);
    while (!list_empty(&kthread_create_list)) {
      struct kthread_create_info *create =
          list_entry(kthread_create_list.next, struct kthread_create_info, list);
      list_del_init(&create->list);
      spin_unlock(&kthread_create_lock);
      create_kthread(create);
      spin_lock(&kthread_create_lock);
    }
    spin_unlock(&kthread_create_lock);
  }
}

// ---- Workers ----

// Nothing else can reach the worker yet; its guarded fields are still set under its lock, which
// costs nothing here.
void __init_kthread_worker(struct kthread_worker *worker, const char *, struct lock_class_key *) {
  spin_lock_init(&worker->lock);
  worker->task = nullptr;
  spin_guard_irqsave g(&worker->lock);
  INIT_LIST_HEAD(&worker->work_list);
  worker->current_work = nullptr;
}

int kthread_worker_fn(void *worker_ptr) {
  struct kthread_worker *worker = (struct kthread_worker *)worker_ptr;
  WARN_ON(worker->task);
  worker->task = current;

  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);  // pairs with kthread_stop's wake-up
    if (kthread_should_stop()) {
      __set_current_state(TASK_RUNNING);
      spin_lock_irq(&worker->lock);
      worker->task = nullptr;
      spin_unlock_irq(&worker->lock);
      return 0;
    }

    struct kthread_work *work = nullptr;
    spin_lock_irq(&worker->lock);
    if (!list_empty(&worker->work_list)) {
      work = list_first_entry(&worker->work_list, struct kthread_work, node);
      list_del_init(&work->node);
    }
    worker->current_work = work;
    spin_unlock_irq(&worker->lock);

    if (work) {
      __set_current_state(TASK_RUNNING);
      work->func(work);
    } else if (!freezing(current)) {
      schedule();
    }
    try_to_freeze();
  }
}

// Puts the work before `pos` and wakes the thread if idle.
static void insert_kthread_work(struct kthread_worker *worker, struct kthread_work *work, struct list_head *pos)
    VX_REQUIRES(worker->lock) {
  list_add_tail(&work->node, pos);
  work->worker = worker;
  if (!worker->current_work && worker->task) wake_up_process(worker->task);
}

bool queue_kthread_work(struct kthread_worker *worker, struct kthread_work *work) {
  bool ret = false;
  unsigned long flags;
  spin_lock_irqsave(&worker->lock, flags);
  if (list_empty(&work->node)) {
    insert_kthread_work(worker, work, &worker->work_list);
    ret = true;
  }
  spin_unlock_irqrestore(&worker->lock, flags);
  return ret;
}

struct kthread_flush_work {
  struct kthread_work work;
  struct completion done;
};

static void kthread_flush_work_fn(struct kthread_work *work) {
  struct kthread_flush_work *fwork = container_of(work, struct kthread_flush_work, work);
  complete(&fwork->done);
}

void flush_kthread_work(struct kthread_work *work) {
  struct kthread_flush_work fwork;
  init_kthread_work(&fwork.work, kthread_flush_work_fn);
  init_completion(&fwork.done);

  for (;;) {
    struct kthread_worker *worker = READ_ONCE(work->worker);
    if (!worker) return;
    spin_lock_irq(&worker->lock);
    if (work->worker != worker) {
      // Requeued on another worker meanwhile.
      spin_unlock_irq(&worker->lock);
      continue;
    }
    bool noop = false;
    if (!list_empty(&work->node)) insert_kthread_work(worker, &fwork.work, work->node.next);
    else if (worker->current_work == work) insert_kthread_work(worker, &fwork.work, worker->work_list.next);
    else noop = true;
    spin_unlock_irq(&worker->lock);
    if (!noop) wait_for_completion(&fwork.done);
    return;
  }
}

void flush_kthread_worker(struct kthread_worker *worker) {
  struct kthread_flush_work fwork;
  init_kthread_work(&fwork.work, kthread_flush_work_fn);
  init_completion(&fwork.done);
  queue_kthread_work(worker, &fwork.work);
  wait_for_completion(&fwork.done);
}
