// Wait queues, their wake-up walk and wake callbacks, woken-flag waits, and waits on bits of
// words and on atomic counters through the zones' hashed queues.
#include <vorex/errno.h>
#include <vorex/jiffies.h>
#include <vorex/mmzone.h>
#include <vorex/sched.h>
#include <vorex/wait.h>

void __init_waitqueue_head(struct wait_queue_head *q, const char *, struct lock_class_key *) {
  spin_lock_init(&q->lock);
  INIT_LIST_HEAD(&q->task_list);
}

void add_wait_queue(struct wait_queue_head *q, struct wait_queue_entry *entry) {
  entry->flags &= ~WQ_FLAG_EXCLUSIVE;
  spin_guard_irqsave g(&q->lock);
  __add_wait_queue(q, entry);
}

void add_wait_queue_exclusive(struct wait_queue_head *q, struct wait_queue_entry *entry) {
  entry->flags |= WQ_FLAG_EXCLUSIVE;
  spin_guard_irqsave g(&q->lock);
  __add_wait_queue_tail(q, entry);
}

void remove_wait_queue(struct wait_queue_head *q, struct wait_queue_entry *entry) {
  spin_guard_irqsave g(&q->lock);
  __remove_wait_queue(q, entry);
}

// The walk every wake-up shares; the queue lock is held. A callback may unlink its own entry,
// so the successor is read first. Only woken exclusive entries count against nr_exclusive; a
// limit of 0 goes negative and never stops the walk.
void __wake_up_common(struct wait_queue_head *q, unsigned int mode, int nr_exclusive, int wake_flags, void *key) {
  struct list_head *pos = q->task_list.next, *next;
  for (; pos != &q->task_list; pos = next) {
    next = pos->next;
    auto *curr = container_of(pos, struct wait_queue_entry, task_list);
    unsigned flags = curr->flags;
    if (curr->func(curr, mode, wake_flags, key) && (flags & WQ_FLAG_EXCLUSIVE) && !--nr_exclusive) break;
  }
}

void __wake_up(struct wait_queue_head *q, unsigned int mode, int nr, void *key) {
  spin_guard_irqsave g(&q->lock);
  __wake_up_common(q, mode, nr, 0, key);
}

void __wake_up_locked(struct wait_queue_head *q, unsigned int mode, int nr) { __wake_up_common(q, mode, nr, 0, nullptr); }

void __wake_up_locked_key(struct wait_queue_head *q, unsigned int mode, void *key) { __wake_up_common(q, mode, 1, 0, key); }

// The sync flag tells the wake-up that the waker is about to sleep; it only means something
// when exactly one task is woken.
void __wake_up_sync_key(struct wait_queue_head *q, unsigned int mode, int nr, void *key) {
  if (!q) return;
  int wake_flags = nr == 1 ? WF_SYNC : 0;
  spin_guard_irqsave g(&q->lock);
  __wake_up_common(q, mode, nr, wake_flags, key);
}

void __wake_up_sync(struct wait_queue_head *q, unsigned int mode, int nr) { __wake_up_sync_key(q, mode, nr, nullptr); }

void prepare_to_wait(struct wait_queue_head *q, struct wait_queue_entry *entry, int state) {
  entry->flags &= ~WQ_FLAG_EXCLUSIVE;
  spin_guard_irqsave g(&q->lock);
  if (list_empty(&entry->task_list)) __add_wait_queue(q, entry);
  set_current_state(state);
}

void prepare_to_wait_exclusive(struct wait_queue_head *q, struct wait_queue_entry *entry, int state) {
  entry->flags |= WQ_FLAG_EXCLUSIVE;
  spin_guard_irqsave g(&q->lock);
  if (list_empty(&entry->task_list)) __add_wait_queue_tail(q, entry);
  set_current_state(state);
}

long prepare_to_wait_event(struct wait_queue_head *q, struct wait_queue_entry *entry, int state) {
  if (signal_pending_state(state, current)) return -ERESTARTSYS;
  entry->priv = current;
  entry->func = autoremove_wake_function;
  spin_guard_irqsave g(&q->lock);
  if (list_empty(&entry->task_list)) {
    if (entry->flags & WQ_FLAG_EXCLUSIVE)
      __add_wait_queue_tail(q, entry);
    else
      __add_wait_queue(q, entry);
  }
  set_current_state(state);
  return 0;
}

