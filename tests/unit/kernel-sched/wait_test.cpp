// Wait queues and completions with scripted tasks: a "task" is a record with a state word, the
// wake-up succeeds when the mode matches it, and a sleep runs a script instead of switching.
#include <functional>
#include <vector>
#include <gtest/gtest.h>

#include <vorex/completion.h>
#include <vorex/errno.h>
#include <vorex/jiffies.h>
#include <vorex/swait.h>
#include <vorex/wait.h>
#include "mm_fixture.h"
#include <vorex/mm.h>

#include <vorex/sched.h>

// A task record with the two signal conditions a sleep looks at.
struct test_task : task_struct {
  bool signal = false;  // any pending signal
  bool sigkill = false;
  // The state comes from the constructor, so waiters can start out sleeping, interruptible or
  // running.
  explicit test_task(long st = TASK_RUNNING) : task_struct{} { state = st; }
};

namespace {
// g_self is the current task; g_woken and g_wake_flags record each successful wake-up in order,
// side by side.
test_task g_self;
std::vector<task_struct *> g_woken;
std::vector<int> g_wake_flags;
// g_sleep is what a sleep does; it receives the timeout and returns the time left, and g_sleeps
// counts how many sleeps happened.
std::function<long(long)> g_sleep;  // what a sleep does; returns the time left
int g_sleeps;

// The wake-up succeeds only when the mode shares a bit with the state. It sets the task running,
// so a second wake of the same task returns 0 and is not recorded.
int wake(task_struct *p, unsigned mode, int flags) {
  if (!(p->state & (long)mode)) return 0;
  p->state = TASK_RUNNING;
  g_woken.push_back(p);
  g_wake_flags.push_back(flags);
  return 1;
}
void reset() {
  // The reset also clears g_self's signal flags, and the default sleep returns its full timeout,
  // as if no time passed.
  g_self = test_task{};
  g_woken.clear();
  g_wake_flags.clear();
  g_sleep = [](long t) { return t; };
  g_sleeps = 0;
}
}  // namespace

struct task_struct *get_current() { return &g_self; }
void set_current_state(long s) { g_self.state = s; }
void __set_current_state(long s) { g_self.state = s; }
// Only interruptible or wake-kill states see signals. An interruptible state sees any signal,
// while a killable one sees only sigkill; for example, TASK_KILLABLE with just a plain signal
// gives 0.
int signal_pending_state(long state, struct task_struct *p) {
  if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL))) return 0;
  auto *t = static_cast<test_task *>(p);
  if (!t->signal && !t->sigkill) return 0;
  return (state & TASK_INTERRUPTIBLE) || t->sigkill;
}
int default_wake_function(struct wait_queue_entry *e, unsigned mode, int flags, void *) {
  return wake(static_cast<task_struct *>(e->priv), mode, flags);
}
int try_to_wake_up(struct task_struct *p, unsigned state, int flags) { return wake(p, state, flags); }
int wake_up_state(struct task_struct *p, unsigned state) { return wake(p, state, 0); }
int wake_up_process(struct task_struct *p) { return wake(p, TASK_NORMAL, 0); }
// No task switch happens: the sleep is counted, and whatever the script returns is the time left.
long schedule_timeout(long t) {
  g_sleeps++;
  return g_sleep(t);
}
long io_schedule_timeout(long t) { return schedule_timeout(t); }
// schedule sleeps with no timeout, so it runs the same script.
void schedule() { schedule_timeout(MAX_SCHEDULE_TIMEOUT); }
bool is_kthread_should_stop() { return false; }

namespace {

// A queued entry of a scripted task.
struct waiter {
  test_task task{TASK_UNINTERRUPTIBLE};
  wait_queue_entry entry{};
  // The entry points back at its own task. Exclusive entries go behind the others, and
  // non-exclusive ones go to the front, as the order in the first test shows.
  waiter(wait_queue_head *q, bool exclusive, wait_queue_func_t f = default_wake_function) {
    entry.priv = &task;
    entry.func = f;
    INIT_LIST_HEAD(&entry.task_list);
    if (exclusive)
      add_wait_queue_exclusive(q, &entry);
    else
      add_wait_queue(q, &entry);
  }
};

// refuse returns 0, so the wake-up treats the entry as not woken.
int refuse(struct wait_queue_entry *, unsigned, int, void *) { return 0; }

}  // namespace

