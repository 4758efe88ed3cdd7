// Worker pools: the kworker threads, concurrency management through the scheduler's hooks,
// the manager that creates workers, idle reaping, mayday and rescuers, and the CPU hot-plug
// steps of the per-CPU pools.
#include <vorex/bug.h>
#include <vorex/cpu.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/jiffies.h>
#include <vorex/kernel.h>
#include <vorex/kthread.h>
#include <vorex/lock_assert.h>
#include <vorex/preempt.h>
#include <vorex/printk.h>
#include <vorex/rcupdate.h>
#include <vorex/sched.h>
#include <vorex/slab.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>

#include <vorex/fault_point.h>

#include "workqueue_internal.h"

struct worker_pool cpu_worker_pools[NR_CPUS][NR_STD_WORKER_POOLS];

static unsigned int busy_hash_bucket(struct work_struct *work) {
  return ((u32)(unsigned long)work * 0x61C88647u) >> (32 - BUSY_WORKER_HASH_ORDER);
}

// The current task's worker record, or null when it is not a workqueue worker or rescuer.
struct worker *current_wq_worker() {
  if (!(current->flags & TF_WQ_WORKER)) return nullptr;
  return (struct worker *)kthread_data(current);
}

// ---- pool state ----

static bool __need_more_worker(struct worker_pool *pool) { return !atomic_read(&pool->nr_running); }
bool need_more_worker(struct worker_pool *pool) { return !list_empty(&pool->worklist) && __need_more_worker(pool); }
static bool may_start_working(struct worker_pool *pool) VX_REQUIRES(pool->lock) { return pool->nr_idle; }
static bool keep_working(struct worker_pool *pool) VX_REQUIRES(pool->lock) {
  return !list_empty(&pool->worklist) && atomic_read(&pool->nr_running) <= 1;
}
static bool need_to_create_worker(struct worker_pool *pool) VX_REQUIRES(pool->lock) {
  return need_more_worker(pool) && !may_start_working(pool);
}
// The manager's look between attempts, with the pool unlocked: a stale answer costs one more
// attempt or one more sleep, and the answer is taken again under the lock before it gives up.
static bool need_to_create_worker_hint(struct worker_pool *pool) VX_NO_THREAD_SAFETY_ANALYSIS {
  return need_to_create_worker(pool);
}
// Idle workers (an active manager counts as one) above two, and at least a quarter of the busy.
static bool too_many_workers(struct worker_pool *pool) VX_REQUIRES(pool->lock) {
  bool managing = mutex_is_locked(&pool->manager_arb);
  int nr_idle = pool->nr_idle + managing;
  int nr_busy = pool->nr_workers - nr_idle;
  return nr_idle > 2 && (nr_idle - 2) * 4 >= nr_busy;
}

static struct worker *first_idle_worker(struct worker_pool *pool) VX_REQUIRES(pool->lock) {
  if (unlikely(list_empty(&pool->idle_list))) return nullptr;
  return list_first_entry(&pool->idle_list, struct worker, entry);
}

void wake_up_worker(struct worker_pool *pool) {
  struct worker *worker = first_idle_worker(pool);
  if (likely(worker)) wake_up_process(worker->task);
}

int wq_nr_running_workers(struct worker_pool *pool) { return atomic_read(&pool->nr_running); }

static void worker_set_flags(struct worker *worker, unsigned int flags) {
  struct worker_pool *pool = worker->pool;
  if ((flags & WORKER_NOT_RUNNING) && !(worker->flags & WORKER_NOT_RUNNING)) atomic_dec(&pool->nr_running);
  worker->flags |= flags;
}

static void worker_clr_flags(struct worker *worker, unsigned int flags) {
  struct worker_pool *pool = worker->pool;
  unsigned int oflags = worker->flags;
  worker->flags &= ~flags;
  // Counted again only when the last not-running bit goes.
  if ((flags & WORKER_NOT_RUNNING) && (oflags & WORKER_NOT_RUNNING))
    if (!(worker->flags & WORKER_NOT_RUNNING)) atomic_inc(&pool->nr_running);
}

