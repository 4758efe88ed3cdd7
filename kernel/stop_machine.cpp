// CPU stoppers and stop_machine.
//
// Each CPU has a "migration/%u" thread in the stop class; a work queued on it preempts
// everything on that CPU and runs with the preemption count raised, so it must not sleep. While
// a CPU is offline its stopper is disabled and a queued work is refused at once (its done record
// counted down), so no waiter hangs on a CPU that will not run it.
#include <vorex/atomic.h>
#include <vorex/bug.h>
#include <vorex/completion.h>
#include <vorex/cpu.h>
#include <vorex/cpumask.h>
#include <vorex/errno.h>
#include <vorex/init.h>
#include <vorex/irqflags.h>
#include <vorex/kthread.h>
#include <vorex/lglock.h>
#include <vorex/mutex.h>
#include <vorex/percpu.h>
#include <vorex/preempt.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/smp.h>
#include <vorex/smpboot.h>
#include <vorex/spinlock.h>
#include <vorex/stop_machine.h>

struct cpu_stop_done {
  atomic_t nr_todo;  // works still to run or be refused
  int ret;           // the last non-zero result of a function
  struct completion completion;
};

struct cpu_stopper {
  struct task_struct *thread;
  spinlock_t lock;
  u8 enabled VX_GUARDED_BY(lock);  // works may be queued
  struct list_head works VX_GUARDED_BY(lock);
  struct cpu_stop_work stop_work;  // the work of stop_cpus and stop_machine
};

static DEFINE_PER_CPU(struct cpu_stopper, cpu_stopper);
static bool stop_machine_initialized;

// One user of the per-CPU stop works at a time.
static DEFINE_MUTEX(stop_cpus_mutex);
// Queues of multi-CPU requests go in under it, so two requests reach every CPU in one order.
DEFINE_STATIC_LGLOCK(stop_cpus_lock);

static inline void cpu_relax() { __asm__ __volatile__("" ::: "memory"); }

static void cpu_stop_init_done(struct cpu_stop_done *done, unsigned int nr_todo) {
  atomic_set(&done->nr_todo, (int)nr_todo);
  done->ret = 0;
  init_completion(&done->completion);
}

static void cpu_stop_signal_done(struct cpu_stop_done *done) {
  if (atomic_dec_and_test(&done->nr_todo)) complete(&done->completion);
}

static void __cpu_stop_queue_work(struct cpu_stopper *stopper, struct cpu_stop_work *work) VX_REQUIRES(stopper->lock) {
  list_add_tail(&work->list, &stopper->works);
  wake_up_process(stopper->thread);
}

// Queues `work` on `cpu`'s stopper; false (and the done record counted down) when disabled.
static bool cpu_stop_queue_work(unsigned int cpu, struct cpu_stop_work *work) {
  struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
  unsigned long flags;
  spin_lock_irqsave(&stopper->lock, flags);
  bool enabled = stopper->enabled;
  if (enabled) __cpu_stop_queue_work(stopper, work);
  else if (work->done) cpu_stop_signal_done(work->done);
  spin_unlock_irqrestore(&stopper->lock, flags);
  return enabled;
}

// ---- Multi-CPU stop ----

enum multi_stop_state {
  MULTI_STOP_NONE,
  MULTI_STOP_PREPARE,
  MULTI_STOP_DISABLE_IRQ,
  MULTI_STOP_RUN,
  MULTI_STOP_EXIT,
};

struct multi_stop_data {
  cpu_stop_fn_t fn;
  void *data;
  unsigned int num_threads;
  const struct cpumask *active_cpus;  // null: the first online CPU only
  int state;
  atomic_t thread_ack;
};

static void set_state(struct multi_stop_data *msdata, int newstate) {
  // The count is reset before the state changes: every CPU must see one state before the next.
  atomic_set(&msdata->thread_ack, (int)msdata->num_threads);
  __atomic_thread_fence(__ATOMIC_RELEASE);
  __atomic_store_n(&msdata->state, newstate, __ATOMIC_RELEASE);
}

static void ack_state(struct multi_stop_data *msdata) {
  if (atomic_dec_and_test(&msdata->thread_ack)) set_state(msdata, msdata->state + 1);
}

static int multi_cpu_stop(void *data) {
  auto *msdata = static_cast<struct multi_stop_data *>(data);
  int curstate = MULTI_STOP_NONE;
  int err = 0;
  // The interrupt state to go back to (only the save is wanted here).
  unsigned long flags;
  local_irq_save(flags);
  local_irq_restore(flags);
  int self = smp_processor_id();
  bool is_active = msdata->active_cpus ? cpumask_test_cpu(self, msdata->active_cpus)
                                       : (unsigned int)self == cpumask_first(cpu_online_mask);
  do {
    cpu_relax();
    int state = __atomic_load_n(&msdata->state, __ATOMIC_ACQUIRE);
    if (state != curstate) {
      curstate = state;
      switch (curstate) {
        case MULTI_STOP_DISABLE_IRQ:
          local_irq_disable();
          break;
        case MULTI_STOP_RUN:
          if (is_active) err = msdata->fn(msdata->data);
          break;
        default:
          break;
      }
      ack_state(msdata);
    }
  } while (curstate != MULTI_STOP_EXIT);
  local_irq_restore(flags);
  return err;
}

