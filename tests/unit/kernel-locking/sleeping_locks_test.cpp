// Mutexes, wait/wound mutexes, semaphores and rw-semaphores on host threads as tasks.
#include <gtest/gtest.h>

#include "task_fixture.h"

#include <vorex/errno.h>
#include <vorex/mutex.h>
#include <vorex/rwsem.h>
#include <vorex/semaphore.h>
#include <vorex/ww_mutex.h>

namespace {

using tasks::runner;

class SleepingLocks : public ::testing::Test {
protected:
  void SetUp() override {
    auto *t = tasks::self();
    t->sig_pending = t->sigkill = false;
    t->sleeps = 0;
  }
};

// A test that gives up on a thread still asleep ends with a message rather than hanging.
TEST(SleepingLocksFixture, ThreadThatNeverFinishesEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        runner::finish_limit_seconds = 1;
        static struct semaphore never;
        sema_init(&never, 0);
        runner r([] { down(&never); });
        (void)r.wait_asleep();
      },
      "a test thread never finished");
}

TEST_F(SleepingLocks, MutexTrylockAndUncontendedPaths) {
  DEFINE_MUTEX(m);
  EXPECT_EQ(1, mutex_trylock(&m));
  EXPECT_EQ(0, atomic_read(&m.count));
  EXPECT_EQ(0, mutex_trylock(&m));
  EXPECT_EQ(0, atomic_read(&m.count));
  mutex_unlock(&m);
  EXPECT_EQ(1, atomic_read(&m.count));
  // After a contended episode (count -1) with nobody left waiting, the unlock frees it and
  // wakes no one.
  atomic_set(&m.count, -1);
  mutex_unlock(&m);
  EXPECT_EQ(1, atomic_read(&m.count));
  EXPECT_TRUE(list_empty(&m.wait_list));
}

TEST_F(SleepingLocks, MutexInterruptibleWithSignalPending) {
  DEFINE_MUTEX(m);
  tasks::self()->sig_pending = true;
  // The fast path does not look at signals.
  EXPECT_EQ(0, mutex_lock_interruptible(&m));
  // Held: -EINTR at once; the count stays negative and the waiter is gone.
  EXPECT_EQ(-EINTR, mutex_lock_interruptible(&m));
  EXPECT_EQ(0, tasks::self()->sleeps.load());
  EXPECT_LT(atomic_read(&m.count), 0);
  EXPECT_TRUE(list_empty(&m.wait_list));
  mutex_unlock(&m);
  EXPECT_EQ(1, atomic_read(&m.count));
}

TEST_F(SleepingLocks, MutexKillableIgnoresOrdinarySignalsButNotSigkill) {
  DEFINE_MUTEX(m);
  mutex_lock(&m);
  int got = 1;
  runner r([&] {
    tasks::self()->sig_pending = true;  // an ordinary signal: keeps waiting
    got = mutex_lock_killable(&m);
  });
  ASSERT_TRUE(r.wait_asleep());
  mutex_unlock(&m);
  ASSERT_TRUE(r.wait_done());
  EXPECT_EQ(0, got);
  EXPECT_EQ(0, atomic_read(&m.count));  // held, no waiters
  runner k([&] { got = mutex_lock_killable(&m); });
  ASSERT_TRUE(k.wait_asleep());
  tasks::signal(&k.task(), true);
  ASSERT_TRUE(k.wait_done());
  EXPECT_EQ(-EINTR, got);
  EXPECT_TRUE(list_empty(&m.wait_list));
  mutex_unlock(&m);
}