static void worker_enter_idle(struct worker_pool *pool, struct worker *worker) VX_REQUIRES(pool->lock) {
  if (WARN_ON_ONCE(worker->flags & WORKER_IDLE) ||
      WARN_ON_ONCE(!list_empty(&worker->entry) && (worker->hentry.next || worker->hentry.pprev)))
    return;
  worker->flags |= WORKER_IDLE;
  pool->nr_idle++;
  worker->last_active = jiffies;
  list_add(&worker->entry, &pool->idle_list);
  if (too_many_workers(pool) && !timer_pending(&pool->idle_timer))
    mod_timer(&pool->idle_timer, jiffies + IDLE_WORKER_TIMEOUT);
  WARN_ON_ONCE(!(pool->flags & POOL_DISASSOCIATED) && pool->nr_workers == pool->nr_idle &&
               atomic_read(&pool->nr_running));
}

static void worker_leave_idle(struct worker_pool *pool, struct worker *worker) VX_REQUIRES(pool->lock) {
  if (WARN_ON_ONCE(!(worker->flags & WORKER_IDLE))) return;
  worker_clr_flags(worker, WORKER_IDLE);
  pool->nr_idle--;
  list_del_init(&worker->entry);
}

struct worker *find_worker_executing_work(struct worker_pool *pool, struct work_struct *work) {
  struct worker *worker;
  hlist_for_each_entry(worker, &pool->busy_hash[busy_hash_bucket(work)], hentry) {
    if (worker->current_work == work && worker->current_func == work->func) return worker;
  }
  return nullptr;
}

// ---- workers ----

struct worker *alloc_worker(int) {
  auto *worker = static_cast<struct worker *>(kzalloc(sizeof(struct worker), GFP_KERNEL));
  if (worker) {
    INIT_LIST_HEAD(&worker->entry);
    INIT_LIST_HEAD(&worker->scheduled);
    INIT_LIST_HEAD(&worker->node);
    worker->flags = WORKER_PREP;
  }
  return worker;
}

// POOL_DISASSOCIATED read with attach_mutex held: it changes only with that mutex held as well
// as the pool lock, so the mutex alone keeps it steady.
static bool pool_disassociated_attach_locked(struct worker_pool *pool) VX_NO_THREAD_SAFETY_ANALYSIS {
  return pool->flags & POOL_DISASSOCIATED;
}

static void worker_attach_to_pool(struct worker *worker, struct worker_pool *pool) {
  mutex_lock(&pool->attach_mutex);
  set_cpus_allowed_ptr(worker->task, &pool->attrs->cpumask);
  if (pool_disassociated_attach_locked(pool)) worker->flags |= WORKER_UNBOUND;
  list_add_tail(&worker->node, &pool->workers);
  mutex_unlock(&pool->attach_mutex);
}

static void worker_detach_from_pool(struct worker *worker, struct worker_pool *pool) {
  struct completion *detach_completion = nullptr;
  mutex_lock(&pool->attach_mutex);
  list_del(&worker->node);
  if (list_empty(&pool->workers)) detach_completion = pool->detach_completion;
  mutex_unlock(&pool->attach_mutex);
  worker->flags &= ~(WORKER_UNBOUND | WORKER_REBOUND);
  if (detach_completion) complete(detach_completion);
}

static int worker_thread(void *data);

struct worker *create_worker(struct worker_pool *pool) {
  struct worker *worker = nullptr;
  char id_buf[16];
  long refused;
  // Fault point: the pool is passed; a test that takes over refuses the worker.
  if (fault_point("workqueue.create_worker", pool, &refused)) return nullptr;
  int id = ida_simple_get(&pool->worker_ida, 0, 0, GFP_KERNEL);
  if (id < 0) goto fail;
  worker = alloc_worker(pool->node);
  if (!worker) goto fail;
  worker->pool = pool;
  worker->id = id;
  if (pool->cpu >= 0) snprintf(id_buf, sizeof(id_buf), "%d:%d%s", pool->cpu, id, pool->attrs->nice < 0 ? "H" : "");
  else snprintf(id_buf, sizeof(id_buf), "u%d:%d", pool->id, id);
  worker->task = kthread_create_on_node(worker_thread, worker, pool->node, "kworker/%s", id_buf);
  if (IS_ERR(worker->task)) goto fail;
  set_user_nice(worker->task, pool->attrs->nice);
  kthread_bind_mask(worker->task, &pool->attrs->cpumask);
  worker_attach_to_pool(worker, pool);

  spin_lock_irq(&pool->lock);
  pool->nr_workers++;
  worker_enter_idle(pool, worker);
  wake_up_process(worker->task);
  spin_unlock_irq(&pool->lock);
  return worker;
fail:
  if (id >= 0) ida_simple_remove(&pool->worker_ida, (unsigned int)id);
  kfree(worker);
  return nullptr;
}

