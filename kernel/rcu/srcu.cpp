// Sleepable RCU: per-domain reader counters, grace periods by flipping halves, and callback
// processing by one owner at a time (the domain's work item or a synchronous caller).
#include <asm/delay.h>
#include <vorex/atomic.h>
#include <vorex/bug.h>
#include <vorex/completion.h>
#include <vorex/cpumask.h>
#include <vorex/errno.h>
#include <vorex/interrupt.h>
#include <vorex/irqflags.h>
#include <vorex/kernel.h>
#include <vorex/percpu.h>
#include <vorex/rcupdate_wait.h>
#include <vorex/srcu.h>

// Zero-check attempts per grace-period step: a normal synchronous wait, an expedited one, the
// work item (which comes back later rather than spin).
#define SYNCHRONIZE_SRCU_TRYCOUNT 2
#define SYNCHRONIZE_SRCU_EXP_TRYCOUNT 12
#define SRCU_WORK_TRYCOUNT 1
#define SRCU_RETRY_CHECK_DELAY 5  // microseconds between attempts
#define SRCU_CALLBACK_BATCH 10    // callbacks run per work-item pass
#define SRCU_INTERVAL 1           // jiffies before the work item comes back

// ---- Callback batches ----

static void rcu_batch_init(struct rcu_batch *b) {
  b->head = nullptr;
  b->tail = &b->head;
}

static bool rcu_batch_empty(const struct rcu_batch *b) { return b->tail == &b->head; }

static void rcu_batch_queue(struct rcu_batch *b, struct rcu_head *head) {
  *b->tail = head;
  b->tail = &head->next;
}

static struct rcu_head *rcu_batch_dequeue(struct rcu_batch *b) {
  if (rcu_batch_empty(b)) return nullptr;
  struct rcu_head *head = b->head;
  b->head = head->next;
  if (b->tail == &head->next) rcu_batch_init(b);
  return head;
}

// Appends all of `from` to `to` and empties `from`.
static void rcu_batch_move(struct rcu_batch *to, struct rcu_batch *from) {
  if (rcu_batch_empty(from)) return;
  *to->tail = from->head;
  to->tail = from->tail;
  rcu_batch_init(from);
}

// ---- Domains ----

int init_srcu_struct(struct srcu_struct *sp) {
  sp->completed = 0;
  spin_lock_init(&sp->queue_lock);
  sp->running = false;
  rcu_batch_init(&sp->batch_queue);
  rcu_batch_init(&sp->batch_check0);
  rcu_batch_init(&sp->batch_check1);
  rcu_batch_init(&sp->batch_done);
  INIT_DELAYED_WORK(&sp->work, process_srcu);
  sp->per_cpu_ref =
      static_cast<struct srcu_struct_array *>(__alloc_percpu(sizeof(struct srcu_struct_array), alignof(struct srcu_struct_array)));
  return sp->per_cpu_ref ? 0 : -ENOMEM;
}

static bool cpu_is_possible(unsigned int cpu) { return possible_cpu_bits() & (1u << cpu); }

// Sums one field of every possible CPU's counters.
static unsigned long srcu_sum(struct srcu_struct *sp, unsigned long (srcu_struct_array::*field)[2], int idx) {
  unsigned long sum = 0;
  for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
    if (cpu_is_possible(cpu)) sum += READ_ONCE((per_cpu_ptr(sp->per_cpu_ref, cpu)->*field)[idx]);
  return sum;
}

static bool srcu_readers_active(struct srcu_struct *sp) {
  return srcu_sum(sp, &srcu_struct_array::c, 0) + srcu_sum(sp, &srcu_struct_array::c, 1) != 0;
}

void cleanup_srcu_struct(struct srcu_struct *sp) {
  // A reader still inside would touch freed counters: keep them and say so.
  if (WARN_ON(srcu_readers_active(sp))) return;
  free_percpu(sp->per_cpu_ref);
  sp->per_cpu_ref = nullptr;
}

// ---- Readers ----

int __srcu_read_lock(struct srcu_struct *sp) {
  int idx = READ_ONCE(sp->completed) & 1;
  struct srcu_struct_array *ref = this_cpu_ptr(sp->per_cpu_ref);
  ref->c[idx]++;
  smp_mb();  // the count is seen before anything of the read section
  ref->seq[idx]++;
  return idx;
}

void __srcu_read_unlock(struct srcu_struct *sp, int idx) {
  smp_mb();  // the read section is done before the count drops
  unsigned long flags;
  local_irq_save(flags);
  this_cpu_ptr(sp->per_cpu_ref)->c[idx]--;
  local_irq_restore(flags);
}

// ---- Grace periods ----

// Whether half `idx` holds no reader. The lock counts are summed before and after the reader
// counts: a reader that entered and left the half meanwhile (and so might have been counted on
// one CPU and not on another) changes them.
static bool srcu_readers_active_idx_check(struct srcu_struct *sp, int idx) {
  unsigned long seq = srcu_sum(sp, &srcu_struct_array::seq, idx);
  smp_mb();
  if (srcu_sum(sp, &srcu_struct_array::c, idx) != 0) return false;
  smp_mb();
  return srcu_sum(sp, &srcu_struct_array::seq, idx) == seq;
}