// The unlock picks the head waiter under the wait lock and wakes it after dropping the lock.
// In between, the waiter is killed, takes the free lock, releases it and exits: the wake-up
// must still reach a live task record.
TEST_F(SleepingLocks, MutexUnlockWakesAWaiterThatExitedMeanwhile) {
  DEFINE_MUTEX(m);
  mutex_lock(&m);
  tasks::wakes_after_free = 0;
  int got = 1;
  runner k([&] {
    got = mutex_lock_killable(&m);
    if (got == 0) mutex_unlock(&m);
  });
  ASSERT_TRUE(k.wait_asleep());
  tasks::before_next_wake = [&] {
    tasks::signal(&k.task(), true);
    EXPECT_TRUE(k.wait_done());
  };
  mutex_unlock(&m);
  ASSERT_TRUE(k.wait_done());
  EXPECT_TRUE(k.task().freed);
  EXPECT_EQ(0, tasks::wakes_after_free.load());
  EXPECT_EQ(1, atomic_read(&m.count));
  EXPECT_TRUE(list_empty(&m.wait_list));
}

TEST_F(SleepingLocks, MutexWaitersAreServedInArrivalOrder) {
  DEFINE_MUTEX(m);
  mutex_lock(&m);
  std::atomic<int> order{0};
  int first = 0, second = 0;
  runner a([&] {
    mutex_lock(&m);
    first = ++order;
    mutex_unlock(&m);
  });
  ASSERT_TRUE(a.wait_asleep());
  runner b([&] {
    mutex_lock(&m);
    second = ++order;
    mutex_unlock(&m);
  });
  ASSERT_TRUE(b.wait_asleep());
  mutex_unlock(&m);
  ASSERT_TRUE(a.wait_done());
  ASSERT_TRUE(b.wait_done());
  EXPECT_EQ(1, first);
  EXPECT_EQ(2, second);
  EXPECT_EQ(1, atomic_read(&m.count));
}

TEST_F(SleepingLocks, AtomicDecAndMutexLock) {
  DEFINE_MUTEX(m);
  atomic_t c = ATOMIC_INIT(3);
  EXPECT_EQ(0, atomic_dec_and_mutex_lock(&c, &m));
  EXPECT_EQ(2, atomic_read(&c));
  EXPECT_EQ(1, atomic_read(&m.count));
  atomic_set(&c, 1);
  EXPECT_EQ(1, atomic_dec_and_mutex_lock(&c, &m));
  EXPECT_EQ(0, atomic_read(&c));
  EXPECT_EQ(0, atomic_read(&m.count));
  mutex_unlock(&m);
}

TEST_F(SleepingLocks, WwMutexOlderWaitsYoungerBacksOff) {
  struct ww_mutex l5, l7;
  ww_mutex_init(&l5, nullptr);
  ww_mutex_init(&l7, nullptr);
  struct ww_acquire_ctx c5 = {nullptr, 5, 0}, c7 = {nullptr, 7, 0};
  ASSERT_EQ(0, ww_mutex_lock(&l5, &c5));
  EXPECT_EQ(-EALREADY, ww_mutex_lock(&l5, &c5));
  EXPECT_EQ(149, EALREADY);
  ww_mutex_unlock(&l5);  // -EALREADY left the count decremented; back to a clean state
  __mutex_init(&l5.base, nullptr, nullptr);
  ASSERT_EQ(0, ww_mutex_lock(&l5, &c5));
  int older = 1, younger = 1;
  runner r7([&] {
    ASSERT_EQ(0, ww_mutex_lock(&l7, &c7));
    // Wait until stamp 5 queues on l7, then meet its lock: the younger backs off.
    while (list_empty(&l7.base.wait_list)) std::this_thread::yield();
    younger = ww_mutex_lock(&l5, &c7);
    ww_mutex_unlock(&l7);
  });
  runner r5([&] {
    while (!READ_ONCE(l7.ctx)) std::this_thread::yield();
    older = ww_mutex_lock(&l7, &c5);  // the older context waits
  });
  ASSERT_TRUE(r7.wait_done());
  ASSERT_TRUE(r5.wait_done());
  EXPECT_EQ(-EDEADLK, younger);
  EXPECT_EQ(45, EDEADLK);
  EXPECT_EQ(0, older);
  EXPECT_EQ(&c5, l7.ctx);
  EXPECT_EQ(2u, c5.acquired);
  EXPECT_EQ(0u, c7.acquired);
  EXPECT_TRUE(list_empty(&l5.base.wait_list));
  ww_mutex_unlock(&l7);
  ww_mutex_unlock(&l5);
  EXPECT_EQ(0u, c5.acquired);
}