// Tells an idle worker of the pool to exit.
void destroy_worker(struct worker_pool *pool, struct worker *worker) {
  if (WARN_ON(worker->current_work) || WARN_ON(!list_empty(&worker->scheduled)) ||
      WARN_ON(!(worker->flags & WORKER_IDLE)))
    return;
  pool->nr_workers--;
  pool->nr_idle--;
  list_del_init(&worker->entry);
  worker->flags |= WORKER_DIE;
  wake_up_process(worker->task);
}

static void idle_worker_timeout(unsigned long data) {
  auto *pool = (struct worker_pool *)data;
  spin_lock_irq(&pool->lock);
  while (too_many_workers(pool)) {
    struct worker *worker = list_last_entry(&pool->idle_list, struct worker, entry);
    unsigned long expires = worker->last_active + IDLE_WORKER_TIMEOUT;
    if (time_before(jiffies, expires)) {
      mod_timer(&pool->idle_timer, expires);
      break;
    }
    destroy_worker(pool, worker);
  }
  spin_unlock_irq(&pool->lock);
}

// Asks the rescuer of the item's workqueue to serve its pool workqueue. The item sits on its
// pool's work list, whose lock the caller holds.
static void send_mayday(struct work_struct *work) VX_REQUIRES(wq_mayday_lock) {
  struct pool_workqueue *pwq = get_work_pwq(work);
  struct workqueue_struct *wq = pwq->wq;
  VX_ASSERT_HELD(&pwq->pool->lock);
  if (!wq->rescuer) return;
  if (list_empty(&pwq->mayday_node)) {
    get_pwq(pwq);
    list_add_tail(&pwq->mayday_node, &wq->maydays);
    wake_up_process(wq->rescuer->task);
  }
}

static void pool_mayday_timeout(unsigned long data) {
  auto *pool = (struct worker_pool *)data;
  spin_lock_irq(&pool->lock);
  spin_lock(&wq_mayday_lock);
  if (need_to_create_worker(pool)) {
    struct work_struct *work;
    list_for_each_entry(work, &pool->worklist, entry) send_mayday(work);
  }
  spin_unlock(&wq_mayday_lock);
  spin_unlock_irq(&pool->lock);
  mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INTERVAL);
}

// Creates workers until one exists or none is needed; calls for rescue meanwhile. Drops the
// pool lock meanwhile and retakes it.
static void maybe_create_worker(struct worker_pool *pool) VX_REQUIRES(pool->lock) {
restart:
  spin_unlock_irq(&pool->lock);
  mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INITIAL_TIMEOUT);
  for (;;) {
    if (create_worker(pool) || !need_to_create_worker_hint(pool)) break;
    schedule_timeout_interruptible((long)CREATE_COOLDOWN);
    if (!need_to_create_worker_hint(pool)) break;
  }
  del_timer_sync(&pool->mayday_timer);
  spin_lock_irq(&pool->lock);
  if (need_to_create_worker(pool)) goto restart;
}

// Becomes the pool's manager unless another worker is; true if it managed (the pool lock was
// dropped meanwhile).
static bool manage_workers(struct worker_pool *pool, struct worker *worker) VX_REQUIRES(pool->lock) {
  if (!mutex_trylock(&pool->manager_arb)) return false;
  pool->manager = worker;
  maybe_create_worker(pool);
  pool->manager = nullptr;
  mutex_unlock(&pool->manager_arb);
  return true;
}

