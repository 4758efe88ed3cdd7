// Workqueues: the work item's data word, queueing, completion accounting, creating and
// destroying workqueues, max_active and freezing.
#include <vorex/bug.h>
#include <vorex/cpu.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/jiffies.h>
#include <vorex/kernel.h>
#include <vorex/kthread.h>
#include <vorex/lock_assert.h>
#include <vorex/moduleparam.h>
#include <vorex/percpu.h>
#include <vorex/preempt.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/slab.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <asm/bitops.h>
#include <stdarg.h>

#include "workqueue_internal.h"

DEFINE_MUTEX(wq_pool_mutex);
LIST_HEAD(workqueues);
bool workqueue_freezing;
struct cpumask wq_unbound_cpumask;
DEFINE_IDR(worker_pool_idr);
struct workqueue_attrs *unbound_std_wq_attrs[NR_STD_WORKER_POOLS];
struct workqueue_attrs *ordered_wq_attrs[NR_STD_WORKER_POOLS];
DEFINE_SPINLOCK(wq_mayday_lock);
struct kmem_cache *pwq_cache;

bool wq_power_efficient;
bool wq_disable_numa;
bool wq_debug_force_rr_cpu;
VX_PARAM("workqueue.debug_force_rr_cpu", &param_ops_bool, 0644, 0, &wq_debug_force_rr_cpu);
VX_PARAM("workqueue.power_efficient", &param_ops_bool, 0444, 0, &wq_power_efficient);
VX_PARAM("workqueue.disable_numa", &param_ops_bool, 0444, 0, &wq_disable_numa);

struct workqueue_struct *system_wq;
struct workqueue_struct *system_highpri_wq;
struct workqueue_struct *system_long_wq;
struct workqueue_struct *system_unbound_wq;
struct workqueue_struct *system_freezable_wq;
struct workqueue_struct *system_power_efficient_wq;
struct workqueue_struct *system_freezable_power_efficient_wq;

// The last CPU chosen for unbound queueing, per queueing CPU.
static int wq_rr_cpu_last[NR_CPUS] = {-1, -1};

// Bound workqueues keep room for one pool workqueue per CPU plus the slack to align it: the
// per-CPU areas need not be 256-aligned relative to each other.
#define PWQ_PERCPU_ROOM (sizeof(struct pool_workqueue) * 2)

struct pool_workqueue *per_cpu_pwq(struct workqueue_struct *wq, int cpu) {
  unsigned long p = (unsigned long)per_cpu_ptr((char *)wq->cpu_pwqs, cpu);
  return (struct pool_workqueue *)((p + 255) & ~255ul);
}

// ---- the data word ----

static void set_work_data(struct work_struct *work, u32 data, u32 flags) {
  WARN_ON_ONCE(!work_pending(work));
  __atomic_store_n(&work->data, data | flags, __ATOMIC_RELAXED);
}

static void set_work_pwq(struct work_struct *work, struct pool_workqueue *pwq, u32 extra_flags) {
  set_work_data(work, (u32)(unsigned long)pwq, WORK_STRUCT_PENDING | WORK_STRUCT_PWQ | extra_flags);
}

void set_work_pool_and_keep_pending(struct work_struct *work, int pool_id) {
  set_work_data(work, (u32)pool_id << WORK_OFFQ_POOL_SHIFT, WORK_STRUCT_PENDING);
}

// Ends ownership of the item: from here on it may be queued again.
void set_work_pool_and_clear_pending(struct work_struct *work, int pool_id) {
  smp_wmb();
  set_work_data(work, (u32)pool_id << WORK_OFFQ_POOL_SHIFT, 0);
  smp_mb();
}

void mark_work_canceling(struct work_struct *work) {
  int pool_id = get_work_pool_id(work);
  set_work_data(work, (u32)pool_id << WORK_OFFQ_POOL_SHIFT, WORK_OFFQ_CANCELING | WORK_STRUCT_PENDING);
}

