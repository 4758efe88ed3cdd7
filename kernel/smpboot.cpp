// Per-CPU threads that follow CPU hotplug ("cpuhp/%u", "migration/%u", "ksoftirqd/%u"): one
// thread per CPU, created parked, unparked while its CPU is up, and one loop that calls the
// owner's hooks. Also the idle-task store used to start a CPU and the death handshake word.
#include <vorex/bug.h>
#include <vorex/cpu.h>
#include <vorex/cpumask.h>
#include <asm/delay.h>
#include <vorex/jiffies.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/kthread.h>
#include <vorex/list.h>
#include <vorex/mutex.h>
#include <vorex/percpu.h>
#include <vorex/sched.h>
#include <vorex/slab.h>
#include <vorex/smp.h>
#include <vorex/smpboot.h>
#include <vorex/timer.h>

// ---- Idle tasks ----

DECLARE_PER_CPU(struct task_struct *, idle_threads);

// The CPU's idle task, made ready to run the CPU's start-up again.
struct task_struct *idle_thread_get(unsigned int cpu) {
  struct task_struct *tsk = per_cpu(idle_threads, cpu);
  if (!tsk) return static_cast<struct task_struct *>(ERR_PTR(-ENOMEM));
  init_idle(tsk, (int)cpu);
  return tsk;
}

// ---- Per-CPU hotplug threads ----

static LIST_HEAD(hotplug_threads);
static DEFINE_MUTEX(smpboot_threads_lock);

enum { HP_THREAD_NONE = 0, HP_THREAD_ACTIVE, HP_THREAD_PARKED };

struct smpboot_thread_data {
  unsigned int cpu;
  unsigned int status;
  struct smp_hotplug_thread *ht;
};

static int smpboot_thread_fn(void *data) {
  auto *td = static_cast<struct smpboot_thread_data *>(data);
  struct smp_hotplug_thread *ht = td->ht;
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    preempt_disable();
    if (kthread_should_stop()) {
      __set_current_state(TASK_RUNNING);
      preempt_enable();
      if (ht->cleanup && td->status != HP_THREAD_NONE) ht->cleanup(td->cpu, cpu_online(td->cpu));
      kfree(td);
      return 0;
    }
    if (kthread_should_park()) {
      __set_current_state(TASK_RUNNING);
      preempt_enable();
      if (ht->park && td->status == HP_THREAD_ACTIVE) {
        BUG_ON(td->cpu != (unsigned int)smp_processor_id());
        ht->park(td->cpu);
        td->status = HP_THREAD_PARKED;
      }
      kthread_parkme();
      continue;
    }
    BUG_ON(td->cpu != (unsigned int)smp_processor_id());
    switch (td->status) {
      case HP_THREAD_NONE:
        __set_current_state(TASK_RUNNING);
        preempt_enable();
        if (ht->setup) ht->setup(td->cpu);
        td->status = HP_THREAD_ACTIVE;
        continue;
      case HP_THREAD_PARKED:
        __set_current_state(TASK_RUNNING);
        preempt_enable();
        if (ht->unpark) ht->unpark(td->cpu);
        td->status = HP_THREAD_ACTIVE;
        continue;
    }
    // The state is already "sleeping": a wake-up after the test makes schedule() return at once.
    if (!ht->thread_should_run(td->cpu)) {
      preempt_enable();
      schedule();
    } else {
      __set_current_state(TASK_RUNNING);
      preempt_enable();
      ht->thread_fn(td->cpu);
    }
  }
}