TEST(WaitQueue, WakeUpLimits) {
  reset();
  wait_queue_head q;
  init_waitqueue_head(&q);
  waiter ex1(&q, true), ex2(&q, true), a(&q, false), b(&q, false);
  // Order on the queue: b, a (non-exclusive, head), then ex1, ex2.
  __wake_up(&q, TASK_NORMAL, 1, nullptr);
  EXPECT_EQ((std::vector<task_struct *>{&b.task, &a.task, &ex1.task}), g_woken);
  // The woken tasks are put back to sleep so the second wake-up finds all four sleeping again.
  for (auto *t : {&ex1.task, &a.task, &b.task}) t->state = TASK_UNINTERRUPTIBLE;
  g_woken.clear();
  __wake_up(&q, TASK_NORMAL, 0, nullptr);
  EXPECT_EQ(4u, g_woken.size());
}

TEST(WaitQueue, EntriesThatRefuseDoNotUseTheLimit) {
  reset();
  wait_queue_head q;
  init_waitqueue_head(&q);
  waiter sleeping_interruptible(&q, true), keyed(&q, true, refuse), ready(&q, true), last(&q, true);
  sleeping_interruptible.task.state = TASK_INTERRUPTIBLE;
  // The interruptible task does not match the uninterruptible mode, and the keyed entry refuses.
  // Neither uses up the limit of one, so ready is woken and last is not.
  __wake_up(&q, TASK_UNINTERRUPTIBLE, 1, nullptr);
  EXPECT_EQ((std::vector<task_struct *>{&ready.task}), g_woken);
}

TEST(WaitQueue, SyncFlagOnlyForOneAndNullQueue) {
  reset();
  wait_queue_head q;
  init_waitqueue_head(&q);
  waiter a(&q, true), b(&q, true);
  // WF_SYNC is passed only for a wake-up of one; asking for two gives flags 0. Calls on a null
  // queue return without touching anything.
  __wake_up_sync(&q, TASK_NORMAL, 1);
  __wake_up_sync_key(&q, TASK_NORMAL, 2, nullptr);
  EXPECT_EQ((std::vector<int>{WF_SYNC, 0}), g_wake_flags);
  __wake_up_sync(nullptr, TASK_NORMAL, 1);
  __wake_up_sync_key(nullptr, TASK_NORMAL, 1, nullptr);
}

TEST(WaitQueue, PrepareToWaitEventWithPendingSignal) {
  struct {
    bool signal, sigkill;
    int state, ret;
  } cases[] = {{true, false, TASK_INTERRUPTIBLE, -ERESTARTSYS},
               {true, false, TASK_KILLABLE, 0},
               {false, true, TASK_KILLABLE, -ERESTARTSYS},
               {true, true, TASK_UNINTERRUPTIBLE, 0}};
  for (auto &c : cases) {
    reset();
    wait_queue_head q;
    init_waitqueue_head(&q);
    g_self.signal = c.signal, g_self.sigkill = c.sigkill;
    DEFINE_WAIT(w);
    // A pending signal the state honours returns -ERESTARTSYS and leaves the entry off the queue.
    // Otherwise the entry is queued and 0 is returned.
    EXPECT_EQ(c.ret, prepare_to_wait_event(&q, &w, c.state));
    EXPECT_EQ(c.ret == 0, waitqueue_active(&q));
    finish_wait(&q, &w);
  }
}

TEST(WaitQueue, AutoremoveAndFinishWait) {
  reset();
  wait_queue_head q;
  init_waitqueue_head(&q);
  DEFINE_WAIT(w);
  prepare_to_wait(&q, &w, TASK_UNINTERRUPTIBLE);
  wake_up(&q);
  EXPECT_FALSE(waitqueue_active(&q));
  EXPECT_TRUE(list_empty(&w.task_list));
  q.lock.rlock.lock = 1;  // held: finish_wait must not need it after an auto-removing wake-up
  finish_wait(&q, &w);
  EXPECT_EQ(TASK_RUNNING, g_self.state);
}