void clear_work_data(struct work_struct *work) {
  smp_wmb();
  __atomic_store_n(&work->data, WORK_STRUCT_NO_POOL, __ATOMIC_RELAXED);
}

// The pool that last held the item, or null. Interrupts off (pools are freed after an RCU-sched
// grace period, so the record stays valid while they are).
struct worker_pool *get_work_pool(struct work_struct *work) {
  u32 data = READ_ONCE(work->data);
  if (data & WORK_STRUCT_PWQ) return ((struct pool_workqueue *)(data & WORK_STRUCT_WQ_DATA_MASK))->pool;
  u32 pool_id = data >> WORK_OFFQ_POOL_SHIFT;
  if (pool_id == WORK_OFFQ_POOL_NONE) return nullptr;
  return (struct worker_pool *)idr_find(&worker_pool_idr, (int)pool_id);
}

int get_work_pool_id(struct work_struct *work) {
  u32 data = READ_ONCE(work->data);
  if (data & WORK_STRUCT_PWQ) return ((struct pool_workqueue *)(data & WORK_STRUCT_WQ_DATA_MASK))->pool->id;
  return (int)(data >> WORK_OFFQ_POOL_SHIFT);
}


// ---- pool workqueue references and accounting ----

void get_pwq(struct pool_workqueue *pwq) {
  WARN_ON_ONCE(pwq->refcnt <= 0);
  pwq->refcnt++;
}

void put_pwq(struct pool_workqueue *pwq) {
  if (--pwq->refcnt) return;
  // Bound pool workqueues live as long as their workqueue.
  if (WARN_ON_ONCE(!(pwq->wq->flags & WQ_UNBOUND))) return;
  schedule_work(&pwq->unbound_release_work);
}

void put_pwq_unlocked(struct pool_workqueue *pwq) {
  if (!pwq) return;
  spin_lock_irq(&pwq->pool->lock);
  put_pwq(pwq);
  spin_unlock_irq(&pwq->pool->lock);
}

// Moves `work` and every item linked behind it to the tail of `head`; *nextp gets the entry
// after the last one moved.
void move_linked_works(struct work_struct *work, struct list_head *head, struct work_struct **nextp) {
  for (;;) {
    struct work_struct *n = list_next_entry(work, entry);
    bool linked = work->data & WORK_STRUCT_LINKED;
    list_move_tail(&work->entry, head);
    if (!linked) {
      if (nextp) *nextp = n;
      return;
    }
    work = n;
  }
}

void pwq_activate_delayed_work(struct work_struct *work) {
  struct pool_workqueue *pwq = get_work_pwq(work);
  VX_ASSERT_HELD(&pwq->pool->lock);
  if (list_empty(&pwq->pool->worklist)) pwq->pool->watchdog_ts = jiffies;
  move_linked_works(work, &pwq->pool->worklist, nullptr);
  __clear_bit(WORK_STRUCT_DELAYED_BIT, work_data_bits(work));
  pwq->nr_active++;
}

static void pwq_activate_first_delayed(struct pool_workqueue *pwq) VX_REQUIRES(pwq->pool->lock) {
  pwq_activate_delayed_work(list_first_entry(&pwq->delayed_works, struct work_struct, entry));
}

void pwq_dec_nr_in_flight(struct pool_workqueue *pwq, int color) {
  if (color == WORK_NO_COLOR) goto out_put;
  pwq->nr_in_flight[color]--;
  pwq->nr_active--;
  if (!list_empty(&pwq->delayed_works) && pwq->nr_active < pwq->max_active) pwq_activate_first_delayed(pwq);
  // The last item of the colour being flushed: this pool workqueue is done with that flush.
  if (pwq->flush_color == color && !pwq->nr_in_flight[color]) {
    pwq->flush_color = -1;
    if (atomic_dec_and_test(&pwq->wq->nr_pwqs_to_flush)) complete(&pwq->wq->first_flusher->done);
  }
out_put:
  put_pwq(pwq);
}

// ---- queueing ----