static int __smpboot_create_thread(struct smp_hotplug_thread *ht, unsigned int cpu) {
  if (*per_cpu_ptr(ht->store, cpu)) return 0;
  auto *td = static_cast<struct smpboot_thread_data *>(kzalloc(sizeof(struct smpboot_thread_data), GFP_KERNEL));
  if (!td) return -ENOMEM;
  td->cpu = cpu;
  td->ht = ht;
  struct task_struct *tsk = kthread_create_on_cpu(smpboot_thread_fn, td, cpu, ht->thread_comm);
  if (IS_ERR(tsk)) {
    kfree(td);
    return (int)PTR_ERR(tsk);
  }
  get_task_struct(tsk);
  *per_cpu_ptr(ht->store, cpu) = tsk;
  if (ht->create) {
    // The hook may act on the thread (make it the stop task, say): only once it sleeps parked.
    if (!wait_task_inactive(tsk, TASK_PARKED)) WARN_ON(1);
    else ht->create(cpu);
  }
  return 0;
}

int smpboot_create_threads(unsigned int cpu) {
  mutex_guard guard(&smpboot_threads_lock);
  struct smp_hotplug_thread *ht;
  list_for_each_entry(ht, &hotplug_threads, list) {
    int ret = __smpboot_create_thread(ht, cpu);
    if (ret) return ret;
  }
  return 0;
}

static void smpboot_unpark_thread(struct smp_hotplug_thread *ht, unsigned int cpu) {
  struct task_struct *tsk = *per_cpu_ptr(ht->store, cpu);
  if (!ht->selfparking) kthread_unpark(tsk);
}

int smpboot_unpark_threads(unsigned int cpu) {
  mutex_guard guard(&smpboot_threads_lock);
  struct smp_hotplug_thread *ht;
  list_for_each_entry(ht, &hotplug_threads, list) {
    if (cpumask_test_cpu((int)cpu, &ht->cpumask)) smpboot_unpark_thread(ht, cpu);
  }
  return 0;
}

static void smpboot_park_thread(struct smp_hotplug_thread *ht, unsigned int cpu) {
  struct task_struct *tsk = *per_cpu_ptr(ht->store, cpu);
  if (tsk && !ht->selfparking) kthread_park(tsk);
}

int smpboot_park_threads(unsigned int cpu) {
  mutex_guard guard(&smpboot_threads_lock);
  // Oldest registration first: the list holds the newest at its head.
  struct smp_hotplug_thread *ht;
  list_for_each_entry_reverse(ht, &hotplug_threads, list) smpboot_park_thread(ht, cpu);
  return 0;
}

static void smpboot_destroy_threads(struct smp_hotplug_thread *ht) {
  int cpu;
  for_each_possible_cpu(cpu) {
    struct task_struct *tsk = *per_cpu_ptr(ht->store, cpu);
    if (tsk) {
      kthread_stop(tsk);
      put_task_struct(tsk);
      *per_cpu_ptr(ht->store, cpu) = nullptr;
    }
  }
}

int smpboot_register_percpu_thread_cpumask(struct smp_hotplug_thread *ht, const struct cpumask *cpumask) {
  cpumask_copy(&ht->cpumask, cpumask);
  get_online_cpus();
  int ret = 0;
  {
    mutex_guard guard(&smpboot_threads_lock);
    int cpu;
    for_each_online_cpu(cpu) {
      ret = __smpboot_create_thread(ht, (unsigned int)cpu);
      if (ret) {
        smpboot_destroy_threads(ht);
        break;
      }
      if (cpumask_test_cpu(cpu, cpumask)) smpboot_unpark_thread(ht, (unsigned int)cpu);
    }
    if (!ret) list_add(&ht->list, &hotplug_threads);
  }
  put_online_cpus();
  return ret;
}

int smpboot_register_percpu_thread(struct smp_hotplug_thread *ht) {
  return smpboot_register_percpu_thread_cpumask(ht, cpu_possible_mask);
}

void smpboot_unregister_percpu_thread(struct smp_hotplug_thread *ht) {
  get_online_cpus();
  {
    mutex_guard guard(&smpboot_threads_lock);
    list_del(&ht->list);
    smpboot_destroy_threads(ht);
  }
  put_online_cpus();
}

