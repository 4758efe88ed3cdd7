// Memory start-up, device mappings, the page-fault handler and user-page pinning on the CPU.
#include <asm/bootinfo.h>
#include <asm/io.h>
#include <asm/irqflags.h>
#include <asm/kmap.h>
#include <asm/cacheflush.h>
#include <vorex/preempt.h>
#include <vorex/printk.h>
#include <vorex/gfp.h>
#include <vorex/uaccess.h>
#include <asm/thread_info.h>
#include <asm/tlbflush.h>
#include <asm/mipsregs.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/tlbex.h>
#include <asm/tlmd.h>
#include <vorex/bootmem.h>
#include <vorex/bug.h>
#include <vorex/fault_point.h>
#include <vorex/ktest.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mmzone.h>
#include <vorex/oom.h>
#include <vorex/page-flags.h>
#include <vorex/rmap.h>
#include <vorex/sched.h>
#include <vorex/signal.h>
#include <vorex/string.h>
#include <vorex/vmalloc.h>
#include <vorex/vma.h>

#include "log_scan.h"
#include "user_mode.h"

using namespace ktest_user;

// The frame numbers and the end of the direct map follow the RAM the firmware reports, and
// the highest frame holds what is written through its kernel address (with 1 GB the top 256 MB
// are reached through the wired entry at 0xC0000000).
KTEST_LATE(mem_init, memory_start) {
  static const struct {
    unsigned int mb;
    unsigned long max_low_pfn, high_memory;
  } cases[] = {{256, 0x10000, 0x90000000}, {512, 0x30000, 0xB0000000}, {1024, 0x50000, 0xD0000000}};
  bool known = false;
  for (const auto &c : cases) {
    if (c.mb != tlmd_dram0_size_mb) continue;
    known = true;
    KEXPECT_EQ(c.max_low_pfn, max_low_pfn);
    KEXPECT_EQ(c.high_memory, (unsigned long)high_memory);
    KEXPECT_EQ(c.max_low_pfn, max_mapnr);
  }
  KEXPECT_EQ(0x80000000ul + (max_low_pfn << PAGE_SHIFT), (unsigned long)high_memory);
  if (!known) return;
  volatile u32 *top = (volatile u32 *)pfn_to_kaddr(max_low_pfn - 1);
  u32 saved[2] = {top[0], top[1023]};
  top[0] = 0x5A17C0DEu;
  top[1023] = 0xA5E8F321u;
  KEXPECT_EQ(0x5A17C0DEu, top[0]);
  KEXPECT_EQ(0xA5E8F321u, top[1023]);
  top[0] = saved[0];
  top[1023] = saved[1];
}

KTEST_LATE(mem_init, zero_page_and_directory) {
  KEXPECT_TRUE(empty_zero_page != 0);
  KEXPECT_EQ(0ul, zero_page_mask);
  const u32 *z = (const u32 *)empty_zero_page;
  bool zero = true;
  for (int i = 0; i < 1024; i++) zero &= z[i] == 0;
  KEXPECT_TRUE(zero);
  KEXPECT_TRUE(PageReserved(virt_to_page(z)));
  // Both halves of the kernel directory start out on the empty table.
  KEXPECT_EQ((pgd_t)invalid_pte_table, swapper_pg_dir[0]);
  KEXPECT_EQ((pgd_t)invalid_pte_table, swapper_pg_dir[pgd_index(0x80000000ul)]);
  KEXPECT_EQ((pgd_t)invalid_pte_table, swapper_pg_dir[1023]);
}

// Only whole frames of a RAM entry are RAM.
KTEST_LATE(mem_init, page_is_ram_counts_whole_frames) {
  struct boot_mem_map saved = boot_mem_map;
  boot_mem_map.nr_map = 2;
  boot_mem_map.map[0] = {0x00100800, 0x2000, BOOT_MEM_RAM};       // frames 0x100 (part), 0x101, 0x102 (part)
  boot_mem_map.map[1] = {0x00200000, 0x1000, BOOT_MEM_RESERVED};  // not RAM
  static const struct {
    unsigned long pfn;
    int ram;
  } cases[] = {{0x100, 0}, {0x101, 1}, {0x102, 0}, {0x200, 0}};
  for (const auto &c : cases) KEXPECT_EQ(c.ram, page_is_ram(c.pfn));
  boot_mem_map.map[1].type = BOOT_MEM_INIT_RAM;
  KEXPECT_EQ(1, page_is_ram(0x200));
  boot_mem_map = saved;
}