void insert_work(struct pool_workqueue *pwq, struct work_struct *work, struct list_head *head, unsigned int extra_flags) {
  struct worker_pool *pool = pwq->pool;
  set_work_pwq(work, pwq, extra_flags);
  list_add_tail(&work->entry, head);
  get_pwq(pwq);
  // The new item must be visible before the running count is read: a worker going to sleep
  // reads the work list after dropping the count.
  smp_mb();
  if (!atomic_read(&pool->nr_running)) wake_up_worker(pwq->pool);
}

// Is the caller a worker of `wq` queueing from one of its items?
static bool is_chained_work(struct workqueue_struct *wq) {
  struct worker *worker = current_wq_worker();
  return worker && worker->current_pwq && worker->current_pwq->wq == wq;
}

static int wq_select_unbound_cpu(int cpu) {
  static bool printed_dbg_warning;
  if (!wq_debug_force_rr_cpu) {
    if (cpumask_test_cpu(cpu, &wq_unbound_cpumask)) return cpu;
  } else if (!printed_dbg_warning) {
    pr_warn("workqueue: round-robin CPU selection forced, expect performance impact\n");
    printed_dbg_warning = true;
  }
  if (cpumask_empty(&wq_unbound_cpumask)) return cpu;
  int new_cpu = wq_rr_cpu_last[cpu];
  new_cpu = (int)cpumask_next_and(new_cpu, &wq_unbound_cpumask, cpu_online_mask);
  if ((unsigned int)new_cpu >= nr_cpu_ids) {
    new_cpu = (int)cpumask_next_and(-1, &wq_unbound_cpumask, cpu_online_mask);
    if ((unsigned int)new_cpu >= nr_cpu_ids) return cpu;
  }
  wq_rr_cpu_last[cpu] = new_cpu;
  return new_cpu;
}

// Puts an item whose pending bit the caller owns on its pool. Interrupts disabled. Returns
// false, with the pending bit released again, when a draining workqueue refuses the item.
static bool queue_work_locked(int req_cpu, struct workqueue_struct *wq, struct work_struct *work) {
  WARN_ON_ONCE(!irqs_disabled());

  // A draining workqueue takes only chained items. A refused item must not stay pending: it
  // would be wedged, every later queueing returning "already pending". Release it in its
  // off-queue form so it can be queued once the drain is over.
  if (unlikely(wq->flags & __WQ_DRAINING) && WARN_ON_ONCE(!is_chained_work(wq))) {
    set_work_pool_and_clear_pending(work, get_work_pool_id(work));
    return false;
  }

  struct pool_workqueue *pwq;
  struct worker_pool *pool;
  int cpu;
retry:
  cpu = req_cpu == WORK_CPU_UNBOUND ? wq_select_unbound_cpu(smp_processor_id()) : req_cpu;
  if (!(wq->flags & WQ_UNBOUND)) pwq = per_cpu_pwq(wq, cpu);
  else pwq = unbound_pwq_by_node(wq, 0);

  // An item still running on its last pool for this workqueue goes back to that pool, so that
  // the running worker takes it and it never runs twice at once.
  // `pool` is the item's last pool, then the pool locked: pwq's.
  pool = get_work_pool(work);
  if (pool && pool != pwq->pool) {
    spin_lock(&pool->lock);
    struct worker *worker = find_worker_executing_work(pool, work);
    if (worker && worker->current_pwq->wq == wq) {
      pwq = worker->current_pwq;
    } else {
      spin_unlock(&pool->lock);
      pool = pwq->pool;
      spin_lock(&pool->lock);
    }
  } else {
    pool = pwq->pool;
    spin_lock(&pool->lock);
  }
  VX_ASSERT_HELD(&pwq->pool->lock);

  // A zero count means the pool workqueue is being released: an unbound workqueue has a new
  // one installed by now.
  if (unlikely(!pwq->refcnt)) {
    if (wq->flags & WQ_UNBOUND) {
      spin_unlock(&pool->lock);
      barrier();
      goto retry;
    }
    WARN_ONCE(true, "workqueue: per-cpu pwq for %s on cpu%d has 0 refcnt", wq->name, cpu);
  }

  // The item may still sit on a list: clearing pending here could queue it twice.
  if (WARN_ON_ONCE(!list_empty(&work->entry))) {
    spin_unlock(&pool->lock);
    return true;
  }

  pwq->nr_in_flight[pwq->work_color]++;
  unsigned int work_flags = (unsigned int)work_color_to_flags(pwq->work_color);
  struct list_head *worklist;
  if (likely(pwq->nr_active < pwq->max_active)) {
    pwq->nr_active++;
    worklist = &pwq->pool->worklist;
    if (list_empty(worklist)) pwq->pool->watchdog_ts = jiffies;
  } else {
    work_flags |= WORK_STRUCT_DELAYED;
    worklist = &pwq->delayed_works;
  }
  insert_work(pwq, work, worklist, work_flags);
  spin_unlock(&pool->lock);
  return true;
}