int smpboot_update_cpumask_percpu_thread(struct smp_hotplug_thread *ht, const struct cpumask *new_mask) {
  get_online_cpus();
  {
    mutex_guard guard(&smpboot_threads_lock);
    if (!ht->selfparking) {
      int cpu;
      for_each_online_cpu(cpu) {
        bool was = cpumask_test_cpu(cpu, &ht->cpumask), now = cpumask_test_cpu(cpu, new_mask);
        if (was && !now) kthread_park(*per_cpu_ptr(ht->store, cpu));
        else if (!was && now) kthread_unpark(*per_cpu_ptr(ht->store, cpu));
      }
    }
    cpumask_copy(&ht->cpumask, new_mask);
  }
  put_online_cpus();
  return 0;
}

// ---- Death handshake ----
//
// The word reuses the CPU notifier numbers: online, up-prepare, dead, post-dead; and two of its
// own: broken (the waiter gave up) and dead after the waiter gave up.
enum { CPU_STATE_ONLINE = 2, CPU_STATE_UP_PREPARE = 3, CPU_STATE_DEAD = 7, CPU_STATE_POST_DEAD = 9,
       CPU_STATE_BROKEN = 11, CPU_STATE_DEAD_FROZEN = 23 };

// Every CPU starts as one that died properly or never ran.
static DEFINE_PER_CPU(int, cpu_hotplug_state) = CPU_STATE_POST_DEAD;

int cpu_report_state(int cpu) { return __atomic_load_n(&per_cpu(cpu_hotplug_state, cpu), __ATOMIC_SEQ_CST); }

int cpu_check_up_prepare(int cpu) {
  switch (cpu_report_state(cpu)) {
    case CPU_STATE_POST_DEAD:
      __atomic_store_n(&per_cpu(cpu_hotplug_state, cpu), CPU_STATE_UP_PREPARE, __ATOMIC_SEQ_CST);
      return 0;
    case CPU_STATE_DEAD_FROZEN:
      return -EBUSY;  // it died late, but it did die: the caller may go on
    case CPU_STATE_BROKEN:
      return -EAGAIN;  // it may still be on its way out
    default:
      return -EIO;
  }
}

void cpu_set_state_online(int cpu) {
  __atomic_exchange_n(&per_cpu(cpu_hotplug_state, cpu), CPU_STATE_ONLINE, __ATOMIC_SEQ_CST);
}

bool cpu_wait_death(unsigned int cpu, int seconds) {
  long jf_left = (long)seconds * HZ;
  long sleep_jf = 1;
  int *word = &per_cpu(cpu_hotplug_state, cpu);
  if (cpu_report_state((int)cpu) != CPU_STATE_DEAD) {
    udelay(5);
    while (cpu_report_state((int)cpu) != CPU_STATE_DEAD) {
      // The last sleep ends with the time given, not past it.
      if (sleep_jf > jf_left) sleep_jf = jf_left;
      schedule_timeout_uninterruptible(sleep_jf);
      jf_left -= sleep_jf;
      if (jf_left <= 0) break;
      sleep_jf = (sleep_jf * 11 + 9) / 10;
    }
  }
  int oldstate = cpu_report_state((int)cpu);
  for (;;) {
    if (oldstate == CPU_STATE_DEAD) {
      __atomic_thread_fence(__ATOMIC_SEQ_CST);
      __atomic_store_n(word, CPU_STATE_POST_DEAD, __ATOMIC_SEQ_CST);
      return true;
    }
    if (__atomic_compare_exchange_n(word, &oldstate, CPU_STATE_BROKEN, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
      return false;
  }
}

bool cpu_report_death() {
  int *word = this_cpu_ptr(&cpu_hotplug_state);
  int oldstate = __atomic_load_n(word, __ATOMIC_SEQ_CST);
  int newstate;
  do {
    newstate = oldstate != CPU_STATE_BROKEN ? CPU_STATE_DEAD : CPU_STATE_DEAD_FROZEN;
  } while (!__atomic_compare_exchange_n(word, &oldstate, newstate, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
  return newstate == CPU_STATE_DEAD;
}