// Device memory behind the page tables: the UART block through a vmalloc-window mapping reads
// as through the fixed register window.
KTEST_LATE(ioremap, register_block_through_the_page_tables) {
  void *r = __ioremap(0x10406800, 0x100, 0x400);
  unsigned long a = (unsigned long)r;
  KEXPECT_TRUE(a >= VMALLOC_START && a < VMALLOC_END);
  KEXPECT_EQ(0x800ul, a & 0xFFF);
  if (r) {
    KEXPECT_EQ(readl((void *)0x90406814), readl((char *)r + 0x14));
    pte_t pte = ((pte_t *)swapper_pg_dir[pgd_index(a)])[pte_index(a)];
    KEXPECT_EQ(0x10406000u | 0x400u | 0x1CFu, pte);
    __iounmap(r);
  }
  KEXPECT_TRUE(__ioremap(0x10406800, 0, 0x400) == nullptr);
  KEXPECT_TRUE(__ioremap(0xFFFFF000u, 0x2000, 0x400) == nullptr);  // wraps
  KEXPECT_TRUE(__ioremap(0x00100000, 0x1000, 0x400) == nullptr);   // RAM in use
  // The fixed windows answer first; unmapping their addresses does nothing.
  KEXPECT_EQ(0x90406800ul, (unsigned long)ioremap(0x10406800, 0x100));
  iounmap((void *)0x90406800);
  __iounmap((void *)0xE7000000);  // prints "iounmap: bad address"
}

namespace {

// A test task with an address space of its own (no areas unless a hook supplies them).
struct task_struct fault_task;
struct mm_struct fault_mm;
struct vm_area_struct test_vma;
int hook_calls;
unsigned int hook_flags[4];
int hook_answers[4];


// The area's fault operation answers from the table and records the flags it was called with.
int recording_fault(struct vm_area_struct *vma, struct vm_fault *vmf) {
  int n = hook_calls++;
  if (n < 4) hook_flags[n] = vmf->flags;
  int answer = n < 4 ? hook_answers[n] : VM_FAULT_SIGSEGV;
  // With a retry the fault code has released the lock.
  if ((answer & VM_FAULT_RETRY) && (vmf->flags & FAULT_FLAG_ALLOW_RETRY)) up_read(&vma->vm_mm->mmap_sem);
  return answer;
}
const struct vm_operations_struct recording_ops = {.fault = recording_fault};

// Links the hooks' area (if any) into the freshly cleared fault_mm, as the mapping code would.
void link_test_area() {
  if (!test_vma.vm_end) return;
  test_vma.vm_mm = &fault_mm;
  INIT_LIST_HEAD(&test_vma.anon_vma_chain);
  int err = insert_vm_struct(&fault_mm, &test_vma);
  VX_ASSERT(!err);  // the space was empty
}

class hooks {
 public:
  hooks(unsigned long start, unsigned long end, unsigned long flags) {
    test_vma = {.vm_start = start, .vm_end = end, .vm_mm = &fault_mm, .vm_flags = flags, .vm_ops = &recording_ops};
    hook_calls = 0;
    memset(hook_answers, 0, sizeof(hook_answers));
    for (int &a : hook_answers) a = VM_FAULT_SIGSEGV;
  }
  ~hooks() {
    // A private write prepared the area's anon_vma before asking the operation for the page.
    if (test_vma.anon_vma_chain.next) unlink_anon_vmas(&test_vma);
    test_vma = {};
  }
};

// lui t0, hi; ori t0, lo; then a load (or store) at t0, then the exit call.
u32 program[8];
// store: 0 a load, 1 a store (sw), 2 an emulated FP store (swc1 $f0).
user_result access(u32 addr, int store, bool with_mm) {
  memset(&fault_task, 0, sizeof(fault_task));
  strcpy(fault_task.comm, "ut-fault");
  if (with_mm) {
    memset(&fault_mm, 0, sizeof(fault_mm));
    fault_mm.pgd = swapper_pg_dir;
    init_rwsem(&fault_mm.mmap_sem);
    fault_task.mm = &fault_mm;
    link_test_area();
  }
  u32 *p = program;
  *p++ = 0x3C080000u | (addr >> 16);      // lui t0
  *p++ = 0x35080000u | (addr & 0xFFFF);   // ori t0, t0
  *p++ = store == 2 ? 0xE5000000u : store ? 0xAD090000u : 0x8D090000u;  // swc1/sw/lw, 0(t0)
  *p++ = 0x24027E57u;                     // li v0, EXIT_NR
  *p++ = 0x0000000Cu;                     // syscall
  user_program up = {program, (unsigned int)(p - program)};
  up.task = &fault_task;
  return run_user(up);
}

}  // namespace