// Runs one item of the worker's pool. The pool lock is dropped around the call.
static void process_one_work(struct worker_pool *pool, struct worker *worker, struct work_struct *work)
    VX_REQUIRES(pool->lock) {
  struct pool_workqueue *pwq = get_work_pwq(work);
  bool cpu_intensive = pwq->wq->flags & WQ_CPU_INTENSIVE;

  WARN_ON_ONCE(!(pool->flags & POOL_DISASSOCIATED) && smp_processor_id() != pool->cpu);

  // Already running on another worker of this pool: that worker runs it again afterwards.
  struct worker *collision = find_worker_executing_work(pool, work);
  if (unlikely(collision)) {
    move_linked_works(work, &collision->scheduled, nullptr);
    return;
  }

  hlist_add_head(&worker->hentry, &pool->busy_hash[busy_hash_bucket(work)]);
  worker->current_work = work;
  worker->current_func = work->func;
  worker->current_pwq = pwq;
  int work_color = get_work_color(work);
  list_del_init(&work->entry);

  // CPU-intensive items do not hold up the pool's other items.
  if (unlikely(cpu_intensive)) worker_set_flags(worker, WORKER_CPU_INTENSIVE);
  if (need_more_worker(pool)) wake_up_worker(pool);

  set_work_pool_and_clear_pending(work, pool->id);
  spin_unlock_irq(&pool->lock);

  worker->current_func(work);

  if (unlikely(preempt_count())) {
    pr_err("BUG: workqueue leaked lock or atomic: %s/0x%08x/%d\n     last function: %pf\n", current->comm,
           preempt_count(), current->pid, (void *)worker->current_func);
    dump_stack();
  }
  if (!_cond_resched()) rcu_all_qs();

  spin_lock_irq(&pool->lock);
  if (unlikely(cpu_intensive)) worker_clr_flags(worker, WORKER_CPU_INTENSIVE);
  hlist_del_init(&worker->hentry);
  worker->current_work = nullptr;
  worker->current_func = nullptr;
  worker->current_pwq = nullptr;
  worker->desc_valid = false;
  // The item was on this pool's list, so its pool workqueue is this pool's.
  VX_ASSERT_HELD(&pwq->pool->lock);
  pwq_dec_nr_in_flight(pwq, work_color);
}

static void process_scheduled_works(struct worker_pool *pool, struct worker *worker) VX_REQUIRES(pool->lock) {
  while (!list_empty(&worker->scheduled)) {
    struct work_struct *work = list_first_entry(&worker->scheduled, struct work_struct, entry);
    process_one_work(pool, worker, work);
  }
}

static void set_comm(struct task_struct *task, const char *name) {
  strlcpy(task->comm, name, sizeof(task->comm));
}

static int worker_thread(void *data) {
  auto *worker = (struct worker *)data;
  struct worker_pool *pool = worker->pool;
  worker->task->flags |= TF_WQ_WORKER;
woke_up:
  spin_lock_irq(&pool->lock);
  if (unlikely(worker->flags & WORKER_DIE)) {
    spin_unlock_irq(&pool->lock);
    WARN_ON_ONCE(!list_empty(&worker->entry));
    worker->task->flags &= ~TF_WQ_WORKER;
    set_comm(worker->task, "kworker/dying");
    ida_simple_remove(&pool->worker_ida, (unsigned int)worker->id);
    worker_detach_from_pool(worker, pool);
    kfree(worker);
    return 0;
  }
  worker_leave_idle(pool, worker);
recheck:
  if (!need_more_worker(pool)) goto sleep;
  if (unlikely(!may_start_working(pool)) && manage_workers(pool, worker)) goto recheck;
  WARN_ON_ONCE(!list_empty(&worker->scheduled));
  worker_clr_flags(worker, WORKER_PREP | WORKER_REBOUND);
  do {
    struct work_struct *work = list_first_entry(&pool->worklist, struct work_struct, entry);
    pool->watchdog_ts = jiffies;
    if (likely(!(work->data & WORK_STRUCT_LINKED))) {
      process_one_work(pool, worker, work);
      if (unlikely(!list_empty(&worker->scheduled))) process_scheduled_works(pool, worker);
    } else {
      move_linked_works(work, &worker->scheduled, nullptr);
      process_scheduled_works(pool, worker);
    }
  } while (keep_working(pool));
  worker_set_flags(worker, WORKER_PREP);
sleep:
  worker_enter_idle(pool, worker);
  __set_current_state(TASK_INTERRUPTIBLE);
  spin_unlock_irq(&pool->lock);
  schedule();
  goto woke_up;
}

