// Simple wait queues: no callbacks, so a wake-up is a direct task wake.
#include <vorex/errno.h>
#include <vorex/irqflags.h>
#include <vorex/swait.h>

void __init_swait_queue_head(struct swait_queue_head *q, const char *, struct lock_class_key *) {
  raw_spin_lock_init(&q->lock);
  INIT_LIST_HEAD(&q->task_list);
}

// Waiters go to the head, so the one queued last is woken first.
void __prepare_to_swait(struct swait_queue_head *q, struct swait_queue *wait) {
  wait->task = current;
  if (list_empty(&wait->task_list)) list_add(&wait->task_list, &q->task_list);
}

void prepare_to_swait(struct swait_queue_head *q, struct swait_queue *wait, int state) {
  unsigned long flags;
  raw_spin_lock_irqsave(&q->lock, flags);
  __prepare_to_swait(q, wait);
  set_current_state(state);
  raw_spin_unlock_irqrestore(&q->lock, flags);
}

long prepare_to_swait_event(struct swait_queue_head *q, struct swait_queue *wait, int state) {
  if (signal_pending_state(state, current)) return -ERESTARTSYS;
  prepare_to_swait(q, wait, state);
  return 0;
}

void __finish_swait(struct swait_queue_head *, struct swait_queue *wait) {
  __set_current_state(TASK_RUNNING);
  if (!list_empty(&wait->task_list)) list_del_init(&wait->task_list);
}

void finish_swait(struct swait_queue_head *q, struct swait_queue *wait) {
  __set_current_state(TASK_RUNNING);
  if (!list_empty(&wait->task_list)) {
    unsigned long flags;
    raw_spin_lock_irqsave(&q->lock, flags);
    list_del_init(&wait->task_list);
    raw_spin_unlock_irqrestore(&q->lock, flags);
  }
}

void swake_up_locked(struct swait_queue_head *q) {
  if (list_empty(&q->task_list)) return;
  auto *curr = container_of(q->task_list.next, struct swait_queue, task_list);
  wake_up_process(curr->task);
  list_del_init(&curr->task_list);
}

void swake_up(struct swait_queue_head *q) {
  if (!swait_active(q)) return;
  unsigned long flags;
  raw_spin_lock_irqsave(&q->lock, flags);
  swake_up_locked(q);
  raw_spin_unlock_irqrestore(&q->lock, flags);
}

// Wakes everyone, dropping the lock between two wake-ups so interrupts are not held off for
// the whole list; the waiters are first moved to a private list so late arrivals are left.
void swake_up_all(struct swait_queue_head *q) {
  if (!swait_active(q)) return;
  struct list_head tmp;
  INIT_LIST_HEAD(&tmp);
  _raw_spin_lock_irq(&q->lock);
  list_splice_init(&q->task_list, &tmp);
  while (!list_empty(&tmp)) {
    auto *curr = container_of(tmp.next, struct swait_queue, task_list);
    wake_up_state(curr->task, TASK_NORMAL);
    list_del_init(&curr->task_list);
    if (list_empty(&tmp)) break;
    _raw_spin_unlock_irq(&q->lock);
    _raw_spin_lock_irq(&q->lock);
  }
  _raw_spin_unlock_irq(&q->lock);
}