static bool try_check_zero(struct srcu_struct *sp, int idx, int trycount) {
  for (;;) {
    if (srcu_readers_active_idx_check(sp, idx)) return true;
    if (--trycount <= 0) return false;
    udelay(SRCU_RETRY_CHECK_DELAY);
  }
}

// New readers go to the other half from here on.
static void srcu_flip(struct srcu_struct *sp) {
  smp_mb();
  WRITE_ONCE(sp->completed, sp->completed + 1);
  smp_mb();
}

// Moves callbacks through the checks as far as the readers allow. Only the owner of the
// processing calls it.
static void srcu_advance_batches(struct srcu_struct *sp, int trycount) {
  int idx = 1 ^ (sp->completed & 1);
  if (rcu_batch_empty(&sp->batch_check0) && rcu_batch_empty(&sp->batch_check1)) return;
  // The half new readers do not use: once it is clear, batch_check1 has waited for both.
  if (!try_check_zero(sp, idx, trycount)) return;
  rcu_batch_move(&sp->batch_done, &sp->batch_check1);
  if (rcu_batch_empty(&sp->batch_check0)) return;
  srcu_flip(sp);
  rcu_batch_move(&sp->batch_check1, &sp->batch_check0);
  // The half readers just left; give it a second chance even from the work item, as readers
  // there are usually about to leave.
  if (!try_check_zero(sp, idx ^ 1, trycount < 2 ? 2 : trycount)) return;
  rcu_batch_move(&sp->batch_done, &sp->batch_check1);
}

static bool srcu_all_batches_empty(struct srcu_struct *sp) {
  return rcu_batch_empty(&sp->batch_queue) && rcu_batch_empty(&sp->batch_check0) &&
         rcu_batch_empty(&sp->batch_check1) && rcu_batch_empty(&sp->batch_done);
}

// Hands the processing back: nothing left means nobody owns it; else the work item comes back.
static void srcu_reschedule(struct srcu_struct *sp) {
  bool pending = true;
  if (srcu_all_batches_empty(sp)) {
    spin_guard_irq guard(&sp->queue_lock);
    if (srcu_all_batches_empty(sp)) {
      sp->running = false;
      pending = false;
    }
  }
  if (pending) queue_delayed_work(system_power_efficient_wq, &sp->work, SRCU_INTERVAL);
}

static void srcu_invoke_callbacks(struct srcu_struct *sp) {
  for (int i = 0; i < SRCU_CALLBACK_BATCH; i++) {
    struct rcu_head *head = rcu_batch_dequeue(&sp->batch_done);
    if (!head) break;
    local_bh_disable();
    head->func(head);
    local_bh_enable();
  }
}

void process_srcu(struct work_struct *work) {
  struct srcu_struct *sp = container_of(to_delayed_work(work), struct srcu_struct, work);
  {
    spin_guard_irq guard(&sp->queue_lock);
    rcu_batch_move(&sp->batch_check0, &sp->batch_queue);
  }
  srcu_advance_batches(sp, SRCU_WORK_TRYCOUNT);
  srcu_invoke_callbacks(sp);
  srcu_reschedule(sp);
}

void call_srcu(struct srcu_struct *sp, struct rcu_head *head, rcu_callback_t func) {
  head->next = nullptr;
  head->func = func;
  spin_guard_irqsave guard(&sp->queue_lock);
  rcu_batch_queue(&sp->batch_queue, head);
  if (!sp->running) {
    sp->running = true;
    queue_delayed_work(system_power_efficient_wq, &sp->work, 0);
  }
}

// Waits for a grace period. With nobody processing, the caller takes over and runs the checks
// itself, so an idle domain needs no sleep at all.
static void __synchronize_srcu(struct srcu_struct *sp, int trycount) {
  struct rcu_synchronize rcu;
  struct rcu_head *head = &rcu.head;
  bool done = false;
  init_completion(&rcu.completion);
  head->next = nullptr;
  head->func = wakeme_after_rcu;

  spin_guard_irq guard(&sp->queue_lock);
  if (!sp->running) {
    sp->running = true;
    rcu_batch_queue(&sp->batch_check0, head);
    guard.unlock();
    srcu_advance_batches(sp, trycount);
    if (!rcu_batch_empty(&sp->batch_done)) {
      // Everything before this caller ran when the last owner let go: the record is alone.
      BUG_ON(sp->batch_done.head != head);
      rcu_batch_dequeue(&sp->batch_done);
      done = true;
    }
    srcu_reschedule(sp);
  } else {
    rcu_batch_queue(&sp->batch_queue, head);
    guard.unlock();
  }
  if (!done) wait_for_completion(&rcu.completion);
}

void synchronize_srcu(struct srcu_struct *sp) {
  __synchronize_srcu(sp, rcu_gp_is_expedited() && !rcu_gp_is_normal() ? SYNCHRONIZE_SRCU_EXP_TRYCOUNT
                                                                       : SYNCHRONIZE_SRCU_TRYCOUNT);
}

void synchronize_srcu_expedited(struct srcu_struct *sp) { __synchronize_srcu(sp, SYNCHRONIZE_SRCU_EXP_TRYCOUNT); }

void srcu_barrier(struct srcu_struct *sp) { synchronize_srcu(sp); }

unsigned long srcu_batches_completed(struct srcu_struct *sp) { return READ_ONCE(sp->completed); }
