// User programs on a real task: a kernel thread takes an address space from mm_alloc with the
// program's code and data areas linked by the test, and leaves to user mode through start_thread
// and ret_from_kernel_thread. Unlike the interrupts-off fixture (user_mode.h), its faults may
// allocate and sleep, and it ends through the real exit path.
#include <asm/cacheflush.h>
#include <asm/mmu_context.h>
#include <asm/processor.h>
#include <asm/thread_info.h>
#include <vorex/exit.h>
#include <vorex/ktest.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/signal.h>
#include <vorex/spinlock.h>
#include <vorex/string.h>

#include "mm/tests/fault_fixture.h"

using namespace fault_test;

namespace {

constexpr unsigned long kCode = 0x00400000, kData = 0x00401000, kShared = 0x00402000, kReadOnly = 0x00403000;

// lui t0, hi(addr); ori t0, lo(addr); then `access` at 0(t0); exit(a0) with a0 = t1.
u32 program[16];
struct page *code_page;

int code_fault(struct vm_area_struct *, struct vm_fault *vmf) {
  if (vmf->pgoff != 0) return VM_FAULT_SIGBUS;
  get_page(code_page);
  vmf->page = code_page;
  return 0;
}
const struct vm_operations_struct code_ops = {.fault = code_fault};

struct task_run {
  struct mm_struct *mm;
};

// The thread's first function: adopt the space, start the program, return to user mode.
int enter_user(void *arg) {
  struct task_run *r = (struct task_run *)arg;
  struct task_struct *t = current;
  struct mm_struct *mm = r->mm;
  atomic_inc(&mm->mm_users);  // the task's own reference, dropped by its exit
  struct mm_struct *borrowed = t->active_mm;
  task_lock(t);
  t->mm = mm;
  t->active_mm = mm;
  t->flags &= ~TF_KTHREAD;
  task_unlock(t);
  switch_mm(borrowed, mm);
  if (borrowed) mmdrop(borrowed);
  start_thread(current_pt_regs(), kCode, kData + PAGE_SIZE - 16);
  return 0;
}

// Runs the program in s's space on a new task; the wait status.
int run_task(struct space &s) {
  memcpy(page_address(code_page), program, sizeof(program));
  flush_icache_range((unsigned long)page_address(code_page), (unsigned long)page_address(code_page) + PAGE_SIZE);
  struct task_run r = {s.mm};
  pid_t pid = kernel_thread(enter_user, &r, 0);
  if (pid < 0) return -1;
  int status = 0;
  if (sys_wait4(pid, &status, __WALL, nullptr) != pid) return -1;
  return status;
}

void build(u32 addr, u32 access) {
  memset(program, 0, sizeof(program));
  u32 *p = program;
  *p++ = 0x3C080000u | (addr >> 16);     // lui t0
  *p++ = 0x35080000u | (addr & 0xFFFF);  // ori t0, t0
  *p++ = 0x2409002Au;                    // li t1, 42
  *p++ = access;                         // the access, at 0(t0)
  *p++ = 0x01202021u;                    // move a0, t1
  *p++ = 0x24020FA1u;                    // li v0, 4001 (exit)
  *p++ = 0x0000000Cu;                    // syscall
}

constexpr u32 kStore = 0xAD090000u;  // sw t1, 0(t0)
constexpr u32 kLoad = 0x8D090000u;   // lw t1, 0(t0)

}  // namespace

// The faults of the table, as a program meets them: a store to private anonymous memory is
// served (the page counted), a load from shared anonymous memory without operations is SIGBUS,
// a store into a read-only area is SIGSEGV.
KTEST_LATE(user_task, faults_seen_by_a_program) {
  code_page = alloc_page(GFP_KERNEL | __GFP_ZERO);
  KASSERT_TRUE(code_page != nullptr);
  static const struct {
    const char *what;
    u32 addr, access;
    int status;  // the wait status
    long anon;   // anonymous pages left mapped
  } cases[] = {
      {"store then exit(42)", kData, kStore, 42 << 8, 1},
      {"load of untouched memory: the zero page", kData, kLoad, 0, 0},
      {"shared anonymous memory without operations", kShared, kLoad, SIGBUS, 0},
      {"store into a read-only area", kReadOnly, kStore, SIGSEGV, 0},
  };
  for (const auto &c : cases) {
    space s;
    KASSERT_TRUE(s.init());
    s.add(kCode, kCode + PAGE_SIZE, VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYEXEC, &code_ops)->vm_pgoff = 0;
    s.add(kData, kData + PAGE_SIZE, VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE);
    s.add(kShared, kShared + PAGE_SIZE, VM_READ | VM_WRITE | VM_SHARED | VM_MAYREAD | VM_MAYWRITE | VM_MAYSHARE);
    s.add(kReadOnly, kReadOnly + PAGE_SIZE, VM_READ | VM_MAYREAD);
    build(c.addr, c.access);
    int status = run_task(s);
    KEXPECT_EQ(c.status, status & 0xFFFF);
    KEXPECT_EQ(c.anon, get_mm_counter(s.mm, MM_ANONPAGES));
    KEXPECT_EQ(1, atomic_read(&s.mm->mm_users));  // the task's reference went with it
    if (status != c.status) printk("ktest: user_task case %s: status %x\n", c.what, status);
  }
  KEXPECT_EQ(1, page_count(code_page));
  __free_page(code_page);
}