int rescuer_thread(void *data) {
  auto *rescuer = (struct worker *)data;
  struct workqueue_struct *wq = rescuer->rescue_wq;
  struct list_head *scheduled = &rescuer->scheduled;
  set_user_nice(current, -20);
  rescuer->task->flags |= TF_WQ_WORKER;
repeat:
  set_current_state(TASK_INTERRUPTIBLE);
  // Read before the list is looked at, so that nothing queued before the stop is missed.
  bool should_stop = kthread_should_stop();
  spin_lock_irq(&wq_mayday_lock);
  while (!list_empty(&wq->maydays)) {
    struct pool_workqueue *pwq = list_first_entry(&wq->maydays, struct pool_workqueue, mayday_node);
    struct worker_pool *pool = pwq->pool;
    __set_current_state(TASK_RUNNING);
    list_del_init(&pwq->mayday_node);
    spin_unlock_irq(&wq_mayday_lock);

    worker_attach_to_pool(rescuer, pool);
    spin_lock_irq(&pool->lock);
    VX_ASSERT_HELD(&pwq->pool->lock);
    rescuer->pool = pool;
    WARN_ON_ONCE(!list_empty(scheduled));
    bool first = true;
    struct work_struct *work, *n;
    for (work = list_first_entry(&pool->worklist, struct work_struct, entry); &work->entry != &pool->worklist; work = n) {
      n = list_next_entry(work, entry);
      if (get_work_pwq(work) == pwq) {
        if (first) pool->watchdog_ts = jiffies;
        move_linked_works(work, scheduled, &n);
      }
      first = false;
    }
    if (!list_empty(scheduled)) {
      process_scheduled_works(pool, rescuer);
      // Still short of workers: come back at once for items queued meanwhile.
      if (need_to_create_worker(pool)) {
        spin_lock(&wq_mayday_lock);
        if (list_empty(&pwq->mayday_node)) get_pwq(pwq);
        list_move_tail(&pwq->mayday_node, &wq->maydays);
        spin_unlock(&wq_mayday_lock);
      }
    }
    put_pwq(pwq);
    if (need_more_worker(pool)) wake_up_worker(pool);
    rescuer->pool = nullptr;
    spin_unlock_irq(&pool->lock);
    worker_detach_from_pool(rescuer, pool);
    spin_lock_irq(&wq_mayday_lock);
  }
  spin_unlock_irq(&wq_mayday_lock);
  if (should_stop) {
    __set_current_state(TASK_RUNNING);
    rescuer->task->flags &= ~TF_WQ_WORKER;
    return 0;
  }
  WARN_ON_ONCE(!(rescuer->flags & WORKER_NOT_RUNNING));
  schedule();
  goto repeat;
}

bool current_is_workqueue_rescuer() {
  struct worker *worker = current_wq_worker();
  return worker && worker->rescue_wq;
}

// ---- scheduler hooks ----

void wq_worker_waking_up(struct task_struct *task, int cpu) {
  auto *worker = (struct worker *)kthread_data(task);
  if (!(worker->flags & WORKER_NOT_RUNNING)) {
    WARN_ON_ONCE(worker->pool->cpu != cpu);
    atomic_inc(&worker->pool->nr_running);
  }
}

// The first idle worker, looked up by the scheduler without the pool lock. A counted worker is
// bound to and running on this CPU, with the run-queue lock held and interrupts off: nothing
// else changes its pool's idle list meanwhile.
static struct worker *first_idle_worker_from_sched(struct worker_pool *pool) VX_NO_THREAD_SAFETY_ANALYSIS {
  return first_idle_worker(pool);
}

// A counted worker blocks: if that leaves the pool with work and nothing running, the first
// idle worker's task is returned for the scheduler to wake. Run-queue lock held.
struct task_struct *wq_worker_sleeping(struct task_struct *task) {
  auto *worker = (struct worker *)kthread_data(task);
  if (worker->flags & WORKER_NOT_RUNNING) return nullptr;
  struct worker_pool *pool = worker->pool;
  if (WARN_ON_ONCE(pool->cpu != smp_processor_id())) return nullptr;
  struct worker *to_wakeup = nullptr;
  if (atomic_dec_and_test(&pool->nr_running) && !list_empty(&pool->worklist))
    to_wakeup = first_idle_worker_from_sched(pool);
  return to_wakeup ? to_wakeup->task : nullptr;
}

// ---- pools ----

// Nothing else can reach the pool yet; its guarded fields are still set under its lock, which
// costs nothing here. The attributes are allocated (and may sleep) after it is dropped.
int init_worker_pool(struct worker_pool *pool) {
  spin_lock_init(&pool->lock);
  pool->id = -1;
  pool->cpu = -1;
  pool->node = NUMA_NO_NODE;
  {
    spin_guard_irqsave g(&pool->lock);  // early boot calls this with interrupts off
    pool->flags |= POOL_DISASSOCIATED;
    pool->watchdog_ts = jiffies;
    INIT_LIST_HEAD(&pool->worklist);
    INIT_LIST_HEAD(&pool->idle_list);
    for (auto &b : pool->busy_hash) INIT_HLIST_HEAD(&b);
  }
  init_timer_key(&pool->idle_timer, TIMER_DEFERRABLE, nullptr, nullptr);
  pool->idle_timer.function = idle_worker_timeout;
  pool->idle_timer.data = (unsigned long)pool;
  setup_timer(&pool->mayday_timer, pool_mayday_timeout, (unsigned long)pool);
  mutex_init(&pool->manager_arb);
  mutex_init(&pool->attach_mutex);
  INIT_LIST_HEAD(&pool->workers);
  ida_init(&pool->worker_ida);
  INIT_HLIST_NODE(&pool->hash_node);
  pool->refcnt = 1;
  pool->attrs = alloc_workqueue_attrs(GFP_KERNEL);
  if (!pool->attrs) return -ENOMEM;
  return 0;
}

