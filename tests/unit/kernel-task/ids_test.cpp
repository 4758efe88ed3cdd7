// User and group ids, process groups and sessions: a process that starts as root and drops to
// an ordinary user, as a login program does.
#include <gtest/gtest.h>

#include "kernel_fixture.h"
#include "sys_fixture.h"
#include "task_fixture.h"
#include <vorex/cred.h>
#include <vorex/errno.h>
#include <vorex/pid.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/sys.h>

namespace {

struct ids {
  u32 r, e, s, fs;
  bool operator==(const ids &o) const { return r == o.r && e == o.e && s == o.s && fs == o.fs; }
};
ids uids() {
  const struct cred *c = current_cred();
  return {c->uid.val, c->euid.val, c->suid.val, c->fsuid.val};
}
ids gids() {
  const struct cred *c = current_cred();
  return {c->gid.val, c->egid.val, c->sgid.val, c->fsgid.val};
}
std::ostream &operator<<(std::ostream &o, const ids &i) {
  return o << i.r << "/" << i.e << "/" << i.s << "/" << i.fs;
}

// A fresh process, current, as root with every capability.

constexpr u32 kNone = 0xffffffffu;

}  // namespace

TEST(Ids, SetuidAsRootThenAsUser) {
  sys_fixture::start_process();
  EXPECT_EQ(-EINVAL, sys_setuid(kNone));
  ASSERT_EQ(0, sys_setuid(1000));
  EXPECT_EQ((ids{1000, 1000, 1000, 1000}), uids());
  // Root's capabilities went with uid 0: there is no way back.
  EXPECT_EQ(-EPERM, sys_setuid(0));
  EXPECT_EQ(-EPERM, sys_setresuid(kNone, 0, kNone));
  EXPECT_EQ(1000, sys_getuid());
  EXPECT_EQ(1000, sys_geteuid());
}

TEST(Ids, UnprivilegedSetuidToTheSavedUid) {
  sys_fixture::start_process();
  ASSERT_EQ(0, sys_setresuid(1000, 1000, 2000));
  EXPECT_EQ(0, sys_setuid(2000));
  EXPECT_EQ((ids{1000, 2000, 2000, 2000}), uids());
  EXPECT_EQ(0, sys_setuid(1000));
  EXPECT_EQ((ids{1000, 1000, 2000, 1000}), uids());  // the saved uid stays
  EXPECT_EQ(-EPERM, sys_setuid(3000));
}

TEST(Ids, SetreuidMovesTheSavedUidByTheRule) {
  static const struct {
    u32 ruid, euid;
    long ret;
    ids after;
  } cases[] = {
      {kNone, 1000, 0, {1000, 1000, 2000, 1000}},   // back to the real uid: saved stays
      {kNone, 3000, 0, {1000, 3000, 3000, 3000}},   // another permitted id: saved follows
      {kNone, 2000, 0, {1000, 2000, 2000, 2000}},   // the saved uid itself
      {kNone, 4000, -EPERM, {1000, 3000, 2000, 3000}},
      {3000, kNone, 0, {3000, 3000, 3000, 3000}},   // a real uid given: saved := effective
      {2000, kNone, -EPERM, {1000, 3000, 2000, 3000}},  // real must be old real or effective
      {kNone, kNone, 0, {1000, 3000, 2000, 3000}},
  };
  for (const auto &c : cases) {
    sys_fixture::start_process();
    ASSERT_EQ(0, sys_setresuid(1000, 3000, 2000));
    EXPECT_EQ(c.ret, sys_setreuid(c.ruid, c.euid)) << c.ruid << " " << c.euid;
    EXPECT_EQ(c.after, uids()) << c.ruid << " " << c.euid;
  }
}

TEST(Ids, SetresuidAndGetresuid) {
  sys_fixture::start_process();
  ASSERT_EQ(0, sys_setresuid(1000, 3000, 2000));
  EXPECT_EQ(-EPERM, sys_setresuid(kNone, 4000, kNone));  // a foreign id
  EXPECT_EQ(0, sys_setresuid(2000, 1000, 3000));         // a permutation of the old three
  u32 r = 0, e = 0, s = 0;
  ASSERT_EQ(0, sys_getresuid(&r, &e, &s));
  EXPECT_EQ((ids{2000, 1000, 3000, 1000}), (ids{r, e, s, current_cred()->fsuid.val}));
  fixture::user_bad = &s;
  fixture::user_bad_len = sizeof(s);
  EXPECT_EQ(-EFAULT, sys_getresuid(&r, &e, &s));
  fixture::user_bad_len = 0;
}