TEST_F(SleepingLocks, SemaphoreTrylockTimeoutAndSignals) {
  struct semaphore s;
  sema_init(&s, 0);
  EXPECT_EQ(1, down_trylock(&s));
  EXPECT_EQ(0, s.count);
  sema_init(&s, 2);
  EXPECT_EQ(0, down_trylock(&s));
  EXPECT_EQ(1, s.count);
  sema_init(&s, 0);
  EXPECT_EQ(-ETIME, down_timeout(&s, 0));
  EXPECT_EQ(62, ETIME);
  tasks::self()->sig_pending = true;
  EXPECT_EQ(-EINTR, down_interruptible(&s));
  EXPECT_EQ(0, tasks::self()->sleeps.load());
  EXPECT_TRUE(list_empty(&s.wait_list));
  EXPECT_EQ(0, s.count);
  sema_init(&s, 1);
  EXPECT_EQ(0, down_interruptible(&s));
}

TEST_F(SleepingLocks, SemaphoreUpHandsTheUnitToTheWaiter) {
  struct semaphore s;
  sema_init(&s, 0);
  int got = 1;
  runner r([&] { got = down_interruptible(&s); });
  ASSERT_TRUE(r.wait_asleep());
  up(&s);
  // The unit went to the waiter: a trylock in between finds nothing.
  EXPECT_EQ(0, s.count);
  EXPECT_EQ(1, down_trylock(&s));
  ASSERT_TRUE(r.wait_done());
  EXPECT_EQ(0, got);
  EXPECT_EQ(0, s.count);
}

TEST_F(SleepingLocks, RwsemReadersQueueBehindWriterAndAreGrantedInBatches) {
  DECLARE_RWSEM(sem);
  down_read(&sem);
  down_read(&sem);
  runner w([&] {
    down_write(&sem);
    // Readers queued behind us while we hold it (the queue is read under its lock: the
    // other threads are adding themselves to it meanwhile).
    while ([&] {
      spin_lock(&sem.wait_lock);
      unsigned n = 0;
      for (auto *p = sem.wait_list.next; p != &sem.wait_list; p = p->next) n++;
      bool more = sem.activity == -1 && n < 3;
      spin_unlock(&sem.wait_lock);
      return more;
    }()) std::this_thread::yield();
    up_write(&sem);
  });
  ASSERT_TRUE(w.wait_asleep());
  // A writer waits: a new reader queues even though only readers hold the lock.
  EXPECT_EQ(0, down_read_trylock(&sem));
  runner r1([&] { down_read(&sem); });
  ASSERT_TRUE(r1.wait_asleep());
  EXPECT_EQ(2, sem.activity);
  up_read(&sem);
  up_read(&sem);  // the last reader wakes the writer
  // The woken writer takes the lock itself when it runs: until then a free lock would go to
  // any writer that asks, so the next waiters arrive only once it holds it.
  ASSERT_TRUE(tasks::wait_for([&] {
    spin_lock(&sem.wait_lock);
    bool held = sem.activity == -1;
    spin_unlock(&sem.wait_lock);
    return held;
  }));
  runner r2([&] { down_read(&sem); });
  ASSERT_TRUE(r2.wait_asleep());
  runner w2([&] {
    down_write(&sem);
    up_write(&sem);
  });
  ASSERT_TRUE(w2.wait_asleep());
  // up_write grants both readers at the head, not the writer behind them.
  ASSERT_TRUE(w.wait_done());
  ASSERT_TRUE(r1.wait_done());
  ASSERT_TRUE(r2.wait_done());
  EXPECT_EQ(2, sem.activity);
  EXPECT_FALSE(w2.done());
  up_read(&sem);
  up_read(&sem);
  ASSERT_TRUE(w2.wait_done());
  EXPECT_EQ(0, sem.activity);
}