void __queue_work(int cpu, struct workqueue_struct *wq, struct work_struct *work) {
  queue_work_locked(cpu, wq, work);
}

bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work) {
  bool ret = false;
  unsigned long flags;
  local_irq_save(flags);
  if (!test_and_set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(work))) ret = queue_work_locked(cpu, wq, work);
  local_irq_restore(flags);
  return ret;
}

void delayed_work_timer_fn(unsigned long data) {
  struct delayed_work *dwork = (struct delayed_work *)data;
  unsigned long flags;
  local_irq_save(flags);
  __queue_work(dwork->cpu, dwork->wq, &dwork->work);
  local_irq_restore(flags);
}

static bool __queue_delayed_work(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay) {
  struct timer_list *timer = &dwork->timer;
  struct work_struct *work = &dwork->work;
  WARN_ON_ONCE(timer->function != delayed_work_timer_fn || timer->data != (unsigned long)dwork);
  WARN_ON_ONCE(timer_pending(timer));
  WARN_ON_ONCE(!list_empty(&work->entry));
  if (!delay) return queue_work_locked(cpu, wq, &dwork->work);
  dwork->wq = wq;
  dwork->cpu = cpu;
  timer->expires = jiffies + delay;
  if (cpu == WORK_CPU_UNBOUND) add_timer(timer);
  else add_timer_on(timer, cpu);
  return true;
}

bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay) {
  bool ret = false;
  unsigned long flags;
  local_irq_save(flags);
  if (!test_and_set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(&dwork->work)))
    ret = __queue_delayed_work(cpu, wq, dwork, delay);
  local_irq_restore(flags);
  return ret;
}

// Takes ownership of the item's pending bit. Returns with interrupts saved in *flags and
// disabled on 1 (was pending: timer deleted or item taken off its list) and 0 (was idle: the
// caller now owns it); -EAGAIN (in transit, retry) and -ENOENT (another task is cancelling it)
// return with interrupts restored.
int try_to_grab_pending(struct work_struct *work, bool is_dwork, unsigned long *flags) {
  local_irq_save(*flags);
  if (is_dwork) {
    struct delayed_work *dwork = to_delayed_work(work);
    if (likely(del_timer(&dwork->timer))) return 1;
  }
  if (!test_and_set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(work))) return 0;

  struct worker_pool *pool = get_work_pool(work);
  if (pool) {
    spin_lock(&pool->lock);
    // Queued on this very pool: take it off. The pool lock orders this against queueing,
    // activation and the worker's claim.
    struct pool_workqueue *pwq = get_work_pwq(work);
    if (pwq && pwq->pool == pool) {
      VX_ASSERT_HELD(&pwq->pool->lock);
      if (work->data & WORK_STRUCT_DELAYED) pwq_activate_delayed_work(work);
      list_del_init(&work->entry);
      pwq_dec_nr_in_flight(pwq, get_work_color(work));
      set_work_pool_and_keep_pending(work, pool->id);
      spin_unlock(&pool->lock);
      return 1;
    }
    spin_unlock(&pool->lock);
  }
  local_irq_restore(*flags);
  if (work_is_canceling(work)) return -ENOENT;
  barrier();
  return -EAGAIN;
}

