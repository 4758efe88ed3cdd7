// Pid allocation, lookup and release.
#include <gtest/gtest.h>

#include <vector>

#include "kernel_fixture.h"
#include "task_fixture.h"
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/pid.h>
#include <vorex/sched.h>
#include <vorex/signal.h>

// Folds an error pointer into its negative errno, so one EXPECT_EQ covers both outcomes. For
// example, ERR_PTR(-EAGAIN) gives -EAGAIN, and a live pid gives its number.
static int nr_of(struct pid *p) { return IS_ERR(p) ? (int)PTR_ERR(p) : pid_nr(p); }

// boot() clears the first map page except bit 0, so the first two allocations get 1 and 2. Number
// 0 is never handed out, so looking it up finds nothing, and pid_nr_ns of a null pid reads as 0.
TEST(Pid, FirstNumbersAreOneAndTwo) {
  task_fixture::boot();
  struct pid *a = alloc_pid(&init_pid_ns), *b = alloc_pid(&init_pid_ns);
  EXPECT_EQ(1, nr_of(a));
  EXPECT_EQ(2, nr_of(b));
  rcu_read_lock();
  EXPECT_EQ(a, find_pid_ns(1, &init_pid_ns));
  EXPECT_EQ(b, find_vpid(2));
  EXPECT_EQ(nullptr, find_pid_ns(0, &init_pid_ns));
  rcu_read_unlock();
  EXPECT_EQ(0, pid_nr_ns(nullptr, &init_pid_ns));
}

// With 300 to 32,767 in use the allocation after 32,767 wraps to the lowest free number >= 300;
// low numbers freed meanwhile are not reused, and with none free the answer is EAGAIN.
TEST(Pid, WrapSkipsTheReservedRangeThenRunsOut) {
  task_fixture::boot();
  // Indexed by pid number, with slot 0 unused; the loop takes every number from 1 up to one below
  // PID_MAX_DEFAULT.
  std::vector<struct pid *> pids(PID_MAX_DEFAULT, nullptr);
  for (int i = 1; i < PID_MAX_DEFAULT; i++) {
    struct pid *p = alloc_pid(&init_pid_ns);
    ASSERT_EQ(i, nr_of(p));
    pids[i] = p;
  }
  // The free order does not matter: after the wrap the search goes by number, so 301 comes back
  // before 400.
  free_pid(pids[5]);
  free_pid(pids[400]);
  free_pid(pids[301]);
  EXPECT_EQ(301, nr_of(alloc_pid(&init_pid_ns)));
  EXPECT_EQ(400, nr_of(alloc_pid(&init_pid_ns)));
  EXPECT_EQ(-EAGAIN, nr_of(alloc_pid(&init_pid_ns)));
}

// 300 and 32769 are refused, so both fall outside the accepted range. After lowering to 350 with
// 400 as the last pid handed out, the search restarts at 300. It finds 300, then 320, and skips
// the freed 100. Raising the limit back lets allocation continue at 401.
TEST(Pid, PidMaxSysctlBoundsAndLoweringRestartsAt300) {
  task_fixture::boot();
  EXPECT_EQ(-EINVAL, sysctl_pid_max_write(300));
  EXPECT_EQ(-EINVAL, sysctl_pid_max_write(32769));
  std::vector<struct pid *> pids(401, nullptr);
  for (int i = 1; i <= 400; i++) {
    pids[i] = alloc_pid(&init_pid_ns);
    ASSERT_EQ(i, nr_of(pids[i]));
  }
  free_pid(pids[320]);
  free_pid(pids[300]);
  free_pid(pids[100]);
  EXPECT_EQ(0, sysctl_pid_max_write(350));
  EXPECT_EQ(300, nr_of(alloc_pid(&init_pid_ns)));
  EXPECT_EQ(320, nr_of(alloc_pid(&init_pid_ns)));
  EXPECT_EQ(-EAGAIN, nr_of(alloc_pid(&init_pid_ns)));  // 300..349 all taken now
  EXPECT_EQ(0, sysctl_pid_max_write(32768));
  EXPECT_EQ(401, nr_of(alloc_pid(&init_pid_ns)));
}

// p[k] holds pid k+1. find_ge_pid returns the record with the smallest number not below its
// argument, so 3 gives pid 5 once 3 and 4 are freed, and 0 gives pid 1. Nothing exists at or above
// 7 or past the maximum, so both return null.
TEST(Pid, FindGePidCrossesGapsAndEndsWithNull) {
  task_fixture::boot();
  std::vector<struct pid *> p;
  for (int i = 1; i <= 6; i++) p.push_back(alloc_pid(&init_pid_ns));
  free_pid(p[2]);  // 3
  free_pid(p[3]);  // 4
  rcu_read_lock();
  EXPECT_EQ(p[4], find_ge_pid(3, &init_pid_ns));
  EXPECT_EQ(p[0], find_ge_pid(0, &init_pid_ns));
  EXPECT_EQ(nullptr, find_ge_pid(7, &init_pid_ns));
  EXPECT_EQ(nullptr, find_ge_pid(40000, &init_pid_ns));
  rcu_read_unlock();
}

