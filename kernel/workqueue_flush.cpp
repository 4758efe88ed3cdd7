// Waiting for work: flushing an item or a whole workqueue (flush colours), draining, cancelling,
// and running a function on each CPU or on one.
#include <vorex/bug.h>
#include <vorex/cpu.h>
#include <vorex/errno.h>
#include <vorex/kernel.h>
#include <vorex/lock_assert.h>
#include <vorex/percpu.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/wait.h>
#include <asm/bitops.h>

#include <vorex/lock_assert.h>
#include "workqueue_internal.h"

// Cancellers that found the item being cancelled by another task wait here.
static DECLARE_WAIT_QUEUE_HEAD(cancel_waitq);

void wq_barrier_func(struct work_struct *work) {
  struct wq_barrier *barr = container_of(work, struct wq_barrier, work);
  complete(&barr->done);
}

// Queues a barrier that completes after `target` (queued on the pool, or run by `worker`).
static void insert_wq_barrier(struct pool_workqueue *pwq, struct wq_barrier *barr, struct work_struct *target,
                              struct worker *worker) VX_REQUIRES(pwq->pool->lock) {
  INIT_WORK_ONSTACK(&barr->work, wq_barrier_func);
  __set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(&barr->work));
  init_completion(&barr->done);
  barr->task = current;
  struct list_head *head;
  unsigned int linked = 0;
  if (worker) {
    head = worker->scheduled.next;
  } else {
    // Right behind the target, moving with it wherever it is moved.
    u32 *bits = work_data_bits(target);
    head = target->entry.next;
    linked = *bits & WORK_STRUCT_LINKED;
    __set_bit(WORK_STRUCT_LINKED_BIT, bits);
  }
  insert_work(pwq, &barr->work, head, (unsigned int)work_color_to_flags(WORK_NO_COLOR) | linked);
}

void check_flush_dependency(struct workqueue_struct *target_wq, struct work_struct *target_work) {
  work_func_t target_func = target_work ? target_work->func : nullptr;
  if (target_wq->flags & WQ_MEM_RECLAIM) return;
  struct worker *worker = current_wq_worker();
  WARN_ONCE(current->flags & TF_MEMALLOC, "workqueue: PF_MEMALLOC task %d(%s) is flushing !WQ_MEM_RECLAIM %s:%pf",
            current->pid, current->comm, target_wq->name, (void *)target_func);
  WARN_ONCE(worker && worker->current_pwq &&
                ((worker->current_pwq->wq->flags & (WQ_MEM_RECLAIM | __WQ_LEGACY)) == WQ_MEM_RECLAIM),
            "workqueue: WQ_MEM_RECLAIM %s:%pf is flushing !WQ_MEM_RECLAIM %s:%pf",
            worker && worker->current_pwq ? worker->current_pwq->wq->name : "",
            worker ? (void *)worker->current_func : nullptr, target_wq->name, (void *)target_func);
}

static bool start_flush_work(struct work_struct *work, struct wq_barrier *barr) {
  local_irq_disable();
  struct worker_pool *pool = get_work_pool(work);
  if (!pool) {
    local_irq_enable();
    return false;
  }
  spin_lock(&pool->lock);
  struct worker *worker = nullptr;
  struct pool_workqueue *pwq = get_work_pwq(work);
  if (pwq) {
    if (unlikely(pwq->pool != pool)) goto already_gone;
  } else {
    worker = find_worker_executing_work(pool, work);
    if (!worker) goto already_gone;
    pwq = worker->current_pwq;
  }
  // Queued on this pool, or run by one of its workers: either way pwq's pool is this one.
  VX_ASSERT_HELD(&pwq->pool->lock);
  check_flush_dependency(pwq->wq, work);
  insert_wq_barrier(pwq, barr, work, worker);
  spin_unlock_irq(&pool->lock);
  return true;
already_gone:
  spin_unlock_irq(&pool->lock);
  return false;
}

bool flush_work(struct work_struct *work) {
  struct wq_barrier barr;
  if (start_flush_work(work, &barr)) {
    wait_for_completion(&barr.done);
    return true;
  }
  return false;
}

bool flush_delayed_work(struct delayed_work *dwork) {
  local_irq_disable();
  if (del_timer_sync(&dwork->timer)) __queue_work(dwork->cpu, dwork->wq, &dwork->work);
  local_irq_enable();
  return flush_work(&dwork->work);
}

// Key of the cancel wait: wake only the waiters of this item.
struct cwt_wait {
  struct wait_queue_entry wait;
  struct work_struct *work;
};

static int cwt_wakefn(struct wait_queue_entry *wait, unsigned mode, int sync, void *key) {
  struct cwt_wait *cwait = container_of(wait, struct cwt_wait, wait);
  if (cwait->work != key) return 0;
  return autoremove_wake_function(wait, mode, sync, key);
}