// Both pointers must point back at the entry: a wake-up on another CPU may be in the middle of
// list_del_init, and only when it finished with both is the entry safe to leave.
static bool entry_unqueued_careful(const struct list_head *l) {
  const struct list_head *next = READ_ONCE(l->next);
  return next == l && next == l->prev;
}

void finish_wait(struct wait_queue_head *q, struct wait_queue_entry *entry) {
  __set_current_state(TASK_RUNNING);
  if (!entry_unqueued_careful(&entry->task_list)) {
    spin_guard_irqsave g(&q->lock);
    list_del_init(&entry->task_list);
  }
}

// A bit-lock waiter that gives up: if a wake-up already took it off the queue, that wake-up
// was meant for one exclusive waiter, so it is passed on to the next.
void abort_exclusive_wait(struct wait_queue_head *q, struct wait_queue_entry *entry, unsigned int mode, void *key) {
  __set_current_state(TASK_RUNNING);
  spin_guard_irqsave g(&q->lock);
  if (!list_empty(&entry->task_list))
    list_del_init(&entry->task_list);
  else if (waitqueue_active(q))
    __wake_up_locked_key(q, mode, key);
}

int autoremove_wake_function(struct wait_queue_entry *entry, unsigned mode, int sync, void *key) {
  int ret = default_wake_function(entry, mode, sync, key);
  if (ret) list_del_init(&entry->task_list);
  return ret;
}

// The woken flag is published before the task can run and test it in wait_woken.
int woken_wake_function(struct wait_queue_entry *entry, unsigned mode, int sync, void *key) {
  smp_wmb();
  entry->flags |= WQ_FLAG_WOKEN;
  return default_wake_function(entry, mode, sync, key);
}

long wait_woken(struct wait_queue_entry *entry, unsigned mode, long timeout) {
  set_current_state(mode);
  if (!(entry->flags & WQ_FLAG_WOKEN) && !is_kthread_should_stop()) timeout = schedule_timeout(timeout);
  __set_current_state(TASK_RUNNING);
  entry->flags &= ~WQ_FLAG_WOKEN;
  smp_mb();
  return timeout;
}

static bool test_word_bit(const void *word, int bit) {
  return (__atomic_load_n(static_cast<const u32 *>(word), __ATOMIC_RELAXED) >> bit) & 1;
}

int wake_bit_function(struct wait_queue_entry *entry, unsigned mode, int sync, void *arg) {
  auto *key = static_cast<struct wait_bit_key *>(arg);
  auto *wbq = container_of(entry, struct wait_bit_queue, wait);
  if (wbq->key.flags != key->flags || wbq->key.bit_nr != key->bit_nr || test_word_bit(key->flags, key->bit_nr))
    return 0;
  return autoremove_wake_function(entry, mode, sync, key);
}

int wake_atomic_t_function(struct wait_queue_entry *entry, unsigned mode, int sync, void *arg) {
  auto *key = static_cast<struct wait_bit_key *>(arg);
  auto *wbq = container_of(entry, struct wait_bit_queue, wait);
  if (wbq->key.flags != key->flags || wbq->key.bit_nr != key->bit_nr ||
      atomic_read(static_cast<atomic_t *>(key->flags)) != 0)
    return 0;
  return autoremove_wake_function(entry, mode, sync, key);
}

// The queue of a word's bit: hashed by the word's address and the bit in the zone that holds
// the word, so waited-on objects need no queue of their own.
struct wait_queue_head *bit_waitqueue(void *word, int bit) {
  struct zone *zone = page_zone(virt_to_page(word));
  u32 val = (u32)((uintptr_t)word << 5) | (u32)bit;
  return &zone->wait_table[(u32)(val * 0x61C88647u) >> (32 - zone->wait_table_bits)];
}

int __wait_on_bit(struct wait_queue_head *q, struct wait_bit_queue *wbq, wait_bit_action_f *action, unsigned mode) {
  int ret = 0;
  do {
    prepare_to_wait(q, &wbq->wait, (int)mode);
    if (test_word_bit(wbq->key.flags, wbq->key.bit_nr)) ret = action(&wbq->key, (int)mode);
  } while (test_word_bit(wbq->key.flags, wbq->key.bit_nr) && !ret);
  finish_wait(q, &wbq->wait);
  return ret;
}