// Faults of user code without an area end in SIGSEGV with the fault's details recorded.
KTEST_LATE(page_fault, user_faults_without_areas) {
  for (int store = 0; store <= 1; store++) {
    user_result r = access(0x1234, store, false);
    KEXPECT_TRUE(!(r.by_syscall));
    KEXPECT_EQ(1, r.signals);
    KEXPECT_EQ(SIGSEGV, r.last.si_signo);
    KEXPECT_EQ(SEGV_MAPERR | (3 << 16), r.last.si_code);
    KEXPECT_EQ(0, r.last.si_errno);
    KEXPECT_EQ(0x1234ul, (unsigned long)r.last.si_addr);
    KEXPECT_EQ(0x1234u, fault_task.thread.cp0_baduaddr);
    KEXPECT_EQ(store ? 3u : 2u, fault_task.thread.trap_nr);
    KEXPECT_EQ((u32)store, fault_task.thread.error_code);
  }
}

// The access checks against a hand-built area.
KTEST_LATE(page_fault, access_checks_against_the_area) {
  {
    hooks h(0x1000, 0x2000, VM_READ);  // no write
    user_result r = access(0x1234, true, true);
    KEXPECT_EQ(SEGV_ACCERR | (3 << 16), r.last.si_code);
    KEXPECT_EQ(1u, fault_task.thread.error_code);
    KEXPECT_EQ(0, hook_calls);
  }
  {
    hooks h(0x1000, 0x2000, VM_EXEC);  // execute only: a data load is refused
    user_result r = access(0x1234, false, true);
    KEXPECT_EQ(SEGV_ACCERR | (3 << 16), r.last.si_code);
    KEXPECT_EQ(0, hook_calls);
  }
  {
    hooks h(0x2000, 0x3000, VM_READ | VM_WRITE | VM_GROWSDOWN);  // cannot grow
    user_result r = access(0x1234, false, true);
    KEXPECT_EQ(SEGV_MAPERR | (3 << 16), r.last.si_code);
    KEXPECT_EQ(0, hook_calls);
  }
  {
    // Retry is honoured once: the second pass has tried set and allow-retry clear.
    hooks h(0x1000, 0x2000, VM_READ);
    hook_answers[0] = VM_FAULT_RETRY;
    hook_answers[1] = VM_FAULT_RETRY;
    hook_answers[2] = VM_FAULT_SIGSEGV;
    user_result r = access(0x1234, false, true);
    KEXPECT_EQ(3, hook_calls);  // the third is the access retried by the CPU
    KEXPECT_EQ(FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_KILLABLE | FAULT_FLAG_USER, hook_flags[0]);
    KEXPECT_EQ(FAULT_FLAG_TRIED | FAULT_FLAG_KILLABLE | FAULT_FLAG_USER, hook_flags[1]);
    KEXPECT_EQ(SIGSEGV, r.last.si_signo);
    KEXPECT_EQ(0, rwsem_is_locked(&fault_mm.mmap_sem));
  }
  {
    // A SIGBUS answer: BUS_ADRERR with the address.
    hooks h(0x1000, 0x2000, VM_READ | VM_WRITE);
    hook_answers[0] = VM_FAULT_SIGBUS;
    user_result r = access(0x1234, true, true);
    KEXPECT_EQ(SIGBUS, r.last.si_signo);
    KEXPECT_EQ(BUS_ADRERR | (3 << 16), r.last.si_code);
    KEXPECT_EQ(FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_KILLABLE | FAULT_FLAG_USER | FAULT_FLAG_WRITE, hook_flags[0]);
  }
}

