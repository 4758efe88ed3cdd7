// The line-discipline semaphore on host threads as tasks. Timed sleeps of the fixture return at
// once with the time used up, so a finite time-out expires on the first sleep.
#include <gtest/gtest.h>

#include "task_fixture.h"

#include <vector>

#include <vorex/sched.h>
#include <vorex/tty_ldsem.h>

namespace {

using tasks::runner;

// count() returns the raw counter, so the tests can check exactly how each operation changes it.
struct Ldsem : ::testing::Test {
  ld_semaphore sem;
  void SetUp() override { init_ldsem(&sem); }
  int count() { return atomic_read(&sem.count); }
};

TEST_F(Ldsem, ReadersShareAndTrylocks) {
  EXPECT_EQ(1, ldsem_down_read(&sem, MAX_SCHEDULE_TIMEOUT));
  EXPECT_EQ(1, ldsem_down_read(&sem, MAX_SCHEDULE_TIMEOUT));
  EXPECT_EQ(1, ldsem_down_read_trylock(&sem));
  // Each read holder adds 1 to the counter.
  EXPECT_EQ(3, count());
  // A write try-lock fails while readers hold the semaphore and leaves the counter exactly as it
  // was.
  EXPECT_EQ(0, ldsem_down_write_trylock(&sem));
  EXPECT_EQ(3, count());
  for (int i = 0; i < 3; i++) ldsem_up_read(&sem);
  EXPECT_EQ(0, count());
  EXPECT_EQ(1, ldsem_down_write_trylock(&sem));
  // A lone writer reads as -0xFFFF, which is 0xFFFF0001 as 32 bits. The negative count makes
  // readers' try-locks fail.
  EXPECT_EQ(-0xFFFF, count());
  EXPECT_EQ(0xFFFF0001u, unsigned(count()));
  EXPECT_EQ(0, ldsem_down_read_trylock(&sem));
  ldsem_up_write(&sem);
  EXPECT_EQ(0, count());
}

TEST_F(Ldsem, ReaderTimesOutBehindWriter) {
  ASSERT_EQ(1, ldsem_down_write(&sem, MAX_SCHEDULE_TIMEOUT));
  EXPECT_EQ(-0xFFFF, count());
  // Here the fixture's sleep uses up the 10 ticks at once. The reader times out with 0 and undoes
  // its wait bias and queue entry, leaving the counter at the writer's value.
  EXPECT_EQ(0, ldsem_down_read(&sem, 10));
  EXPECT_EQ(-0xFFFF, count());
  EXPECT_TRUE(list_empty(&sem.read_wait));
  EXPECT_EQ(0u, sem.wait_readers);
  // A timed-out writer also restores the counter and leaves write_wait empty.
  EXPECT_EQ(0, ldsem_down_write(&sem, 10));
  EXPECT_EQ(-0xFFFF, count());
  EXPECT_TRUE(list_empty(&sem.write_wait));
  ldsem_up_write(&sem);
  EXPECT_EQ(0, count());
}

TEST_F(Ldsem, WaitingReadersAreGrantedTogether) {
  ASSERT_EQ(1, ldsem_down_write(&sem, MAX_SCHEDULE_TIMEOUT));
  std::atomic<int> got{0};
  auto reader = [&] {
    if (ldsem_down_read(&sem, MAX_SCHEDULE_TIMEOUT)) got++;
  };
  runner r1(reader), r2(reader);
  ASSERT_TRUE(r1.wait_asleep());
  ASSERT_TRUE(r2.wait_asleep());
  // Each sleeping reader adds LDSEM_WAIT_BIAS on top of the writer's value.
  EXPECT_EQ(-0xFFFF + 2 * LDSEM_WAIT_BIAS, count());
  // A read try-lock fails while anyone waits.
  EXPECT_EQ(0, ldsem_down_read_trylock(&sem));
  // Releasing the write lock grants both queued readers at once, so the counter becomes their two
  // read counts.
  ldsem_up_write(&sem);
  ASSERT_TRUE(r1.wait_done());
  ASSERT_TRUE(r2.wait_done());
  EXPECT_EQ(2, got.load());
  EXPECT_EQ(2, count());
  ldsem_up_read(&sem);
  ldsem_up_read(&sem);
  EXPECT_EQ(0, count());
}

TEST_F(Ldsem, SecondWriterGoesBeforeEarlierReaders) {
  ASSERT_EQ(1, ldsem_down_write(&sem, MAX_SCHEDULE_TIMEOUT));
  std::mutex m;
  std::vector<char> order;
  runner reader([&] {
    ldsem_down_read(&sem, MAX_SCHEDULE_TIMEOUT);
    { std::lock_guard<std::mutex> g(m); order.push_back('r'); }
    ldsem_up_read(&sem);
  });
  ASSERT_TRUE(reader.wait_asleep());
  runner writer([&] {
    // The writer queues after the reader is already asleep.
    ldsem_down_write(&sem, MAX_SCHEDULE_TIMEOUT);
    { std::lock_guard<std::mutex> g(m); order.push_back('w'); }
    ldsem_up_write(&sem);
  });
  ASSERT_TRUE(writer.wait_asleep());
  // On release the queued writer is granted first, even though the reader waited longer.
  ldsem_up_write(&sem);
  ASSERT_TRUE(writer.wait_done());
  ASSERT_TRUE(reader.wait_done());
  ASSERT_EQ(2u, order.size());
  EXPECT_EQ('w', order[0]);
  EXPECT_EQ('r', order[1]);
  EXPECT_EQ(0, count());
}

TEST_F(Ldsem, StressKeepsCountBalanced) {
  std::atomic<int> writers_in{0}, readers_in{0};
  std::atomic<bool> bad{false};
  auto work = [&](bool write) {
    for (int i = 0; i < 2000; i++) {
      if (write) {
        ldsem_down_write(&sem, MAX_SCHEDULE_TIMEOUT);
        // The post-increment returns the old value, so a nonzero result means another writer was
        // inside. Any reader inside while a writer holds the lock is also an error.
        if (writers_in++ || readers_in) bad = true;
        writers_in--;
        ldsem_up_write(&sem);
      } else {
        ldsem_down_read(&sem, MAX_SCHEDULE_TIMEOUT);
        readers_in++;
        if (writers_in) bad = true;
        readers_in--;
        ldsem_up_read(&sem);
      }
    }
  };
  {
    runner a([&] { work(true); }), b([&] { work(false); }), c([&] { work(false); }), d([&] { work(true); });
  }
  EXPECT_FALSE(bad.load());
  EXPECT_EQ(0, count());
}

}  // namespace