bool mod_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay) {
  unsigned long flags;
  int ret;
  do {
    ret = try_to_grab_pending(&dwork->work, true, &flags);
  } while (unlikely(ret == -EAGAIN));
  if (likely(ret >= 0)) {
    __queue_delayed_work(cpu, wq, dwork, delay);
    local_irq_restore(flags);
  }
  // -ENOENT: a cancel owns the item, which counts as busy.
  return ret != 0;
}

int execute_in_process_context(work_func_t fn, struct execute_work *ew) {
  if (!in_interrupt()) {
    fn(&ew->work);
    return 0;
  }
  INIT_WORK(&ew->work, fn);
  schedule_work(&ew->work);
  return 1;
}

unsigned int work_busy(struct work_struct *work) {
  unsigned int ret = 0;
  if (work_pending(work)) ret |= WORK_BUSY_PENDING;
  unsigned long flags;
  local_irq_save(flags);
  struct worker_pool *pool = get_work_pool(work);
  if (pool) {
    spin_lock(&pool->lock);
    if (find_worker_executing_work(pool, work)) ret |= WORK_BUSY_RUNNING;
    spin_unlock(&pool->lock);
  }
  local_irq_restore(flags);
  return ret;
}

// A hint: the answer may be stale by the time the caller acts on it, so the pool is not locked.
bool workqueue_congested(int cpu, struct workqueue_struct *wq) {
  unsigned long flags;
  local_irq_save(flags);
  if (cpu == WORK_CPU_UNBOUND) cpu = smp_processor_id();
  struct pool_workqueue *pwq = !(wq->flags & WQ_UNBOUND) ? per_cpu_pwq(wq, cpu) : unbound_pwq_by_node(wq, 0);
  bool ret = !list_empty(&pwq->delayed_works);
  local_irq_restore(flags);
  return ret;
}

// ---- creating and destroying ----

int wq_clamp_max_active(int max_active, unsigned int flags, const char *name) {
  int lim = flags & WQ_UNBOUND ? max(WQ_MAX_ACTIVE, 4 * (int)nr_cpu_ids) : WQ_MAX_ACTIVE;
  if (max_active < 1 || max_active > lim)
    pr_warn("workqueue: max_active %d requested for %s is out of range, clamping between %d and %d\n", max_active,
            name, 1, lim);
  return clamp(max_active, 1, lim);
}

// max_active read with wq->mutex held: every change of it is made with that mutex held as well
// as the pool lock, so the mutex alone keeps it steady.
static int pwq_max_active_wq_locked(struct pool_workqueue *pwq) VX_NO_THREAD_SAFETY_ANALYSIS {
  return pwq->max_active;
}

// Applies the workqueue's max_active to one pool workqueue, or 0 while a freezable workqueue is
// frozen. Caller holds wq->mutex.
void pwq_adjust_max_active(struct pool_workqueue *pwq) {
  struct workqueue_struct *wq = pwq->wq;
  bool freezable = wq->flags & WQ_FREEZABLE;
  if (!freezable && pwq_max_active_wq_locked(pwq) == wq->saved_max_active) return;
  unsigned long flags;
  spin_lock_irqsave(&pwq->pool->lock, flags);
  if (!freezable || !workqueue_freezing) {
    pwq->max_active = wq->saved_max_active;
    while (!list_empty(&pwq->delayed_works) && pwq->nr_active < pwq->max_active) pwq_activate_first_delayed(pwq);
    wake_up_worker(pwq->pool);
  } else {
    pwq->max_active = 0;
  }
  spin_unlock_irqrestore(&pwq->pool->lock, flags);
}