// A granted reader may run before its waker's wake-up (another wake-up came first) and exit:
// the wake-up must still reach a live task record.
TEST_F(SleepingLocks, RwsemGrantedReaderThatExitsBeforeItsWakeUp) {
  DECLARE_RWSEM(sem);
  down_write(&sem);
  tasks::wakes_after_free = 0;
  runner r([&] { down_read(&sem); });
  ASSERT_TRUE(r.wait_asleep());
  tasks::before_next_wake = [&] {
    wake_up_process(tasks::as_task(&r.task()));  // a stray wake-up
    EXPECT_TRUE(r.wait_done());
  };
  up_write(&sem);
  ASSERT_TRUE(r.wait_done());
  EXPECT_TRUE(r.task().freed);
  EXPECT_EQ(0, tasks::wakes_after_free.load());
  EXPECT_EQ(1, sem.activity);  // the exited reader's hold
  up_read(&sem);
  EXPECT_EQ(0, sem.activity);
}

TEST_F(SleepingLocks, RwsemDowngradeGrantsReadersAtTheHead) {
  DECLARE_RWSEM(sem);
  down_write(&sem);
  runner r1([&] { down_read(&sem); });
  ASSERT_TRUE(r1.wait_asleep());
  runner r2([&] { down_read(&sem); });
  ASSERT_TRUE(r2.wait_asleep());
  runner w([&] {
    down_write(&sem);
    up_write(&sem);
  });
  ASSERT_TRUE(w.wait_asleep());
  downgrade_write(&sem);
  EXPECT_EQ(3, sem.activity);
  ASSERT_TRUE(r1.wait_done());
  ASSERT_TRUE(r2.wait_done());
  EXPECT_FALSE(w.done());
  up_read(&sem);
  up_read(&sem);
  up_read(&sem);
  ASSERT_TRUE(w.wait_done());
  EXPECT_EQ(0, sem.activity);
}

TEST_F(SleepingLocks, RwsemTrylocksAndIsLocked) {
  DECLARE_RWSEM(sem);
  EXPECT_EQ(0, rwsem_is_locked(&sem));
  down_read(&sem);
  runner w([&] {
    down_write(&sem);
    up_write(&sem);
  });
  ASSERT_TRUE(w.wait_asleep());
  // The moment after the last reader left, before the woken writer runs: it is still queued.
  spin_lock(&sem.wait_lock);
  sem.activity = 0;
  spin_unlock(&sem.wait_lock);
  // A free lock goes to any writer that asks, queue or not; readers queue behind the writer.
  EXPECT_EQ(0, down_read_trylock(&sem));
  EXPECT_EQ(1, down_write_trylock(&sem));
  EXPECT_EQ(-1, sem.activity);
  EXPECT_FALSE(w.done());
  up_write(&sem);
  ASSERT_TRUE(w.wait_done());
  // A busy wait lock answers "locked" even for a free rw-semaphore.
  spin_lock(&sem.wait_lock);
  EXPECT_EQ(1, rwsem_is_locked(&sem));
  spin_unlock(&sem.wait_lock);
  EXPECT_EQ(0, rwsem_is_locked(&sem));
}

// A killable writer queued between readers gives up: the readers behind it are now at the head
// and must be granted with the readers holding the lock, not left asleep.
TEST_F(SleepingLocks, RwsemKilledWriterLeavesNoReaderAsleep) {
  DECLARE_RWSEM(sem);
  down_read(&sem);
  int wret = 1;
  runner w([&] { wret = down_write_killable(&sem); });
  ASSERT_TRUE(w.wait_asleep());
  runner r([&] { down_read(&sem); });
  ASSERT_TRUE(r.wait_asleep());
  tasks::signal(&w.task(), true);
  ASSERT_TRUE(w.wait_done());
  EXPECT_EQ(-EINTR, wret);
  ASSERT_TRUE(r.wait_done());
  EXPECT_EQ(2, sem.activity);
  up_read(&sem);
  up_read(&sem);
  EXPECT_EQ(0, sem.activity);
  EXPECT_TRUE(list_empty(&sem.wait_list));
}

}  // namespace