// A store the FPU emulator makes for the program fails like the program's own: SEGV_ACCERR when
// an area holds the address, SEGV_MAPERR when none does.
KTEST_LATE(page_fault, emulated_fp_store_refused) {
  {
    hooks h(0x1000, 0x2000, VM_READ);
    user_result r = access(0x1234, 2, true);
    KEXPECT_EQ(SIGSEGV, r.last.si_signo);
    KEXPECT_EQ(SEGV_ACCERR, r.last.si_code & 0xFFFF);
    KEXPECT_EQ(0x1234ul, (unsigned long)r.last.si_addr);
  }
  user_result r = access(0x1234, 2, true);
  KEXPECT_EQ(SIGSEGV, r.last.si_signo);
  KEXPECT_EQ(SEGV_MAPERR, r.last.si_code & 0xFFFF);
}

// An instruction fetch from an execute-only area passes the checks and is served.
KTEST_LATE(page_fault, fetch_from_execute_only_area) {
  hooks h(0x00600000, 0x00601000, VM_EXEC);
  program[0] = 0x3C080060u;  // lui t0, 0x60
  program[1] = 0x01000008u;  // jr t0
  program[2] = 0;
  memset(&fault_task, 0, sizeof(fault_task));
  memset(&fault_mm, 0, sizeof(fault_mm));
  fault_mm.pgd = swapper_pg_dir;
  init_rwsem(&fault_mm.mmap_sem);
  fault_task.mm = &fault_mm;
  link_test_area();
  user_program up = {program, 3};
  up.task = &fault_task;
  user_result r = run_user(up);
  KEXPECT_EQ(1, hook_calls);  // answered SIGSEGV, which ends the program
  KEXPECT_EQ(SIGSEGV, r.last.si_signo);
  KEXPECT_EQ(0x00600000ul, (unsigned long)r.last.si_addr);
}

namespace {
void read_unused_vmalloc_address(void *) { (void)*(volatile u32 *)0xE8000000u; }
}  // namespace

// A kernel read of an unmapped vmalloc address oopses ("Unable to handle kernel paging request").
KTEST_LATE(page_fault_oops, unused_vmalloc_address) {
  long code = 0;
  struct task_struct t = {};
  u32 *task_word = (u32 *)((unsigned long)current_thread_info() + TI_TASK);
  u32 saved = *task_word;
  if (!saved) *task_word = (u32)(unsigned long)&t;
  KEXPECT_TRUE(!(run_kernel(read_unused_vmalloc_address, nullptr, &code)));
  *task_word = saved;
  KEXPECT_EQ((long)SIGSEGV, code);
}

// An area created after a directory copied the kernel half is reached through the
// synchronisation of the directory entry.
alignas(4096) static pgd_t old_copy[PTRS_PER_PGD];
KTEST_LATE(page_fault, vmalloc_area_reached_from_an_older_directory) {
  pgd_init(old_copy);
  pgd_init(old_copy + PTRS_PER_PGD / 2);
  void *r = __ioremap(0x10406800, 0x100, 0x400);
  KEXPECT_TRUE(r != nullptr);
  if (!r) return;
  unsigned long flags = arch_local_irq_save();
  unsigned long saved = pgd_current[0];
  pgd_current[0] = (unsigned long)old_copy;
  local_flush_tlb_all();
  u32 v = readl((char *)r + 0x14);
  pgd_current[0] = saved;
  arch_local_irq_restore(flags);
  KEXPECT_EQ(readl((void *)0x90406814), v);
  KEXPECT_EQ(swapper_pg_dir[pgd_index((unsigned long)r)], old_copy[pgd_index((unsigned long)r)]);
  __iounmap(r);
}