// Nothing else can reach the pool workqueue yet; its guarded fields are still set under their
// locks (the pool's is live, and taken from interrupts), one at a time.
void init_pwq(struct pool_workqueue *pwq, struct workqueue_struct *wq, struct worker_pool *pool) {
  memset(pwq, 0, sizeof(*pwq));
  pwq->pool = pool;
  pwq->wq = wq;
  {
    spin_guard_irqsave g(&pwq->pool->lock);
    pwq->flush_color = -1;
    pwq->refcnt = 1;
    INIT_LIST_HEAD(&pwq->delayed_works);
  }
  {
    spin_guard_irqsave g(&wq_mayday_lock);
    INIT_LIST_HEAD(&pwq->mayday_node);
  }
  INIT_LIST_HEAD(&pwq->pwqs_node);
  INIT_WORK(&pwq->unbound_release_work, pwq_unbound_release_workfn);
}

// Makes the pool workqueue one of wq's. Caller holds wq->mutex.
void link_pwq(struct pool_workqueue *pwq) {
  struct workqueue_struct *wq = pwq->wq;
  if (!list_empty(&pwq->pwqs_node)) return;
  spin_lock_irq(&pwq->pool->lock);
  pwq->work_color = wq->work_color;
  spin_unlock_irq(&pwq->pool->lock);
  pwq_adjust_max_active(pwq);
  list_add(&pwq->pwqs_node, &wq->pwqs);
}

static int alloc_and_link_pwqs(struct workqueue_struct *wq) {
  bool highpri = wq->flags & WQ_HIGHPRI;
  if (!(wq->flags & WQ_UNBOUND)) {
    wq->cpu_pwqs = __alloc_percpu(PWQ_PERCPU_ROOM, 16);
    if (!wq->cpu_pwqs) return -ENOMEM;
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
      if (!(possible_cpu_bits() & (1u << cpu))) continue;
      struct pool_workqueue *pwq = per_cpu_pwq(wq, (int)cpu);
      init_pwq(pwq, wq, &cpu_worker_pools[cpu][highpri]);
      mutex_lock(&wq->mutex);
      link_pwq(pwq);
      mutex_unlock(&wq->mutex);
    }
    return 0;
  }
  get_online_cpus();
  mutex_lock(&wq_pool_mutex);
  int ret;
  if (wq->flags & __WQ_ORDERED) {
    ret = apply_workqueue_attrs_locked(wq, ordered_wq_attrs[highpri]);
    WARN(!ret && (wq->pwqs.next != &wq->dfl_pwq->pwqs_node || wq->pwqs.prev != &wq->dfl_pwq->pwqs_node),
         "ordering guarantee broken for workqueue %s\n", wq->name);
  } else {
    ret = apply_workqueue_attrs_locked(wq, unbound_std_wq_attrs[highpri]);
  }
  mutex_unlock(&wq_pool_mutex);
  put_online_cpus();
  return ret;
}

static void rcu_free_wq(struct rcu_head *rcu) {
  struct workqueue_struct *wq = container_of(rcu, struct workqueue_struct, rcu);
  if (!(wq->flags & WQ_UNBOUND)) free_percpu(wq->cpu_pwqs);
  else free_workqueue_attrs(wq->unbound_attrs);
  kfree(wq->rescuer);
  kfree(wq);
}

static void rcu_free_pwq(struct rcu_head *rcu) {
  kmem_cache_free(pwq_cache, container_of(rcu, struct pool_workqueue, rcu));
}

// The release work of an unbound pool workqueue whose last reference went: unlinks it, drops
// its pool and frees it (and the workqueue with its last one) after a grace period.
void pwq_unbound_release_workfn(struct work_struct *work) {
  struct pool_workqueue *pwq = container_of(work, struct pool_workqueue, unbound_release_work);
  struct workqueue_struct *wq = pwq->wq;
  struct worker_pool *pool = pwq->pool;
  if (WARN_ON_ONCE(!(wq->flags & WQ_UNBOUND))) return;
  mutex_lock(&wq->mutex);
  list_del(&pwq->pwqs_node);
  bool is_last = list_empty(&wq->pwqs);
  mutex_unlock(&wq->mutex);
  mutex_lock(&wq_pool_mutex);
  put_unbound_pool(pool);
  mutex_unlock(&wq_pool_mutex);
  call_rcu_sched(&pwq->rcu, rcu_free_pwq);
  if (is_last) call_rcu_sched(&wq->rcu, rcu_free_wq);
}

