// Task work: order, cancellation, the final run at exit and the notify-resume kick.
#include <gtest/gtest.h>

#include <string>

#include <asm/thread_info_offsets.h>
#include "sys_fixture.h"
#include "task_fixture.h"
#include <vorex/errno.h>
#include <vorex/sched.h>
#include <vorex/task_work.h>

namespace {

std::string ran;
struct named_work {
  struct rcu_head head;
  char name;
};
void record(struct rcu_head *h) { ran += reinterpret_cast<named_work *>(h)->name; }
void other(struct rcu_head *h) { ran += reinterpret_cast<named_work *>(h)->name + ('a' - 'A'); }

void boot() {
  task_fixture::boot();
  sys_fixture::reset();
  ran.clear();
}

u32 ti_flags(struct task_struct *t) { return *(u32 *)((char *)t->stack + TI_FLAGS); }

}  // namespace

TEST(TaskWork, RunsNewestFirstAndEmptiesTheList) {
  boot();
  named_work w[3] = {{{}, 'A'}, {{}, 'B'}, {{}, 'C'}};
  for (auto &x : w) {
    init_task_work(&x.head, record);
    ASSERT_EQ(0, task_work_add(current, &x.head, false));
  }
  task_work_run();
  EXPECT_EQ("CBA", ran);
  EXPECT_EQ(nullptr, current->task_works);
  task_work_run();  // nothing left
  EXPECT_EQ("CBA", ran);
}

// A work queued by a running work runs in the same pass.
TEST(TaskWork, WorkAddedByAWorkRuns) {
  boot();
  static named_work second = {{}, 'S'};
  static named_work first = {{}, 'F'};
  init_task_work(&second.head, record);
  init_task_work(&first.head, [](struct rcu_head *h) {
    record(h);
    EXPECT_EQ(0, task_work_add(current, &second.head, false));
  });
  ASSERT_EQ(0, task_work_add(current, &first.head, false));
  task_work_run();
  EXPECT_EQ("FS", ran);
}

TEST(TaskWork, CancelRemovesTheLatestMatch) {
  boot();
  EXPECT_EQ(nullptr, task_work_cancel(current, record));  // empty list
  named_work a = {{}, 'A'}, b = {{}, 'B'}, c = {{}, 'C'};
  init_task_work(&a.head, record);
  init_task_work(&b.head, other);
  init_task_work(&c.head, record);
  for (auto *x : {&a, &b, &c}) ASSERT_EQ(0, task_work_add(current, &x->head, false));
  EXPECT_EQ(&c.head, task_work_cancel(current, record));
  EXPECT_EQ(nullptr, task_work_cancel(current, [](struct rcu_head *) {}));
  task_work_run();
  EXPECT_EQ("bA", ran);
}

TEST(TaskWork, ClosedAfterTheExitRun) {
  boot();
  named_work a = {{}, 'A'}, late = {{}, 'L'};
  init_task_work(&a.head, record);
  init_task_work(&late.head, record);
  ASSERT_EQ(0, task_work_add(current, &a.head, false));
  current->flags |= TF_EXITING;
  exit_task_work(current);
  EXPECT_EQ("A", ran);
  EXPECT_EQ(-ESRCH, task_work_add(current, &late.head, true));
  EXPECT_EQ(0, sys_fixture::kicks);
  EXPECT_EQ(nullptr, task_work_cancel(current, record));
  exit_task_work(current);  // a second run finds the list closed and leaves it so
  EXPECT_EQ(-ESRCH, task_work_add(current, &late.head, false));
  EXPECT_EQ("A", ran);
  current->flags &= ~TF_EXITING;
  current->task_works = nullptr;
}

// A running task's empty run does not close its list: only an exiting one's does.
TEST(TaskWork, EmptyRunOfALiveTaskKeepsTheListOpen) {
  boot();
  task_work_run();
  named_work a = {{}, 'A'};
  init_task_work(&a.head, record);
  EXPECT_EQ(0, task_work_add(current, &a.head, false));
  task_work_run();
  EXPECT_EQ("A", ran);
}

TEST(TaskWork, NotifySetsTheFlagAndKicksOnce) {
  boot();
  struct task_struct *p = sys_fixture::new_process(&init_task);
  ASSERT_NE(nullptr, p);
  named_work a = {{}, 'A'}, b = {{}, 'B'}, c = {{}, 'C'};
  for (auto *x : {&a, &b, &c}) init_task_work(&x->head, record);
  ASSERT_EQ(0, task_work_add(p, &a.head, false));
  EXPECT_EQ(0u, ti_flags(p) & (1u << TIF_NOTIFY_RESUME));
  EXPECT_EQ(0, sys_fixture::kicks);
  ASSERT_EQ(0, task_work_add(p, &b.head, true));
  EXPECT_NE(0u, ti_flags(p) & (1u << TIF_NOTIFY_RESUME));
  EXPECT_EQ(1, sys_fixture::kicks);
  // The flag is still set: the task is already on its way, no second kick.
  ASSERT_EQ(0, task_work_add(p, &c.head, true));
  EXPECT_EQ(1, sys_fixture::kicks);
  task_fixture::set_current(p);
  task_work_run();
  EXPECT_EQ("CBA", ran);
}