// Pinning without sleeping walks the current directory: leading present pages only.
alignas(4096) static pgd_t pin_dir[PTRS_PER_PGD];
alignas(4096) static pte_t pin_ptes[PTRS_PER_PTE];
alignas(4096) static u8 pin_pages[2][4096];
KTEST_LATE(pinning, get_user_pages_fast_without_sleeping) {
  pgd_init(pin_dir);
  pgd_init(pin_dir + PTRS_PER_PGD / 2);
  memset(pin_ptes, 0, sizeof(pin_ptes));
  pin_dir[pgd_index(0x00400000ul)] = (pgd_t)pin_ptes;
  u32 pa0 = (u32)(unsigned long)pin_pages[0] & 0x1FFFFFFFu;
  u32 pa1 = (u32)(unsigned long)pin_pages[1] & 0x1FFFFFFFu;
  pin_ptes[0] = pa0 | _PAGE_PRESENT | _PAGE_VALID | _PAGE_WRITE;  // 0x400000 writable
  pin_ptes[1] = pa1 | _PAGE_VALID;                               // 0x401000 not present
  pin_ptes[2] = pa1 | _PAGE_PRESENT | _PAGE_VALID;               // 0x402000 read-only
  struct page *page0 = virt_to_page(pin_pages[0]);
  int before = atomic_read(&page0->_refcount);

  u32 *limit = (u32 *)((unsigned long)current_thread_info() + TI_ADDR_LIMIT);
  u32 saved_limit = *limit;
  *limit = 0x80000000u;
  unsigned long saved = pgd_current[0];
  pgd_current[0] = (unsigned long)pin_dir;
  struct page *pages[2] = {};
  int two = __get_user_pages_fast(0x00400010, 2, 0, pages);
  int ro = __get_user_pages_fast(0x00402000, 1, 1, pages + 1);
  int top = __get_user_pages_fast(0x7FFFF000, 1, 0, pages + 1);
  pgd_current[0] = saved;
  *limit = saved_limit;

  KEXPECT_EQ(1, two);
  KEXPECT_TRUE(pages[0] == page0);
  KEXPECT_EQ(before + 1, atomic_read(&page0->_refcount));
  KEXPECT_TRUE(PageReferenced(page0));
  KEXPECT_EQ(0, ro);
  KEXPECT_EQ(0, top);
  atomic_dec(&page0->_refcount);
}

// The colour window: one slot per colour, nested mappings in consecutive wired entries.
alignas(4096) static u8 kmap_pages[2][4096];
KTEST_LATE(kmap, colour_slots_and_nesting) {
  struct page *a = virt_to_page(kmap_pages[0]), *b = virt_to_page(kmap_pages[1]);
  u32 w = read_c0_wired();
  // The same colour gives the same slot.
  KEXPECT_EQ(0xFF1F1000ul, (unsigned long)kmap_coherent(b, 0x00409000));
  kunmap_coherent();
  void *v1 = kmap_coherent(a, 0x00401000);
  KEXPECT_EQ(0xFF1F1000ul, (unsigned long)v1);
  void *v2 = kmap_coherent(b, 0x00402000);  // one level deeper
  KEXPECT_EQ(0xFF1F2000ul, (unsigned long)v2);
  KEXPECT_EQ(w + 2, read_c0_wired());
  // A probe finds each mapping's pair in its own wired entry.
  unsigned long flags = arch_local_irq_save();
  u32 hi = read_c0_entryhi();
  write_c0_entryhi(0xFF1F2000u | (hi & 0xFF));
  tlb_probe();
  u32 idx_inner = read_c0_index();
  write_c0_entryhi(0xFF1F0000u | (hi & 0xFF));
  tlb_probe();
  u32 idx_outer = read_c0_index();
  write_c0_entryhi(hi);
  arch_local_irq_restore(flags);
  KEXPECT_EQ(w + 1, idx_inner);
  KEXPECT_EQ(w, idx_outer);
  kunmap_coherent();
  KEXPECT_EQ(w + 1, read_c0_wired());
  // What the outer mapping writes lands in its page.
  *(volatile u32 *)v1 = 0xC0104EDu;
  kunmap_coherent();
  KEXPECT_EQ(w, read_c0_wired());
  flush_data_cache_page((unsigned long)kmap_pages[0]);
  KEXPECT_EQ(0xC0104EDu, *(volatile u32 *)kmap_pages[0]);
  // From interrupt context the upper eight slots serve.
  preempt_count_add(HARDIRQ_OFFSET);
  void *v3 = kmap_coherent(a, 0x00401000);
  kunmap_coherent();
  preempt_count_sub(HARDIRQ_OFFSET);
  KEXPECT_EQ(0xFF1F9000ul, (unsigned long)v3);
}

