// Access to another address space: forced writes into read-only text through access_process_vm,
// the command line of a process that rewrote its arguments, and a kernel thread borrowing a
// space with use_mm. The space belongs to a task record of the test's own (a user task as far as
// get_task_mm is concerned); the test thread fills it through its own adoption of the space.
#include <vorex/atomic.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/kthread.h>
#include <vorex/ktest.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mman.h>
#include <vorex/sched.h>
#include <vorex/spinlock.h>
#include <vorex/string.h>
#include <vorex/syscalls.h>
#include <vorex/uaccess.h>

#include "gup_space.h"
#include "wait_until.h"

namespace {

// A user task whose address space is the test's space.
struct task_struct owner;
struct task_struct *owner_of(struct mm_struct *mm) {
  memset(&owner, 0, sizeof(owner));
  spin_lock_init(&owner.alloc_lock);
  owner.mm = mm;
  owner.active_mm = mm;
  return &owner;
}

constexpr u32 kBreak = 0x0000000d;

}  // namespace

// A debugger's write lands in a private copy of read-only text: the space sees it, the file does
// not, and reads go on past what is mapped only up to the hole.
KTEST_LATE(remote_vm, forced_write_into_text) {
  gup_space s;
  data_file file;
  KASSERT_TRUE(file.fd >= 0);
  const unsigned long text = s.map(0, P, PROT_READ | PROT_EXEC, MAP_PRIVATE, file.fd);
  KASSERT_TRUE(!IS_ERR_VALUE(text));
  struct task_struct *t = owner_of(s.mm);

  u32 word = kBreak;
  KEXPECT_EQ(4, access_process_vm(t, text + 8, &word, 4, 1));
  word = 0;
  KEXPECT_EQ(0ul, copy_from_user(&word, (const void *)(text + 8), 4));
  KEXPECT_EQ(kBreak, word);
  char bytes[10] = {};
  KEXPECT_EQ(10L, sys_pread64((unsigned int)file.fd, bytes, 10, 0));
  KEXPECT_EQ(0, memcmp(bytes, "file-data", 10));

  // A read running off the end of the mapping reports how far it got.
  char tail[16];
  KEXPECT_EQ(8, access_process_vm(t, text + P - 8, tail, 16, 0));
  KEXPECT_EQ(0, access_process_vm(t, 0x1000, tail, 16, 0));
  KEXPECT_EQ(1, atomic_read(&s.mm->mm_users));  // every access gave its user back
}

// The command line is the argument area; a process that wrote its title past the area's end runs
// on into the environment up to the first NUL. A task without a space has none.
KTEST_LATE(remote_vm, get_cmdline_areas) {
  gup_space s;
  const unsigned long area = s.map(0, P, RW, ANON);
  KASSERT_TRUE(!IS_ERR_VALUE(area));
  struct task_struct *t = owner_of(s.mm);
  static const char args[] = "prog\0-v\0", env[] = "HOME=/\0TERM=vt\0";
  KASSERT_EQ(0ul, copy_to_user((void *)area, args, sizeof(args) - 1));
  KASSERT_EQ(0ul, copy_to_user((void *)(area + 64), env, sizeof(env) - 1));
  s.mm->arg_start = area;
  s.mm->arg_end = area + sizeof(args) - 1;
  s.mm->env_start = area + 64;
  s.mm->env_end = area + 64 + sizeof(env) - 1;

  char buf[64];
  KEXPECT_EQ(8, get_cmdline(t, buf, sizeof(buf)));
  KEXPECT_EQ(0, memcmp(buf, args, 8));
  KEXPECT_EQ(4, get_cmdline(t, buf, 4));  // cut to the buffer

  // setproctitle: the area overwritten with no NUL, the title running on into the environment.
  s.mm->arg_end = area + 64;
  KASSERT_EQ(0ul, copy_to_user((void *)area, "long-title-", 11));
  const char fill[] = "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";
  KASSERT_EQ(0ul, copy_to_user((void *)(area + 11), fill, 53));
  memset(buf, 0, sizeof(buf));
  char big[128] = {};
  const int n = get_cmdline(t, big, sizeof(big));
  KEXPECT_EQ(64 + 6, n);  // the area, then "HOME=/" up to its NUL
  KEXPECT_EQ(0, memcmp(big + 64, "HOME=/", 6));

  s.mm->arg_end = 0;  // still in exec
  KEXPECT_EQ(0, get_cmdline(t, big, sizeof(big)));
  owner.mm = nullptr;
  KEXPECT_EQ(0, get_cmdline(t, big, sizeof(big)));
  KEXPECT_EQ(0, access_process_vm(t, area, big, 4, 0));
}

namespace {
struct borrower {
  struct mm_struct *mm;
  unsigned long addr;
  u32 seen;
  bool had_mm, cleared, was_active;
  int before, held;  // the space's record count around use_mm
};
int borrow(void *data) {
  auto *b = (struct borrower *)data;
  b->had_mm = current->mm != nullptr;
  // A kernel thread may already have the space as its lazily borrowed active one: use_mm's
  // grab of the new space and drop of the old one then cancel out.
  b->was_active = current->active_mm == b->mm;
  b->before = atomic_read(&b->mm->mm_count);
  use_mm(b->mm);
  b->held = atomic_read(&b->mm->mm_count);
  if (copy_from_user(&b->seen, (const void *)b->addr, 4)) b->seen = 0;
  unuse_mm(b->mm);
  b->cleared = current->mm == nullptr && current->active_mm == b->mm;
  return 0;
}
}  // namespace

// A kernel thread under use_mm reads the space's page, holding the record (not a user) while it
// has it as its active space; unuse_mm leaves it active until the next switch.
KTEST_LATE(remote_vm, use_mm_borrows_a_space) {
  gup_space s;
  const unsigned long addr = s.map(0, P, RW, ANON);
  KASSERT_TRUE(!IS_ERR_VALUE(addr));
  const u32 word = 0xfeedf00d;
  KASSERT_EQ(0ul, copy_to_user((void *)addr, &word, 4));
  const int users = atomic_read(&s.mm->mm_users);
  struct borrower b = {s.mm, addr, 0, true, false, false, 0, 0};
  struct task_struct *k = kthread_run(borrow, &b, "use_mm");
  KASSERT_TRUE(!IS_ERR(k));
  KEXPECT_WITHIN(500, b.cleared);
  KEXPECT_TRUE(!b.had_mm);
  KEXPECT_EQ(word, b.seen);
  KEXPECT_EQ(b.before + (b.was_active ? 0 : 1), b.held);
  KEXPECT_EQ(users, atomic_read(&s.mm->mm_users));
}