int __wait_on_bit_lock(struct wait_queue_head *q, struct wait_bit_queue *wbq, wait_bit_action_f *action,
                       unsigned mode) {
  u32 *word = static_cast<u32 *>(wbq->key.flags);
  u32 mask = 1u << wbq->key.bit_nr;
  do {
    prepare_to_wait_exclusive(q, &wbq->wait, (int)mode);
    if (test_word_bit(word, wbq->key.bit_nr)) {
      int ret = action(&wbq->key, (int)mode);
      if (!ret) continue;
      abort_exclusive_wait(q, &wbq->wait, mode, &wbq->key);
      return ret;
    }
  } while (__atomic_fetch_or(word, mask, __ATOMIC_SEQ_CST) & mask);
  finish_wait(q, &wbq->wait);
  return 0;
}

static void init_bit_queue(struct wait_bit_queue *wbq, void *word, int bit, wait_queue_func_t func) {
  wbq->key = {word, bit, 0};
  wbq->wait.flags = 0;
  wbq->wait.priv = current;
  wbq->wait.func = func;
  INIT_LIST_HEAD(&wbq->wait.task_list);
}

int out_of_line_wait_on_bit(void *word, int bit, wait_bit_action_f *action, unsigned mode) {
  struct wait_bit_queue wbq;
  init_bit_queue(&wbq, word, bit, wake_bit_function);
  return __wait_on_bit(bit_waitqueue(word, bit), &wbq, action, mode);
}

int out_of_line_wait_on_bit_timeout(void *word, int bit, wait_bit_action_f *action, unsigned mode,
                                    unsigned long timeout) {
  struct wait_bit_queue wbq;
  init_bit_queue(&wbq, word, bit, wake_bit_function);
  wbq.key.timeout = jiffies + timeout;
  return __wait_on_bit(bit_waitqueue(word, bit), &wbq, action, mode);
}

int out_of_line_wait_on_bit_lock(void *word, int bit, wait_bit_action_f *action, unsigned mode) {
  struct wait_bit_queue wbq;
  init_bit_queue(&wbq, word, bit, wake_bit_function);
  return __wait_on_bit_lock(bit_waitqueue(word, bit), &wbq, action, mode);
}

int out_of_line_wait_on_atomic_t(atomic_t *counter, int (*action)(atomic_t *), unsigned mode) {
  struct wait_queue_head *q = bit_waitqueue(counter, 0);
  struct wait_bit_queue wbq;
  init_bit_queue(&wbq, counter, WAIT_ATOMIC_T_BIT_NR, wake_atomic_t_function);
  int ret = 0;
  do {
    prepare_to_wait(q, &wbq.wait, (int)mode);
    if (atomic_read(counter) == 0) break;
    ret = action(counter);
  } while (!ret && atomic_read(counter) != 0);
  finish_wait(q, &wbq.wait);
  return ret;
}

// The emptiness test takes no lock: the waker's own full barrier orders it after the change
// of the bit, and the waiter's barrier after its state store orders the queueing.
void __wake_up_bit(struct wait_queue_head *q, void *word, int bit) {
  struct wait_bit_key key = __WAIT_BIT_KEY_INITIALIZER(word, bit);
  if (waitqueue_active(q)) __wake_up(q, TASK_NORMAL, 1, &key);
}

void wake_up_bit(void *word, int bit) { __wake_up_bit(bit_waitqueue(word, bit), word, bit); }

void wake_up_atomic_t(atomic_t *counter) {
  __wake_up_bit(bit_waitqueue(counter, 0), counter, WAIT_ATOMIC_T_BIT_NR);
}

static int bit_wait_result(int mode) { return signal_pending_state(mode, current) ? -EINTR : 0; }

int bit_wait(struct wait_bit_key *, int mode) {
  schedule();
  return bit_wait_result(mode);
}

int bit_wait_io(struct wait_bit_key *, int mode) {
  io_schedule_timeout(MAX_SCHEDULE_TIMEOUT);
  return bit_wait_result(mode);
}

// The deadline is compared in the low 32 bits, which stay right across the tick count's wrap.
static long bit_wait_left(const struct wait_bit_key *key) { return (long)(s32)((u32)key->timeout - (u32)jiffies); }

int bit_wait_timeout(struct wait_bit_key *key, int mode) {
  long left = bit_wait_left(key);
  if (left <= 0) return -EAGAIN;
  schedule_timeout(left);
  return bit_wait_result(mode);
}

int bit_wait_io_timeout(struct wait_bit_key *key, int mode) {
  long left = bit_wait_left(key);
  if (left <= 0) return -EAGAIN;
  io_schedule_timeout(left);
  return bit_wait_result(mode);
}