// A copy-on-write copy reads the source through the user's colour.
KTEST_LATE(kmap, copy_user_highpage_reads_the_users_colour) {
  struct page *from = virt_to_page(kmap_pages[0]), *to = virt_to_page(kmap_pages[1]);
  atomic_set(&from->page_map_count, 0);  // mapped once
  void *alias = kmap_coherent(from, 0x00403000);
  memset(alias, 0x6B, 4096);
  kunmap_coherent();
  copy_user_highpage(to, from, 0x00403000, nullptr);
  atomic_set(&from->page_map_count, -1);
  bool same = true;
  for (int i = 0; i < 4096; i++) same &= kmap_pages[1][i] == 0x6B;
  KEXPECT_TRUE(same);
}

// Eleven faults in a row: every one is signalled, the report is limited to ten per five seconds
// (the boot case counts the reports between the probe lines).
KTEST_LATE(page_fault_rate, eleven_faults_ten_reports) {
  int signals = 0;
  for (int i = 0; i < 11; i++) {
    printk(KERN_INFO "fault-probe %d\n", i);
    user_result r = access(0x1234, true, false);
    signals += r.signals;
    KEXPECT_EQ(SIGSEGV, r.last.si_signo);
  }
  printk(KERN_INFO "fault-probe end\n");
  KEXPECT_EQ(11, signals);
}

namespace {
struct kernel_copy {
  unsigned long left;
  u8 buf[16];
};
void copy_from_faulting_user_address(void *arg) {
  kernel_copy *c = (kernel_copy *)arg;
  memset(c->buf, 0x5A, sizeof(c->buf));
  c->left = copy_from_user(c->buf, (const void *)0x1234, sizeof(c->buf));
}
}  // namespace

// Out of memory: a user fault hands over to the out-of-memory killer without a signal; while
// another CPU is killing (oom_lock taken) the handler returns and the access retries. A kernel
// access resumes at its fix-up.
KTEST_LATE(page_fault, out_of_memory) {
  {
    hooks h(0x1000, 0x2000, VM_READ | VM_WRITE);
    hook_answers[0] = VM_FAULT_OOM;
    hook_answers[1] = VM_FAULT_SIGSEGV;
    mutex_lock(&oom_lock);
    u64 from = log_seq_now();
    user_result r = access(0x1234, true, true);
    mutex_unlock(&oom_lock);
    KEXPECT_EQ(2, hook_calls);  // the retried store faulted again
    KEXPECT_EQ(1, r.signals);   // only the second answer's
    KEXPECT_EQ(0, log_count(from, "Killed process"));
    KEXPECT_EQ(0, rwsem_is_locked(&fault_mm.mmap_sem));
  }
  {
    hooks h(0x1000, 0x2000, VM_READ | VM_WRITE);
    hook_answers[0] = VM_FAULT_OOM;
    memset(&fault_task, 0, sizeof(fault_task));
    memset(&fault_mm, 0, sizeof(fault_mm));
    fault_mm.pgd = swapper_pg_dir;
    init_rwsem(&fault_mm.mmap_sem);
    fault_task.mm = &fault_mm;
    link_test_area();
    u64 from = log_seq_now();
    kernel_copy c;
    long code = 0;
    // The copy runs as a task with the test's address space; the fault comes from kernel mode.
    u32 *task_word = (u32 *)((unsigned long)current_thread_info() + TI_TASK);
    u32 saved = *task_word;
    *task_word = (u32)(unsigned long)&fault_task;
    bool returned = run_kernel(copy_from_faulting_user_address, &c, &code);
    *task_word = saved;
    KEXPECT_TRUE(returned);
    KEXPECT_EQ(1, hook_calls);
    KEXPECT_EQ(sizeof(c.buf), c.left);
    KEXPECT_EQ(0u, c.buf[0]);  // the uncopied rest is zeroed
    KEXPECT_EQ(0, log_count(from, "invoked oom-killer"));
    KEXPECT_EQ(0x1234u, fault_task.thread.cp0_baduaddr);
    KEXPECT_EQ(0, rwsem_is_locked(&fault_mm.mmap_sem));
  }
}