TEST(Ids, SetfsuidAlwaysAnswersTheOldId) {
  sys_fixture::start_process();
  ASSERT_EQ(0, sys_setresuid(1000, 3000, 2000));
  EXPECT_EQ(3000, sys_setfsuid(kNone));
  EXPECT_EQ(3000u, current_cred()->fsuid.val);
  EXPECT_EQ(3000, sys_setfsuid(2000));  // the saved uid: allowed
  EXPECT_EQ(2000, sys_setfsuid(4000));  // refused, still the old id
  EXPECT_EQ(2000u, current_cred()->fsuid.val);
}

TEST(Ids, GroupIds) {
  sys_fixture::start_process();
  EXPECT_EQ(-EINVAL, sys_setgid(kNone));
  ASSERT_EQ(0, sys_setresgid(100, 300, 200));
  ASSERT_EQ(0, sys_setuid(1000));  // drops CAP_SETGID
  EXPECT_EQ(-EPERM, sys_setgid(400));
  EXPECT_EQ(0, sys_setgid(200));
  EXPECT_EQ((ids{100, 200, 200, 200}), gids());
  EXPECT_EQ(0, sys_setregid(kNone, 100));
  EXPECT_EQ((ids{100, 100, 200, 100}), gids());
  EXPECT_EQ(-EPERM, sys_setresgid(kNone, 400, kNone));
  EXPECT_EQ(100, sys_setfsgid(200));
  EXPECT_EQ(200, sys_setfsgid(kNone));
  u32 r, e, s;
  ASSERT_EQ(0, sys_getresgid(&r, &e, &s));
  EXPECT_EQ((ids{100, 100, 200, 200}), (ids{r, e, s, 200}));
}

// A uid change as root to a user over its process limit marks the task for exec to refuse.
TEST(Ids, SetuidToAUserAtItsProcessLimit) {
  struct task_struct *p = sys_fixture::start_process();
  p->signal->rlim[RLIMIT_NPROC].rlim_cur = 0;
  ASSERT_EQ(0, sys_setuid(1000));
  EXPECT_TRUE(p->flags & TF_NPROC_EXCEEDED);
}

TEST(Sessions, SetsidAndGetsid) {
  struct task_struct *p = sys_fixture::start_process();
  long pid = sys_getpid();
  EXPECT_NE(pid, sys_getsid(0));
  EXPECT_EQ(pid, sys_setsid());
  EXPECT_EQ(pid, sys_getsid(0));
  EXPECT_EQ(pid, sys_getpgid(0));
  EXPECT_EQ(pid, sys_getpgrp());
  EXPECT_EQ(-EPERM, sys_setsid());
  EXPECT_EQ(-ESRCH, sys_getsid(30000));
  EXPECT_EQ(-ESRCH, sys_getpgid(30000));
  EXPECT_EQ(pid, task_pid_vnr(p));
}

TEST(Sessions, SetpgidOnChildren) {
  struct task_struct *parent = sys_fixture::start_process();
  struct task_struct *child = sys_fixture::new_process(parent);
  struct task_struct *other = sys_fixture::new_process(parent);
  ASSERT_TRUE(child && other);
  pid_t cpid = task_pid_vnr(child), opid = task_pid_vnr(other);
  EXPECT_EQ(-EINVAL, sys_setpgid(cpid, -1));
  EXPECT_EQ(-ESRCH, sys_setpgid(30000, 0));
  // A child before it runs a program: into a group of its own, then into that group's sibling.
  EXPECT_EQ(0, sys_setpgid(cpid, 0));
  EXPECT_EQ(cpid, sys_getpgid(cpid));
  EXPECT_EQ(0, sys_setpgid(opid, cpid));
  EXPECT_EQ(cpid, sys_getpgid(opid));
  // No such group in our session.
  EXPECT_EQ(-EPERM, sys_setpgid(opid, 29999));
  // After its exec.
  child->flags &= ~TF_FORK_NO_EXEC;
  EXPECT_EQ(-EACCES, sys_setpgid(cpid, 0));
  // In a session of its own.
  task_fixture::set_current(other);
  EXPECT_EQ(opid, sys_setsid());
  task_fixture::set_current(parent);
  EXPECT_EQ(-EPERM, sys_setpgid(opid, 0));
  // Not our child and not ourselves: a grandchild.
  struct task_struct *grandchild = sys_fixture::new_process(child);
  ASSERT_NE(nullptr, grandchild);
  EXPECT_EQ(-ESRCH, sys_setpgid(task_pid_vnr(grandchild), 0));
}