static int create_rescuer(struct workqueue_struct *wq) {
  struct worker *rescuer = alloc_worker(NUMA_NO_NODE);
  if (!rescuer) return -ENOMEM;
  rescuer->rescue_wq = wq;
  struct task_struct *task = kthread_create(rescuer_thread, rescuer, "%s", wq->name);
  if (IS_ERR(task)) {
    kfree(rescuer);
    return PTR_ERR(task);
  }
  rescuer->task = task;
  wq->rescuer = rescuer;
  struct cpumask all;
  all.bits[0] = possible_cpu_bits();
  kthread_bind_mask(task, &all);
  wake_up_process(task);
  return 0;
}

struct workqueue_struct *__alloc_workqueue_key(const char *fmt, unsigned int flags, int max_active,
                                               struct lock_class_key *, const char *lock_name, ...) {
  // Power-efficient workqueues trade cache locality for fewer wake-ups of idle CPUs.
  if ((flags & WQ_POWER_EFFICIENT) && wq_power_efficient) flags |= WQ_UNBOUND;

  auto *wq = static_cast<struct workqueue_struct *>(kzalloc(sizeof(struct workqueue_struct), GFP_KERNEL));
  if (!wq) return nullptr;
  if (flags & WQ_UNBOUND) {
    wq->unbound_attrs = alloc_workqueue_attrs(GFP_KERNEL);
    if (!wq->unbound_attrs) {
      kfree(wq);
      return nullptr;
    }
  }
  va_list args;
  va_start(args, lock_name);
  vsnprintf(wq->name, sizeof(wq->name), fmt, args);
  va_end(args);

  max_active = max_active ? max_active : WQ_DFL_ACTIVE;
  max_active = wq_clamp_max_active(max_active, flags, wq->name);
  wq->flags = flags;
  wq->saved_max_active = max_active;
  mutex_init(&wq->mutex);
  atomic_set(&wq->nr_pwqs_to_flush, 0);
  INIT_LIST_HEAD(&wq->pwqs);
  INIT_LIST_HEAD(&wq->flusher_queue);
  INIT_LIST_HEAD(&wq->flusher_overflow);
  INIT_LIST_HEAD(&wq->maydays);
  INIT_LIST_HEAD(&wq->list);

  if (alloc_and_link_pwqs(wq) < 0) {
    if (wq->flags & WQ_UNBOUND) free_workqueue_attrs(wq->unbound_attrs);
    kfree(wq);
    return nullptr;
  }
  if (((flags & WQ_MEM_RECLAIM) && create_rescuer(wq) < 0) ||
      ((flags & WQ_SYSFS) && workqueue_sysfs_register(wq) < 0)) {
    destroy_workqueue(wq);
    return nullptr;
  }

  mutex_lock(&wq_pool_mutex);
  mutex_lock(&wq->mutex);
  struct pool_workqueue *pwq;
  list_for_each_entry(pwq, &wq->pwqs, pwqs_node) pwq_adjust_max_active(pwq);
  mutex_unlock(&wq->mutex);
  list_add_tail(&wq->list, &workqueues);
  mutex_unlock(&wq_pool_mutex);
  return wq;
}

// Whether a worker of the pool is still finishing an item of this pool workqueue: the flusher of
// the last item (or of the barrier a flush waited on) can wake before that worker has given back
// the item's reference.
static bool pwq_being_finished(struct pool_workqueue *pwq) {
  struct worker_pool *pool = pwq->pool;
  bool finishing = false;
  spin_lock_irq(&pool->lock);
  for (auto &head : pool->busy_hash) {
    struct worker *worker;
    hlist_for_each_entry(worker, &head, hentry) finishing |= worker->current_pwq == pwq && worker->task != current;
  }
  spin_unlock_irq(&pool->lock);
  return finishing;
}