// ---- CPU hot-plug ----

int workqueue_prepare_cpu(unsigned int cpu) {
  for (auto &pool : cpu_worker_pools[cpu]) {
    spin_lock_irq(&pool.lock);
    bool has_workers = pool.nr_workers;
    spin_unlock_irq(&pool.lock);
    if (has_workers) continue;
    if (!create_worker(&pool)) return -ENOMEM;
  }
  return 0;
}

// Gives the CPU's pools their workers back: bound to it, counted again once they next run.
static void rebind_workers(struct worker_pool *pool) {
  struct worker *worker;
  list_for_each_entry(worker, &pool->workers, node)
      WARN_ON_ONCE(set_cpus_allowed_ptr(worker->task, &pool->attrs->cpumask) < 0);
  spin_lock_irq(&pool->lock);
  if (!(pool->flags & POOL_DISASSOCIATED)) {
    spin_unlock_irq(&pool->lock);
    return;
  }
  pool->flags &= ~POOL_DISASSOCIATED;
  list_for_each_entry(worker, &pool->workers, node) {
    unsigned int worker_flags = worker->flags;
    if (worker_flags & WORKER_IDLE) wake_up_process(worker->task);
    WARN_ON_ONCE(!(worker_flags & WORKER_UNBOUND));
    worker_flags |= WORKER_REBOUND;
    worker_flags &= ~WORKER_UNBOUND;
    WRITE_ONCE(worker->flags, worker_flags);
  }
  spin_unlock_irq(&pool->lock);
}

// An unbound pool's workers may use this CPU again.
static void restore_unbound_workers_cpumask(struct worker_pool *pool, unsigned int cpu) {
  if (!cpumask_test_cpu((int)cpu, &pool->attrs->cpumask)) return;
  struct cpumask cpumask;
  cpumask_and(&cpumask, &pool->attrs->cpumask, cpu_online_mask);
  struct worker *worker;
  list_for_each_entry(worker, &pool->workers, node)
      WARN_ON_ONCE(set_cpus_allowed_ptr(worker->task, &cpumask) < 0);
}

static int online_pool(int, void *p, void *data) {
  auto *pool = (struct worker_pool *)p;
  unsigned int cpu = (unsigned int)(unsigned long)data;
  mutex_lock(&pool->attach_mutex);
  if (pool->cpu == (int)cpu) rebind_workers(pool);
  else if (pool->cpu < 0) restore_unbound_workers_cpumask(pool, cpu);
  mutex_unlock(&pool->attach_mutex);
  return 0;
}

int workqueue_online_cpu(unsigned int cpu) {
  mutex_lock(&wq_pool_mutex);
  idr_for_each(&worker_pool_idr, online_pool, (void *)(unsigned long)cpu);
  mutex_unlock(&wq_pool_mutex);
  return 0;
}

// Runs on the departing CPU's high-priority pool: from here on its pools' workers are not
// bound and not counted.
static void wq_unbind_fn(struct work_struct *) {
  int cpu = smp_processor_id();
  for (auto &pool : cpu_worker_pools[cpu]) {
    mutex_lock(&pool.attach_mutex);
    spin_lock_irq(&pool.lock);
    struct worker *worker;
    list_for_each_entry(worker, &pool.workers, node) worker->flags |= WORKER_UNBOUND;
    pool.flags |= POOL_DISASSOCIATED;
    spin_unlock_irq(&pool.lock);
    mutex_unlock(&pool.attach_mutex);
    // Workers that were counted are no longer; let a sleeping one go before zeroing the count.
    schedule();
    atomic_set(&pool.nr_running, 0);
    spin_lock_irq(&pool.lock);
    wake_up_worker(&pool);
    spin_unlock_irq(&pool.lock);
  }
}

int workqueue_offline_cpu(unsigned int cpu) {
  struct work_struct unbind_work;
  INIT_WORK_ONSTACK(&unbind_work, wq_unbind_fn);
  queue_work_on((int)cpu, system_highpri_wq, &unbind_work);
  flush_work(&unbind_work);
  return 0;
}