TEST(WaitQueue, WokenFlagSkipsTheSleep) {
  reset();
  wait_queue_head q;
  init_waitqueue_head(&q);
  DEFINE_WAIT_FUNC(w, woken_wake_function);
  add_wait_queue(&q, &w);
  g_self.state = TASK_INTERRUPTIBLE;
  wake_up(&q);
  // wake_up set the woken flag, so wait_woken returns the full 5 without sleeping and clears the
  // flag. The second call finds the flag clear, sleeps, and returns the script's 2.
  EXPECT_EQ(5, wait_woken(&w, TASK_INTERRUPTIBLE, 5));
  EXPECT_EQ(0, g_sleeps);
  EXPECT_EQ(0u, w.flags & WQ_FLAG_WOKEN);
  g_sleep = [](long) { return 2l; };
  EXPECT_EQ(2, wait_woken(&w, TASK_INTERRUPTIBLE, 5));
  remove_wait_queue(&q, &w);
}

TEST(BitWait, HashIndexOfTheZoneTable) {
  mmfix::build();
  u32 *words = static_cast<u32 *>(page_address(pfn_to_page(3)));
  for (int bit : {0, 5, 31}) {
    // The word's address is shifted left 5 and ORed with the bit number. The top 4 bits of its
    // 32-bit product with the constant pick one of 16 queues in the zone's wait table.
    u32 v = (u32)((uintptr_t)&words[7] << 5) | (u32)bit;
    EXPECT_EQ(&mmfix::normal()->wait_table[(u32)(v * 0x61C88647u) >> (32 - 4)], bit_waitqueue(&words[7], bit));
  }
  u32 *high = static_cast<u32 *>(page_address(pfn_to_page(1600)));
  // A word on page 1600 hashes into the movable zone's table instead of the normal zone's.
  EXPECT_GE(bit_waitqueue(high, 1), mmfix::movable()->wait_table);
  EXPECT_LT(bit_waitqueue(high, 1), mmfix::movable()->wait_table + 16);
}

TEST(BitWait, TimeoutPastDeadlineAndAtomicCounterAtZero) {
  reset();
  jiffies = 1000;
  struct wait_bit_key key = {nullptr, 0, 1000};
  // A timeout equal to jiffies is already due, so both calls return -EAGAIN without sleeping. With
  // 1010 the call sleeps once, then reports the pending signal as -EINTR.
  EXPECT_EQ(-EAGAIN, bit_wait_timeout(&key, TASK_UNINTERRUPTIBLE));
  EXPECT_EQ(-EAGAIN, bit_wait_io_timeout(&key, TASK_UNINTERRUPTIBLE));
  EXPECT_EQ(0, g_sleeps);
  key.timeout = 1010;
  g_self.signal = true;
  EXPECT_EQ(-EINTR, bit_wait_timeout(&key, TASK_INTERRUPTIBLE));
  EXPECT_EQ(1, g_sleeps);

  mmfix::build();
  reset();
  atomic_t *counter = static_cast<atomic_t *>(page_address(pfn_to_page(4)));
  atomic_set(counter, 0);
  static int actions;
  actions = 0;
  // The counter is already zero, so the wait returns at once and the action never runs.
  EXPECT_EQ(0, out_of_line_wait_on_atomic_t(counter, [](atomic_t *) { return ++actions, 0; }, TASK_UNINTERRUPTIBLE));
  EXPECT_EQ(0, actions);
}

// A bit-lock waiter that is interrupted after a wake-up already took it off the queue passes
// the wake-up to the next exclusive waiter.
TEST(BitWait, InterruptedLockWaiterPassesTheWakeUpOn) {
  mmfix::build();
  reset();
  u32 *word = static_cast<u32 *>(page_address(pfn_to_page(2)));
  *word = 1;  // bit 0 held by someone
  wait_queue_head *q = bit_waitqueue(word, 0);
  struct wait_bit_queue other;
  other.key = {word, 0, 0};
  test_task other_task{TASK_UNINTERRUPTIBLE};
  other.wait = {WQ_FLAG_EXCLUSIVE, &other_task, wake_bit_function, {}};
  INIT_LIST_HEAD(&other.wait.task_list);
  // The action: the holder releases the bit and wakes one waiter (us, queued first), then our
  // signal arrives.
  static u32 *s_word;
  s_word = word;
  auto action = [](struct wait_bit_key *, int) -> int {
    *s_word = 0;
    wake_up_bit(s_word, 0);
    return -EINTR;
  };
  struct wait_bit_queue me;
  me.key = {word, 0, 0};
  me.wait = {0, &g_self, wake_bit_function, {}};
  INIT_LIST_HEAD(&me.wait.task_list);
  // We are queued first and the other waiter second. The action releases the bit, wakes us, and
  // returns -EINTR, so the wake-up must pass on to the other waiter, as g_woken shows.
  prepare_to_wait_exclusive(q, &me.wait, TASK_UNINTERRUPTIBLE);
  add_wait_queue_exclusive(q, &other.wait);
  EXPECT_EQ(-EINTR, __wait_on_bit_lock(q, &me, action, TASK_UNINTERRUPTIBLE));
  EXPECT_EQ((std::vector<task_struct *>{&g_self, &other_task}), g_woken);
}