static bool __cancel_work_timer(struct work_struct *work, bool is_dwork) {
  unsigned long flags;
  int ret;
  do {
    ret = try_to_grab_pending(work, is_dwork, &flags);
    // Another task is cancelling the item: wait until it is done, then try again.
    if (unlikely(ret == -ENOENT)) {
      struct cwt_wait cwait;
      init_waitqueue_func_entry(&cwait.wait, cwt_wakefn);
      cwait.wait.priv = current;
      cwait.work = work;
      prepare_to_wait_exclusive(&cancel_waitq, &cwait.wait, TASK_UNINTERRUPTIBLE);
      if (work_is_canceling(work)) schedule();
      finish_wait(&cancel_waitq, &cwait.wait);
    }
  } while (unlikely(ret < 0));

  // The pending bit stays set while marked: a re-queue from the item itself does nothing.
  mark_work_canceling(work);
  local_irq_restore(flags);
  flush_work(work);
  clear_work_data(work);
  smp_mb();
  if (waitqueue_active(&cancel_waitq)) __wake_up(&cancel_waitq, TASK_NORMAL, 1, work);
  return ret;
}

bool cancel_work_sync(struct work_struct *work) { return __cancel_work_timer(work, false); }
bool cancel_delayed_work_sync(struct delayed_work *dwork) { return __cancel_work_timer(&dwork->work, true); }

bool cancel_delayed_work(struct delayed_work *dwork) {
  unsigned long flags;
  int ret;
  do {
    ret = try_to_grab_pending(&dwork->work, true, &flags);
  } while (unlikely(ret == -EAGAIN));
  if (unlikely(ret < 0)) return false;
  set_work_pool_and_clear_pending(&dwork->work, get_work_pool_id(&dwork->work));
  local_irq_restore(flags);
  return ret;
}

// ---- workqueue flushes ----

// Sets up the pool workqueues for a flush of `flush_color` (>= 0) and/or a move to `work_color`
// (>= 0). True if some pool workqueue has items of flush_color in flight. wq->mutex held.
bool flush_workqueue_prep_pwqs(struct workqueue_struct *wq, int flush_color, int work_color) {
  bool wait = false;
  if (flush_color >= 0) {
    WARN_ON_ONCE(atomic_read(&wq->nr_pwqs_to_flush));
    atomic_set(&wq->nr_pwqs_to_flush, 1);
  }
  struct pool_workqueue *pwq;
  list_for_each_entry(pwq, &wq->pwqs, pwqs_node) {
    spin_lock_irq(&pwq->pool->lock);
    if (flush_color >= 0) {
      WARN_ON_ONCE(pwq->flush_color != -1);
      if (pwq->nr_in_flight[flush_color]) {
        pwq->flush_color = flush_color;
        atomic_inc(&wq->nr_pwqs_to_flush);
        wait = true;
      }
    }
    if (work_color >= 0) {
      WARN_ON_ONCE(work_color != work_next_color(pwq->work_color));
      pwq->work_color = work_color;
    }
    spin_unlock_irq(&pwq->pool->lock);
  }
  if (flush_color >= 0 && atomic_dec_and_test(&wq->nr_pwqs_to_flush)) complete(&wq->first_flusher->done);
  return wait;
}

