// The namespace set (clone, unshare, setns, release) and the personality call.
#include <gtest/gtest.h>

#include "kernel_fixture.h"
#include "sys_fixture.h"
#include "task_fixture.h"
#include <vorex/errno.h>
#include <vorex/nsproxy.h>
#include <vorex/personality.h>
#include <vorex/proc_ns.h>
#include <vorex/sched.h>

using sys_fixture::cgroup_refs;
using sys_fixture::mnt_refs;

namespace {
void boot() {
  task_fixture::boot();
  sys_fixture::reset();
}
}  // namespace

// Every request for namespaces, privileged and not: the permission check comes first, only the
// mount and control-group namespaces can be made, and a refused request leaves no reference on
// anything it took on the way.
TEST(Nsproxy, CopyNamespacesTable) {
  static const struct {
    const char *what;
    unsigned long flags;
    bool root;
    int want;
    bool new_mnt;
  } cases[] = {
      {"no namespace flag shares", CL_SHARE_VM | CL_SYSVSEM, false, 0, false},
      {"network as root", CL_NEW_NET_NS, true, -EINVAL, false},
      {"network unprivileged", CL_NEW_NET_NS, false, -EPERM, false},
      {"UTS as root", CL_NEW_UTS_NS, true, -EINVAL, false},
      {"pid as root", CL_NEW_PID_NS, true, -EINVAL, false},
      {"IPC with SysV undo", CL_NEW_IPC_NS | CL_SYSVSEM, true, -EINVAL, false},
      {"mount as root", CL_NEW_MNT_NS, true, 0, true},
      {"mount unprivileged", CL_NEW_MNT_NS, false, -EPERM, false},
      {"mount and network", CL_NEW_MNT_NS | CL_NEW_NET_NS, true, -EINVAL, false},
      {"mount and control group", CL_NEW_MNT_NS | CL_NEW_CGROUP_NS, true, 0, true},
  };
  for (const auto &c : cases) {
    boot();
    struct task_struct *p = sys_fixture::new_process(&init_task);
    ASSERT_NE(nullptr, p);
    if (!c.root) sys_fixture::become_user(p, 1000);
    struct task_struct child = {};
    child.nsproxy = p->nsproxy;
    child.real_cred = p->real_cred;
    child.fs = p->fs;
    int before = atomic_read(&p->nsproxy->count);
    long live = fixture::live_allocations();
    EXPECT_EQ(c.want, copy_namespaces(c.flags, &child)) << c.what;
    if (c.want == 0 && !c.new_mnt) {
      EXPECT_EQ(p->nsproxy, child.nsproxy) << c.what;
      EXPECT_EQ(before + 1, atomic_read(&p->nsproxy->count)) << c.what;
    } else if (c.want == 0) {
      EXPECT_NE(p->nsproxy, child.nsproxy) << c.what;
      EXPECT_EQ(1, atomic_read(&child.nsproxy->count));
      EXPECT_NE(p->nsproxy->mnt_ns, child.nsproxy->mnt_ns) << c.what;
      EXPECT_EQ(p->nsproxy->uts_ns, child.nsproxy->uts_ns);
      EXPECT_EQ(p->nsproxy->pid_ns_for_children, child.nsproxy->pid_ns_for_children);
      // Its last reference frees it with its namespaces.
      exit_task_namespaces(&child);
      EXPECT_EQ(nullptr, child.nsproxy);
    } else {
      EXPECT_EQ(p->nsproxy, child.nsproxy) << c.what;
      EXPECT_EQ(before, atomic_read(&p->nsproxy->count)) << c.what;
    }
    EXPECT_EQ(0, mnt_refs) << c.what;
    EXPECT_EQ(0, cgroup_refs) << c.what;
    if (c.want || c.new_mnt) {
      EXPECT_EQ(live, fixture::live_allocations()) << c.what;
    }
  }
}

TEST(Nsproxy, UnshareReplacesTheSetAndDropsTheOld) {
  boot();
  struct task_struct *p = sys_fixture::new_process(&init_task);
  task_fixture::set_current(p);
  struct nsproxy *old = p->nsproxy;
  int before = atomic_read(&old->count);
  EXPECT_EQ(-EINVAL, sys_unshare(CL_NEW_NET_NS));
  EXPECT_EQ(old, p->nsproxy);
  ASSERT_EQ(0, sys_unshare(CL_NEW_MNT_NS));
  EXPECT_NE(old, p->nsproxy);
  EXPECT_EQ(before - 1, atomic_read(&old->count));
  EXPECT_EQ(1, mnt_refs);
  // Unshare checks no SysV undo pairing: a new IPC namespace still fails as unsupported.
  EXPECT_EQ(-EINVAL, sys_unshare(CL_NEW_IPC_NS));
  sys_fixture::become_user(p, 1000);
  EXPECT_EQ(-EPERM, sys_unshare(CL_NEW_NET_NS));
  exit_task_namespaces(p);
  EXPECT_EQ(0, mnt_refs);
}

namespace {
int install_into(struct nsproxy *, struct ns_common *) {
  sys_fixture::install_calls++;
  return sys_fixture::install_result;
}
const struct proc_ns_operations mnt_ops = {"mnt", (int)CL_NEW_MNT_NS, install_into, nullptr, nullptr};
struct ns_common mnt_ns_file = {.stashed = nullptr, .ops = &mnt_ops, .inum = 1};
}  // namespace

TEST(Nsproxy, Setns) {
  boot();
  struct task_struct *p = sys_fixture::new_process(&init_task);
  task_fixture::set_current(p);
  sys_fixture::ns_of_file = &mnt_ns_file;
  struct nsproxy *old = p->nsproxy;
  long live = fixture::live_allocations();

  // Not a namespace file (a pipe, say), and a type that is not the file's.
  EXPECT_EQ(-EINVAL, sys_setns(3, 0));
  EXPECT_EQ(-EINVAL, sys_setns(sys_fixture::kNsFd, (int)CL_NEW_NET_NS));
  EXPECT_EQ(0, sys_fixture::install_calls);
  // A failed install leaves the set as it was and frees the copy.
  sys_fixture::install_result = -EPERM;
  EXPECT_EQ(-EPERM, sys_setns(sys_fixture::kNsFd, 0));
  EXPECT_EQ(old, p->nsproxy);
  EXPECT_EQ(live, fixture::live_allocations());
  EXPECT_EQ(0, mnt_refs);
  // Type 0 accepts any namespace file; so does the matching type.
  sys_fixture::install_result = 0;
  EXPECT_EQ(0, sys_setns(sys_fixture::kNsFd, 0));
  EXPECT_NE(old, p->nsproxy);
  EXPECT_EQ(0, sys_setns(sys_fixture::kNsFd, (int)CL_NEW_MNT_NS));
  EXPECT_EQ(3, sys_fixture::install_calls);
  EXPECT_EQ(0, sys_fixture::ns_file_refs);
}

TEST(Personality, QueryAndStore) {
  boot();
  static const struct {
    unsigned int set;
    long want_old;
    unsigned int after;
  } cases[] = {
      {0x0400000u, 0, 0x0400000u},
      {0xffffffffu, 0x0400000, 0x0400000u},  // a query changes nothing
      {UNAME26, 0x0400000, UNAME26},
      {0x12345678u, UNAME26, 0x12345678u},  // any value is stored
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.want_old, sys_personality(c.set));
    EXPECT_EQ(c.after, current->personality);
  }
}