TEST(SimpleWait, LastQueuedIsWokenFirst) {
  reset();
  swait_queue_head q;
  init_swait_queue_head(&q);
  test_task t1{TASK_UNINTERRUPTIBLE}, t2{TASK_UNINTERRUPTIBLE};
  swait_queue w1{&t1, {}}, w2{&t2, {}};
  INIT_LIST_HEAD(&w1.task_list);
  INIT_LIST_HEAD(&w2.task_list);
  // list_add puts each entry at the head, so w2 ends up ahead of w1 and is the one swake_up wakes.
  list_add(&w1.task_list, &q.task_list);
  list_add(&w2.task_list, &q.task_list);
  swake_up(&q);
  EXPECT_EQ((std::vector<task_struct *>{&t2}), g_woken);
  swake_up_all(&q);
  EXPECT_EQ((std::vector<task_struct *>{&t2, &t1}), g_woken);
  EXPECT_FALSE(swait_active(&q));
  swake_up(&q);  // empty: nothing
}

TEST(Completion, CountsAreConsumedInOrder) {
  reset();
  struct completion x;
  init_completion(&x);
  // Two completes leave done at 2, and the two waits consume them without sleeping.
  complete(&x);
  complete(&x);
  wait_for_completion(&x);
  wait_for_completion(&x);
  EXPECT_EQ(0, g_sleeps);
  // The third sleeps until a complete() arrives during its sleep.
  g_sleep = [&](long t) {
    complete(&x);
    return t;
  };
  // The third wait finds done at 0 and sleeps once; the scripted sleep completes it, and the wait
  // consumes that count.
  wait_for_completion(&x);
  EXPECT_EQ(1, g_sleeps);
  EXPECT_EQ(0u, x.done);
}

TEST(Completion, CompleteAllAndTimeouts) {
  reset();
  struct completion x;
  init_completion(&x);
  complete_all(&x);
  // complete_all sets done to 0x7fffffff, and each wait still takes one from it.
  EXPECT_EQ(0x7fffffffu, x.done);
  for (int i = 0; i < 3; i++) wait_for_completion(&x);
  EXPECT_EQ(0x7fffffffu - 3, x.done);
  reinit_completion(&x);
  // An event that comes with the timeout counts as success.
  g_sleep = [&](long) {
    complete(&x);
    return 0l;
  };
  // The sleep returns 0 time left, but the event came with it, so the wait reports 1. Without the
  // event it reports 0.
  EXPECT_EQ(1u, wait_for_completion_timeout(&x, 10));
  g_sleep = [](long) { return 0l; };
  EXPECT_EQ(0u, wait_for_completion_timeout(&x, 10));
  g_self.signal = true;
  // A killable wait ignores a plain signal and simply times out with 0. The interruptible wait
  // sees that signal, and the killable wait returns -ERESTARTSYS once sigkill is set.
  EXPECT_EQ(0, wait_for_completion_killable_timeout(&x, 10));
  EXPECT_EQ(-ERESTARTSYS, wait_for_completion_interruptible(&x));
  g_self.sigkill = true;
  EXPECT_EQ(-ERESTARTSYS, wait_for_completion_killable(&x));
  EXPECT_EQ(0u, x.done);
}

TEST(Completion, TryWaitTakesNoLockWhenNothingIsDone) {
  reset();
  struct completion x;
  init_completion(&x);
  x.wait.lock.rlock.lock = 1;  // held: a try that needed it would spin for ever
  EXPECT_FALSE(try_wait_for_completion(&x));
  EXPECT_FALSE(completion_done(&x));
  x.wait.lock.rlock.lock = 0;
  complete(&x);
  EXPECT_TRUE(completion_done(&x));
  EXPECT_TRUE(try_wait_for_completion(&x));
  // The first successful try consumed the only count, so the second try fails.
  EXPECT_FALSE(try_wait_for_completion(&x));
}