// Copies into and out of a user page go through the user's colour while the page is mapped and
// clean; otherwise through the kernel address, marking the page dirty in the cache.
KTEST_LATE(kmap, copy_to_and_from_user_page) {
  struct page *page = virt_to_page(kmap_pages[0]);
  struct vm_area_struct vma = {.vm_start = 0x00400000, .vm_end = 0x00402000, .vm_mm = &fault_mm, .vm_flags = VM_READ | VM_WRITE};
  static u8 other[64];
  u8 out[16];
  memset(kmap_pages[0], 0, 4096);
  memset(other, 0x11, sizeof(other));

  // Mapped and clean: the data goes to (and comes from) the page at the address's offset.
  atomic_set(&page->page_map_count, 0);
  ClearPageDcacheDirty(page);
  copy_to_user_page(&vma, page, 0x00401234, other, "colour-matched!", 16);
  KEXPECT_EQ(0, memcmp(kmap_pages[0] + 0x234, "colour-matched!", 16));
  KEXPECT_EQ(0x11, other[0]);
  KEXPECT_TRUE(!PageDcacheDirty(page));
  copy_from_user_page(&vma, page, 0x00401234, out, other, 16);
  KEXPECT_EQ(0, memcmp(out, "colour-matched!", 16));
  KEXPECT_TRUE(!PageDcacheDirty(page));

  // Not mapped: through the given kernel address, and the page is marked dirty.
  atomic_set(&page->page_map_count, -1);
  copy_to_user_page(&vma, page, 0x00401234, other, "kernel-address!", 16);
  KEXPECT_EQ(0, memcmp(other, "kernel-address!", 16));
  KEXPECT_TRUE(PageDcacheDirty(page));
  ClearPageDcacheDirty(page);
  copy_from_user_page(&vma, page, 0x00401234, out, other + 16, 16);
  KEXPECT_EQ(0x11, out[0]);
  KEXPECT_TRUE(PageDcacheDirty(page));
  ClearPageDcacheDirty(page);

  // Mapped but dirty: the kernel address again (a coloured alias would miss the dirty lines).
  atomic_set(&page->page_map_count, 0);
  SetPageDcacheDirty(page);
  memset(out, 0, sizeof(out));
  copy_from_user_page(&vma, page, 0x00401000, out, other, 16);
  KEXPECT_EQ(0, memcmp(out, "kernel-address!", 16));
  atomic_set(&page->page_map_count, -1);
  ClearPageDcacheDirty(page);
}

// Freeing the initial ramdisk returns its reserved pages poisoned, and counts them as RAM again.
KTEST_LATE(mem_init, free_initrd_mem_returns_reserved_pages) {
  struct page *pages = alloc_pages(GFP_KERNEL, 1);
  KEXPECT_TRUE(pages != nullptr);
  if (!pages) return;
  // Make the two pages look like memory reserved at boot: not counted, marked reserved.
  for (int i = 0; i < 2; i++) {
    SetPageReserved(pages + i);
    adjust_managed_page_count(pages + i, -1);
  }
  split_page(pages, 1);
  unsigned long total = totalram_pages;
  unsigned long start = (unsigned long)page_address(pages);
  memset((void *)start, 0x77, 2 * PAGE_SIZE);
  free_initrd_mem(start, start + 2 * PAGE_SIZE);
  KEXPECT_EQ(total + 2, totalram_pages);
  bool poisoned = true;
  for (unsigned long a = start; a < start + 2 * PAGE_SIZE; a += 64) poisoned &= *(u8 *)a == 0xCC;
  KEXPECT_TRUE(poisoned);
  KEXPECT_TRUE(!PageReserved(pages) && !PageReserved(pages + 1));
  KEXPECT_EQ(0, page_count(pages));
  KEXPECT_EQ(0, page_count(pages + 1));
}