// Whether a drained pool workqueue still holds items or references it should not (warned).
static bool pwq_busy_after_drain(struct workqueue_struct *wq, struct pool_workqueue *pwq) {
  spin_guard_irq guard(&pwq->pool->lock);
  for (int i = 0; i < WORK_NR_COLORS; i++)
    if (WARN_ON(pwq->nr_in_flight[i])) return true;
  return WARN_ON(pwq != wq->dfl_pwq && pwq->refcnt > 1) || WARN_ON(pwq->nr_active) ||
         WARN_ON(!list_empty(&pwq->delayed_works));
}

void destroy_workqueue(struct workqueue_struct *wq) {
  drain_workqueue(wq);

  mutex_lock(&wq->mutex);
  struct pool_workqueue *pwq;
  list_for_each_entry(pwq, &wq->pwqs, pwqs_node) {
    while (pwq_being_finished(pwq)) schedule_timeout_uninterruptible(1);
    if (pwq_busy_after_drain(wq, pwq)) {
      mutex_unlock(&wq->mutex);
      return;
    }
  }
  mutex_unlock(&wq->mutex);

  mutex_lock(&wq_pool_mutex);
  list_del_init(&wq->list);
  mutex_unlock(&wq_pool_mutex);
  workqueue_sysfs_unregister(wq);
  if (wq->rescuer) kthread_stop(wq->rescuer->task);

  if (!(wq->flags & WQ_UNBOUND)) {
    call_rcu_sched(&wq->rcu, rcu_free_wq);
    return;
  }
  // The node-table entry and the default each hold a reference; the release work of the last
  // pool workqueue frees the workqueue.
  pwq = wq->numa_pwq_tbl[0];
  WRITE_ONCE(wq->numa_pwq_tbl[0], nullptr);
  put_pwq_unlocked(pwq);
  pwq = wq->dfl_pwq;
  wq->dfl_pwq = nullptr;
  put_pwq_unlocked(pwq);
}

void workqueue_set_max_active(struct workqueue_struct *wq, int max_active) {
  if (WARN_ON(wq->flags & __WQ_ORDERED)) return;
  max_active = wq_clamp_max_active(max_active, wq->flags, wq->name);
  mutex_lock(&wq->mutex);
  wq->saved_max_active = max_active;
  struct pool_workqueue *pwq;
  list_for_each_entry(pwq, &wq->pwqs, pwqs_node) pwq_adjust_max_active(pwq);
  mutex_unlock(&wq->mutex);
}

// ---- freezing ----

static void adjust_all_pwqs() {
  struct workqueue_struct *wq;
  list_for_each_entry(wq, &workqueues, list) {
    mutex_lock(&wq->mutex);
    struct pool_workqueue *pwq;
    list_for_each_entry(pwq, &wq->pwqs, pwqs_node) pwq_adjust_max_active(pwq);
    mutex_unlock(&wq->mutex);
  }
}

void freeze_workqueues_begin() {
  mutex_lock(&wq_pool_mutex);
  WARN_ON_ONCE(workqueue_freezing);
  workqueue_freezing = true;
  adjust_all_pwqs();
  mutex_unlock(&wq_pool_mutex);
}

bool freeze_workqueues_busy() {
  bool busy = false;
  mutex_lock(&wq_pool_mutex);
  struct workqueue_struct *wq;
  list_for_each_entry(wq, &workqueues, list) {
    if (!(wq->flags & WQ_FREEZABLE)) continue;
    struct pool_workqueue *pwq;
    list_for_each_entry(pwq, &wq->pwqs, pwqs_node) {
      spin_lock_irq(&pwq->pool->lock);
      int nr_active = pwq->nr_active;
      spin_unlock_irq(&pwq->pool->lock);
      WARN_ON_ONCE(nr_active < 0);
      if (nr_active) {
        busy = true;
        goto out;
      }
    }
  }
out:
  mutex_unlock(&wq_pool_mutex);
  return busy;
}

void thaw_workqueues() {
  mutex_lock(&wq_pool_mutex);
  if (workqueue_freezing) {
    workqueue_freezing = false;
    adjust_all_pwqs();
  }
  mutex_unlock(&wq_pool_mutex);
}