void flush_workqueue(struct workqueue_struct *wq) {
  struct wq_flusher this_flusher;
  INIT_LIST_HEAD(&this_flusher.list);
  this_flusher.flush_color = -1;
  init_completion(&this_flusher.done);

  mutex_lock(&wq->mutex);
  int next_color = work_next_color(wq->work_color);
  if (next_color != wq->flush_color) {
    // A colour is free: this flusher waits for everything of the current work colour.
    WARN_ON_ONCE(!list_empty(&wq->flusher_overflow));
    this_flusher.flush_color = wq->work_color;
    wq->work_color = next_color;
    if (!wq->first_flusher) {
      WARN_ON_ONCE(wq->flush_color != this_flusher.flush_color);
      wq->first_flusher = &this_flusher;
      if (!flush_workqueue_prep_pwqs(wq, wq->flush_color, wq->work_color)) {
        // Nothing to flush: done at once.
        wq->flush_color = next_color;
        wq->first_flusher = nullptr;
        mutex_unlock(&wq->mutex);
        return;
      }
    } else {
      WARN_ON_ONCE(wq->flush_color == this_flusher.flush_color);
      list_add_tail(&this_flusher.list, &wq->flusher_queue);
      flush_workqueue_prep_pwqs(wq, -1, wq->work_color);
    }
  } else {
    // All colours are in use: wait for one to come free.
    list_add_tail(&this_flusher.list, &wq->flusher_overflow);
  }
  check_flush_dependency(wq, nullptr);
  mutex_unlock(&wq->mutex);

  wait_for_completion(&this_flusher.done);

  // Only the first flusher hands over; the others were completed by it.
  if (wq->first_flusher != &this_flusher) return;

  mutex_lock(&wq->mutex);
  if (wq->first_flusher != &this_flusher) goto out_unlock;
  wq->first_flusher = nullptr;
  WARN_ON_ONCE(!list_empty(&this_flusher.list));
  WARN_ON_ONCE(wq->flush_color != this_flusher.flush_color);

  for (;;) {
    struct wq_flusher *next, *tmp;
    // Complete every waiting flusher of the colour just flushed.
    next_color = work_next_color(wq->flush_color);
    list_for_each_entry_safe(next, tmp, &wq->flusher_queue, list) {
      if (next->flush_color != wq->flush_color) break;
      list_del_init(&next->list);
      complete(&next->done);
    }
    WARN_ON_ONCE(!list_empty(&wq->flusher_overflow) && wq->flush_color != work_next_color(wq->work_color));
    wq->flush_color = next_color;

    // A colour came free: the overflowed flushers take the current work colour.
    if (!list_empty(&wq->flusher_overflow)) {
      list_for_each_entry(tmp, &wq->flusher_overflow, list) tmp->flush_color = wq->work_color;
      wq->work_color = work_next_color(wq->work_color);
      list_splice_tail_init(&wq->flusher_overflow, &wq->flusher_queue);
      flush_workqueue_prep_pwqs(wq, -1, wq->work_color);
    }
    if (list_empty(&wq->flusher_queue)) {
      WARN_ON_ONCE(wq->flush_color != wq->work_color);
      break;
    }
    // The next flusher becomes the first; it waits unless its colour is already done.
    next = list_first_entry(&wq->flusher_queue, struct wq_flusher, list);
    WARN_ON_ONCE(wq->flush_color == wq->work_color);
    WARN_ON_ONCE(wq->flush_color != next->flush_color);
    list_del_init(&next->list);
    wq->first_flusher = next;
    if (flush_workqueue_prep_pwqs(wq, wq->flush_color, -1)) break;
    wq->first_flusher = nullptr;
    complete(&next->done);
  }
out_unlock:
  mutex_unlock(&wq->mutex);
}

void drain_workqueue(struct workqueue_struct *wq) {
  unsigned int flush_cnt = 0;
  mutex_lock(&wq->mutex);
  if (!wq->nr_drainers++) wq->flags |= __WQ_DRAINING;
  mutex_unlock(&wq->mutex);
reflush:
  flush_workqueue(wq);
  mutex_lock(&wq->mutex);
  struct pool_workqueue *pwq;
  list_for_each_entry(pwq, &wq->pwqs, pwqs_node) {
    spin_lock_irq(&pwq->pool->lock);
    bool drained = !pwq->nr_active && list_empty(&pwq->delayed_works);
    spin_unlock_irq(&pwq->pool->lock);
    if (drained) continue;
    if (++flush_cnt == 10 || (flush_cnt % 100 == 0 && flush_cnt <= 1000))
      pr_warn("workqueue %s: drain_workqueue() isn't complete after %u tries\n", wq->name, flush_cnt);
    mutex_unlock(&wq->mutex);
    goto reflush;
  }
  if (!--wq->nr_drainers) wq->flags &= ~__WQ_DRAINING;
  mutex_unlock(&wq->mutex);
}

// ---- running on CPUs ----

int schedule_on_each_cpu(work_func_t func) {
  auto *works = static_cast<struct work_struct *>(__alloc_percpu(sizeof(struct work_struct), alignof(struct work_struct)));
  if (!works) return -ENOMEM;
  get_online_cpus();
  unsigned int cpu;
  for_each_online_cpu(cpu) {
    struct work_struct *work = per_cpu_ptr(works, cpu);
    INIT_WORK(work, func);
    schedule_work_on((int)cpu, work);
  }
  for_each_online_cpu(cpu) flush_work(per_cpu_ptr(works, cpu));
  put_online_cpus();
  free_percpu(works);
  return 0;
}

struct work_for_cpu {
  struct work_struct work;
  long (*fn)(void *);
  void *arg;
  long ret;
};

static void work_for_cpu_fn(struct work_struct *work) {
  struct work_for_cpu *wfc = container_of(work, struct work_for_cpu, work);
  wfc->ret = wfc->fn(wfc->arg);
}

long work_on_cpu(int cpu, long (*fn)(void *), void *arg) {
  struct work_for_cpu wfc = {{}, fn, arg, 0};
  INIT_WORK_ONSTACK(&wfc.work, work_for_cpu_fn);
  schedule_work_on(cpu, &wfc.work);
  flush_work(&wfc.work);
  return wfc.ret;
}
