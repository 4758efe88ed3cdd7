// rcu_sync: a writer's enter switches readers to their slow path after one grace period; a
// grace period after the last writer's exit, with no new writer, they return to the fast path.
#include <vorex/rcu_sync.h>

#include <vorex/bug.h>
#include <vorex/sched.h>
#include <vorex/spinlock.h>
#include <vorex/string.h>

struct rcu_sync_ops {
  void (*sync)();
  void (*call)(struct rcu_head *head, rcu_callback_t func);
  void (*wait)();
};

// One row per type: wait for a grace period, queue a callback, wait for queued callbacks.
static const struct rcu_sync_ops gp_ops[] = {
    {synchronize_rcu, call_rcu_sched, rcu_barrier},
    {synchronize_sched, call_rcu_sched, rcu_barrier_sched},
    {synchronize_rcu_bh, call_rcu_bh, rcu_barrier_bh},
};
static_assert(sizeof(gp_ops) / sizeof(gp_ops[0]) == RCU_BH_SYNC + 1);

void rcu_sync_init(struct rcu_sync *rsp, enum rcu_sync_type type) {
  memset(rsp, 0, sizeof(*rsp));
  init_waitqueue_head(&rsp->gp_wait);
  rsp->gp_type = type;
}

// Sleeps uninterruptibly until gp_state is GP_PASSED.
static void wait_for_passed(struct rcu_sync *rsp) {
  DEFINE_WAIT(wait);
  for (;;) {
    prepare_to_wait(&rsp->gp_wait, &wait, TASK_UNINTERRUPTIBLE);
    if (READ_ONCE(rsp->gp_state) == GP_PASSED) break;
    schedule();
  }
  finish_wait(&rsp->gp_wait, &wait);
}

void rcu_sync_enter(struct rcu_sync *rsp) {
  spin_lock_irq(&rsp->gp_wait.lock);
  bool need_wait = rsp->gp_count++;
  bool need_sync = rsp->gp_state == GP_IDLE;
  if (need_sync) rsp->gp_state = GP_PENDING;
  spin_unlock_irq(&rsp->gp_wait.lock);

  BUG_ON(need_wait && need_sync);
  if (need_sync) {
    gp_ops[rsp->gp_type].sync();
    rsp->gp_state = GP_PASSED;
    wake_up_all(&rsp->gp_wait);
  } else if (need_wait) {
    wait_for_passed(rsp);
  } else {
    // Nobody inside and not idle: a callback from an earlier exit is still pending. It sees the
    // new gp_count and leaves the readers on the slow path.
    BUG_ON(rsp->gp_state != GP_PASSED);
  }
}

static void rcu_sync_func(struct rcu_head *rhp) {
  struct rcu_sync *rsp = container_of(rhp, struct rcu_sync, cb_head);
  BUG_ON(rsp->gp_state != GP_PASSED);
  BUG_ON(rsp->cb_state == CB_IDLE);

  unsigned long flags;
  spin_lock_irqsave(&rsp->gp_wait.lock, flags);
  if (rsp->gp_count) {
    // A writer entered meanwhile: stay on the slow path.
    rsp->cb_state = CB_IDLE;
  } else if (rsp->cb_state == CB_REPLAY) {
    // Another exit happened: one more grace period from now.
    rsp->cb_state = CB_PENDING;
    gp_ops[rsp->gp_type].call(&rsp->cb_head, rcu_sync_func);
  } else {
    rsp->cb_state = CB_IDLE;
    rsp->gp_state = GP_IDLE;
  }
  spin_unlock_irqrestore(&rsp->gp_wait.lock, flags);
}

void rcu_sync_exit(struct rcu_sync *rsp) {
  spin_lock_irq(&rsp->gp_wait.lock);
  if (!--rsp->gp_count) {
    if (rsp->cb_state == CB_IDLE) {
      rsp->cb_state = CB_PENDING;
      gp_ops[rsp->gp_type].call(&rsp->cb_head, rcu_sync_func);
    } else if (rsp->cb_state == CB_PENDING) {
      rsp->cb_state = CB_REPLAY;
    }
  }
  spin_unlock_irq(&rsp->gp_wait.lock);
}

void rcu_sync_dtor(struct rcu_sync *rsp) {
  BUG_ON(rsp->gp_count);
  spin_lock_irq(&rsp->gp_wait.lock);
  if (rsp->cb_state == CB_REPLAY) rsp->cb_state = CB_PENDING;
  int cb_state = rsp->cb_state;
  spin_unlock_irq(&rsp->gp_wait.lock);
  if (cb_state != CB_IDLE) {
    gp_ops[rsp->gp_type].wait();
    BUG_ON(rsp->cb_state != CB_IDLE);
  }
}