// ---- Requests ----

int stop_one_cpu(unsigned int cpu, cpu_stop_fn_t fn, void *arg) {
  struct cpu_stop_done done;
  struct cpu_stop_work work = {{}, fn, arg, &done};
  INIT_LIST_HEAD(&work.list);
  cpu_stop_init_done(&done, 1);
  if (!cpu_stop_queue_work(cpu, &work)) return -ENOENT;
  wait_for_completion(&done.completion);
  return done.ret;
}

bool stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void *arg, struct cpu_stop_work *work_buf) {
  work_buf->fn = fn;
  work_buf->arg = arg;
  work_buf->done = nullptr;
  INIT_LIST_HEAD(&work_buf->list);
  return cpu_stop_queue_work(cpu, work_buf);
}

static int cpu_stop_queue_two_works(int cpu1, struct cpu_stop_work *work1, int cpu2, struct cpu_stop_work *work2) {
  struct cpu_stopper *stopper1 = &per_cpu(cpu_stopper, cpu1);
  struct cpu_stopper *stopper2 = &per_cpu(cpu_stopper, cpu2);
  int err = 0;
  lg_double_lock(&stop_cpus_lock, cpu1, cpu2);
  spin_lock_irq(&stopper1->lock);
  spin_lock(&stopper2->lock);
  if (!stopper1->enabled || !stopper2->enabled) {
    err = -ENOENT;
  } else {
    __cpu_stop_queue_work(stopper1, work1);
    __cpu_stop_queue_work(stopper2, work2);
  }
  spin_unlock(&stopper2->lock);
  spin_unlock_irq(&stopper1->lock);
  lg_double_unlock(&stop_cpus_lock, cpu1, cpu2);
  return err;
}

int stop_two_cpus(unsigned int cpu1, unsigned int cpu2, cpu_stop_fn_t fn, void *arg) {
  struct cpu_stop_done done;
  struct multi_stop_data msdata = {fn, arg, 2, cpumask_of(cpu1), MULTI_STOP_NONE, ATOMIC_INIT(0)};
  struct cpu_stop_work work1 = {{}, multi_cpu_stop, &msdata, &done};
  struct cpu_stop_work work2 = {{}, multi_cpu_stop, &msdata, &done};
  INIT_LIST_HEAD(&work1.list);
  INIT_LIST_HEAD(&work2.list);
  cpu_stop_init_done(&done, 2);
  set_state(&msdata, MULTI_STOP_PREPARE);
  if (cpu1 > cpu2) {
    unsigned int t = cpu1;
    cpu1 = cpu2;
    cpu2 = t;
  }
  if (cpu_stop_queue_two_works((int)cpu1, &work1, (int)cpu2, &work2)) return -ENOENT;
  wait_for_completion(&done.completion);
  return done.ret;
}

static bool queue_stop_cpus_work(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg,
                                 struct cpu_stop_done *done) {
  bool queued = false;
  int cpu;
  lg_global_lock(&stop_cpus_lock);
  for_each_cpu(cpu, cpumask) {
    struct cpu_stop_work *work = &per_cpu(cpu_stopper, cpu).stop_work;
    work->fn = fn;
    work->arg = arg;
    work->done = done;
    if (cpu_stop_queue_work((unsigned int)cpu, work)) queued = true;
  }
  lg_global_unlock(&stop_cpus_lock);
  return queued;
}

static int __stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg) {
  struct cpu_stop_done done;
  cpu_stop_init_done(&done, cpumask_weight(cpumask));
  if (!queue_stop_cpus_work(cpumask, fn, arg, &done)) return -ENOENT;
  wait_for_completion(&done.completion);
  return done.ret;
}

int stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg) {
  mutex_lock(&stop_cpus_mutex);
  int ret = __stop_cpus(cpumask, fn, arg);
  mutex_unlock(&stop_cpus_mutex);
  return ret;
}

int try_stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg) {
  if (!mutex_trylock(&stop_cpus_mutex)) return -EAGAIN;
  int ret = __stop_cpus(cpumask, fn, arg);
  mutex_unlock(&stop_cpus_mutex);
  return ret;
}

// ---- The stopper threads ----