// A freed pid leaves the hash at once but its record stays until a grace period has passed.
TEST(Pid, RecordOutlivesReadersUntilGracePeriod) {
  task_fixture::boot();
  struct pid *p = alloc_pid(&init_pid_ns);
  // Taken before the free: the record stays counted until the grace period runs its deferred
  // release, which then drops exactly one allocation.
  long live = fixture::live_allocations();
  free_pid(p);
  rcu_read_lock();
  EXPECT_EQ(nullptr, find_pid_ns(1, &init_pid_ns));
  rcu_read_unlock();
  EXPECT_EQ(live, fixture::live_allocations());
  fixture::rcu_grace_period();
  EXPECT_EQ(live - 1, fixture::live_allocations());
}

// fail_allocs_after(0) fails the very next allocation and -1 ends the injection. Once allocation
// is disabled, alloc_pid also answers -ENOMEM, and the unchanged count shows the refused call
// leaves no allocation behind.
TEST(Pid, NoMemoryAndDisabledAllocation) {
  task_fixture::boot();
  fixture::fail_allocs_after(0);
  EXPECT_EQ(-ENOMEM, nr_of(alloc_pid(&init_pid_ns)));
  fixture::fail_allocs_after(-1);
  disable_pid_allocation(&init_pid_ns);
  long live = fixture::live_allocations();
  EXPECT_EQ(-ENOMEM, nr_of(alloc_pid(&init_pid_ns)));
  EXPECT_EQ(live, fixture::live_allocations());
}

// A session leader's pid stays while any task still has it as process group or session, even
// after the leader's own links are gone.
TEST(Pid, SessionPidOutlivesItsLeader) {
  task_fixture::boot();
  // The first kernel thread takes pid 1, so the leader gets pid 2, which the find_pid_ns(2) checks
  // below depend on.
  ASSERT_EQ(1, kernel_thread(nullptr, nullptr, 0));  // the reaper stays
  rcu_read_lock();
  struct task_struct *leader = find_task_by_vpid(kernel_thread(nullptr, nullptr, 0));
  rcu_read_unlock();
  ASSERT_NE(nullptr, leader);
  // Points the leader's group and session links at its own pid, under the write lock of the task
  // list.
  struct pid *own = leader->pids[PIDTYPE_PID].pid;
  write_lock_irq(&tasklist_lock);
  change_pid(leader, PIDTYPE_PGID, own);
  change_pid(leader, PIDTYPE_SID, own);
  write_unlock_irq(&tasklist_lock);

  // The clone runs with the leader current, so the member inherits its group and session;
  // init_task is made current again before anything else runs.
  task_fixture::set_current(leader);
  rcu_read_lock();
  struct task_struct *member = find_task_by_vpid(sys_clone(SIGCHLD, 0, nullptr, 0, nullptr));
  rcu_read_unlock();
  task_fixture::set_current(&init_task);
  ASSERT_NE(nullptr, member);
  EXPECT_EQ(own, member->pids[PIDTYPE_SID].pid);
  EXPECT_EQ(member, pid_task(own, PIDTYPE_SID));  // attached at the head

  write_lock_irq(&tasklist_lock);
  // Every link of the leader goes, and the grace period runs any deferred free. Pid 2 must still
  // resolve, because the member holds it as PGID and SID.
  for (int type = 0; type < PIDTYPE_MAX; type++) detach_pid(leader, (enum pid_type)type);
  write_unlock_irq(&tasklist_lock);
  fixture::rcu_grace_period();
  rcu_read_lock();
  EXPECT_EQ(own, find_pid_ns(2, &init_pid_ns));
  EXPECT_EQ(member, pid_task(own, PIDTYPE_PGID));
  EXPECT_EQ(nullptr, pid_task(own, PIDTYPE_PID));
  rcu_read_unlock();
  EXPECT_EQ(0, __task_pid_nr_ns(leader, PIDTYPE_PID, nullptr));  // released: no thread-id pid

  write_lock_irq(&tasklist_lock);
  // With the last group and session links gone, pid 2 leaves the hash at once and the lookup below
  // finds nothing.
  detach_pid(member, PIDTYPE_PGID);
  detach_pid(member, PIDTYPE_SID);
  write_unlock_irq(&tasklist_lock);
  rcu_read_lock();
  EXPECT_EQ(nullptr, find_pid_ns(2, &init_pid_ns));
  rcu_read_unlock();
}