static int cpu_stop_should_run(unsigned int cpu) {
  struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
  unsigned long flags;
  spin_lock_irqsave(&stopper->lock, flags);
  int run = !list_empty(&stopper->works);
  spin_unlock_irqrestore(&stopper->lock, flags);
  return run;
}

static void cpu_stopper_thread(unsigned int cpu) {
  struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
  for (;;) {
    struct cpu_stop_work *work = nullptr;
    spin_lock_irq(&stopper->lock);
    if (!list_empty(&stopper->works)) {
      work = list_first_entry(&stopper->works, struct cpu_stop_work, list);
      list_del_init(&work->list);
    }
    spin_unlock_irq(&stopper->lock);
    if (!work) return;

    cpu_stop_fn_t fn = work->fn;
    void *arg = work->arg;
    struct cpu_stop_done *done = work->done;
    // The function runs as if atomic: it must not sleep.
    preempt_count_add(1);
    int ret = fn(arg);
    if (done) {
      if (ret) done->ret = ret;
      cpu_stop_signal_done(done);
    }
    preempt_count_sub(1);
    WARN_ONCE(preempt_count(), "cpu_stop: %pf(%p) leaked preempt count\n", fn, arg);
  }
}

void stop_machine_park(int cpu) {
  struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
  // Works queued from now on are refused; the thread parks once the queued ones have run.
  {
    unsigned long flags;
    spin_lock_irqsave(&stopper->lock, flags);
    stopper->enabled = false;
    spin_unlock_irqrestore(&stopper->lock, flags);
  }
  kthread_park(stopper->thread);
}

void stop_machine_unpark(int cpu) {
  struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
  {
    unsigned long flags;
    spin_lock_irqsave(&stopper->lock, flags);
    stopper->enabled = true;
    spin_unlock_irqrestore(&stopper->lock, flags);
  }
  kthread_unpark(stopper->thread);
}

static void cpu_stop_create(unsigned int cpu) { sched_set_stop_task((int)cpu, per_cpu(cpu_stopper, cpu).thread); }

static void cpu_stop_park(unsigned int cpu) {
  struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
  WARN_ON(!list_empty(&stopper->works));
}

static struct smp_hotplug_thread cpu_stop_threads = {
    &cpu_stopper.thread,  // the per-CPU slot: per_cpu_ptr of it reaches each CPU's copy
    {},
    cpu_stop_should_run,
    cpu_stopper_thread,
    cpu_stop_create,
    nullptr,
    nullptr,
    cpu_stop_park,
    nullptr,
    {},
    true,
    "migration/%u",
};

static int __init cpu_stop_init() {
  int cpu;
  for_each_possible_cpu(cpu) {
    struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
    spin_lock_init(&stopper->lock);
    INIT_LIST_HEAD(&stopper->works);
    INIT_LIST_HEAD(&stopper->stop_work.list);
  }
  BUG_ON(smpboot_register_percpu_thread(&cpu_stop_threads));
  stop_machine_unpark(smp_processor_id());
  stop_machine_initialized = true;
  return 0;
}
early_initcall(cpu_stop_init);

// ---- stop_machine ----

static int __stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus) {
  struct multi_stop_data msdata = {fn, data, num_online_cpus(), cpus, MULTI_STOP_NONE, ATOMIC_INIT(0)};
  if (!stop_machine_initialized) {
    // Early boot: this is the only CPU, so interrupts off is all the stopping there is.
    WARN_ON_ONCE(msdata.num_threads != 1);
    unsigned long flags;
    local_irq_save(flags);
    int ret = fn(data);
    local_irq_restore(flags);
    return ret;
  }
  set_state(&msdata, MULTI_STOP_PREPARE);
  return stop_cpus(cpu_online_mask, multi_cpu_stop, &msdata);
}

int stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus) {
  get_online_cpus();
  int ret = __stop_machine(fn, data, cpus);
  put_online_cpus();
  return ret;
}

int stop_machine_from_inactive_cpu(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus) {
  BUG_ON(cpu_active((unsigned int)smp_processor_id()));
  struct multi_stop_data msdata = {fn, data, num_active_cpus() + 1, cpus, MULTI_STOP_NONE, ATOMIC_INIT(0)};
  struct cpu_stop_done done;
  // No sleeping here: the CPU is not fully up.
  while (!mutex_trylock(&stop_cpus_mutex)) cpu_relax();
  set_state(&msdata, MULTI_STOP_PREPARE);
  cpu_stop_init_done(&done, num_active_cpus());
  queue_stop_cpus_work(cpu_active_mask, multi_cpu_stop, &msdata, &done);
  int ret = multi_cpu_stop(&msdata);
  while (!completion_done(&done.completion)) cpu_relax();
  mutex_unlock(&stop_cpus_mutex);
  return ret ?: done.ret;
}
