// The generated TLB handlers, TLB flushes, ASIDs, page routines and cacheflush on the board,
// with a page table of the test's own and a tiny user-mode harness.
//
// Harness: the vectors are relocated to 0x80000400 (refill at +0, general at +0x180). The
// general vector jumps to ut_general, which sends TLB modified/load/store exceptions to the
// generated fast paths and everything else (the user program's syscall, other faults) back to
// the test. The fast paths' page-fault exits go to ut_fault0/ut_fault1, which record the write
// flag and BadVAddr and return to the test too.
#include <asm/cacheflush.h>
#include <asm/thread_info.h>
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/mmu_context.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/tlbex.h>
#include <asm/tlbflush.h>
#include <asm/uasm.h>
#include <vorex/errno.h>
#include <vorex/kernel.h>
#include <vorex/ktest.h>

extern unsigned long ebase;

// How the user program came back: 1 an exception (syscall or other), 2 load fault, 3 store fault.
struct ut_result_t {
  u32 kind, cause, badvaddr, epc, v0;
};
extern "C" {
struct ut_result_t ut_result;
u32 ut_save[13];
u32 ut_enter_user(u32 pc, u32 a0, u32 a1);
void ut_general();
void ut_fault0();
void ut_fault1();
}

__asm__(".text\n\t.set push\n\t.set noreorder\n\t.set noat\n"
        "\t.globl ut_enter_user\nut_enter_user:\n"
        "\tlui $8, %hi(ut_save)\n\taddiu $8, $8, %lo(ut_save)\n"
        "\tsw $16, 0($8)\n\tsw $17, 4($8)\n\tsw $18, 8($8)\n\tsw $19, 12($8)\n"
        "\tsw $20, 16($8)\n\tsw $21, 20($8)\n\tsw $22, 24($8)\n\tsw $23, 28($8)\n"
        "\tsw $30, 32($8)\n\tsw $28, 36($8)\n\tsw $29, 40($8)\n\tsw $31, 44($8)\n"
        "\tmfc0 $9, $12\n\tsw $9, 48($8)\n"
        "\tmtc0 $4, $14\n"
        "\tori $9, $9, 0x12\n"   // EXL, KSU = user
        "\tmtc0 $9, $12\n\tehb\n"
        "\tmove $4, $5\n\tmove $5, $6\n"
        "\teret\n"
        "\tnop\n"

        "\t.globl ut_general\nut_general:\n"
        "\tmfc0 $26, $13\n\tandi $26, $26, 0x7c\n"
        "\taddiu $27, $26, -4\n\tbeqz $27, 1f\n\tnop\n"
        "\taddiu $27, $26, -8\n\tbeqz $27, 2f\n\tnop\n"
        "\taddiu $27, $26, -12\n\tbeqz $27, 3f\n\tnop\n"
        "\tb ut_exit\n\tli $26, 1\n"
        "1:\tlui $27, %hi(handle_tlbm)\n\taddiu $27, $27, %lo(handle_tlbm)\n\tjr $27\n\tnop\n"
        "2:\tlui $27, %hi(handle_tlbl)\n\taddiu $27, $27, %lo(handle_tlbl)\n\tjr $27\n\tnop\n"
        "3:\tlui $27, %hi(handle_tlbs)\n\taddiu $27, $27, %lo(handle_tlbs)\n\tjr $27\n\tnop\n"

        "\t.globl ut_fault0\nut_fault0:\n\tb ut_exit\n\tli $26, 2\n"
        "\t.globl ut_fault1\nut_fault1:\n\tb ut_exit\n\tli $26, 3\n"

        "ut_exit:\n"
        "\tlui $27, %hi(ut_result)\n\taddiu $27, $27, %lo(ut_result)\n"
        "\tsw $26, 0($27)\n\tmfc0 $26, $13\n\tsw $26, 4($27)\n"
        "\tmfc0 $26, $8\n\tsw $26, 8($27)\n\tmfc0 $26, $14\n\tsw $26, 12($27)\n"
        "\tsw $2, 16($27)\n"
        "\tlui $8, %hi(ut_save)\n\taddiu $8, $8, %lo(ut_save)\n"
        "\tlw $9, 48($8)\n\tmtc0 $9, $12\n\tehb\n"
        "\tlw $16, 0($8)\n\tlw $17, 4($8)\n\tlw $18, 8($8)\n\tlw $19, 12($8)\n"
        "\tlw $20, 16($8)\n\tlw $21, 20($8)\n\tlw $22, 24($8)\n\tlw $23, 28($8)\n"
        "\tlw $30, 32($8)\n\tlw $28, 36($8)\n\tlw $29, 40($8)\n\tlw $31, 44($8)\n"
        "\tjr $31\n\tlw $2, 0($27)\n"
        "\t.set pop\n");

namespace {

constexpr u32 kCode = 0x00400000;   // user code page
constexpr u32 kData = 0x00402000;   // data pages kData + n * 4096
constexpr u32 kUnmapped = 0x10000000;  // directory entry points at the empty table
constexpr u32 kCache = 3u << _CACHE_SHIFT;

alignas(4096) pgd_t test_pgd[PTRS_PER_PGD];
alignas(4096) pte_t test_ptes[PTRS_PER_PTE];
alignas(4096) pte_t empty_ptes[PTRS_PER_PTE];
alignas(4096) u32 user_pages[12][1024];
struct mm_struct test_mm;

u32 phys(const void *p) { return (u32)(uintptr_t)p & 0x1FFFFFFFu; }
pte_t &pte_of(u32 va) { return test_ptes[(va >> PAGE_SHIFT) & 1023]; }
u32 *data_page(int n) { return user_pages[1 + n]; }

// Probe the TLB for `va` under the current ASID; the index or -1.
int tlb_lookup(u32 va, u32 asid) {
  u32 old = read_c0_entryhi();
  write_c0_entryhi((va & ~0x1FFFu) | asid);
  tlb_probe();
  int idx = (int)read_c0_index();
  write_c0_entryhi(old);
  return idx < 0 ? -1 : idx;
}

// The platform's own wired entries survive the test's tlb_init calls (which reset Wired).
struct saved_entry { u32 hi, lo0, lo1, mask; };
saved_entry wired_saved[8];
u32 wired_count;

void save_wired() {
  u32 old = read_c0_entryhi();
  wired_count = min(read_c0_wired(), 8u);
  for (u32 i = 0; i < wired_count; i++) {
    write_c0_index(i);
    tlb_read();
    wired_saved[i] = {read_c0_entryhi(), read_c0_entrylo0(), read_c0_entrylo1(), read_c0_pagemask()};
  }
  write_c0_entryhi(old);
  write_c0_pagemask(0);
}

void restore_wired() {
  u32 old = read_c0_entryhi();
  write_c0_wired(wired_count);
  for (u32 i = 0; i < wired_count; i++) {
    const saved_entry &e = wired_saved[i];
    write_c0_index(i);
    write_c0_entryhi(e.hi);
    write_c0_entrylo0(e.lo0);
    write_c0_entrylo1(e.lo1);
    write_c0_pagemask(e.mask);
    tlb_write_indexed();
  }
  write_c0_pagemask(0);
  write_c0_entryhi(old);
}

void setup_once() {
  static bool done;
  if (done) return;
  done = true;
  // cpu_data[0] is the boot CPU's probed record.
  cpu_data[0].asid_counter = cpu_asid_first_version();
  cpu_cache_init();
  write_c0_context(0);  // CPU 0
  save_wired();
  tlb_init();
  restore_wired();

  // General exceptions at ebase + 0x180 go to the harness.
  u32 *p = (u32 *)(ebase + 0x180);
  UASM_i_LA(&p, UASM_K0, (long)(uintptr_t)ut_general);
  uasm_i_jr(&p, UASM_K0);
  uasm_i_nop(&p);
  local_flush_icache_range(ebase, ebase + 0x200);
  // Relocate this thread's vectors: (0x80000000 & 0xDFFFFFFF) + 0x400.
  *(volatile u32 *)0x9FF30000u = 0x80000000u | (1u << 19);

  for (auto &e : test_pgd) e = (pgd_t)empty_ptes;
  test_pgd[kCode >> PGDIR_SHIFT] = (pgd_t)test_ptes;
  pte_of(kCode) = phys(user_pages[0]) | kCache | _PAGE_PRESENT | _PAGE_ACCESSED | _PAGE_VALID;
  test_mm.pgd = test_pgd;
  init_rwsem(&test_mm.mmap_sem);
  init_new_context(&test_mm);
  switch_mm(nullptr, &test_mm);
  set_current_active_mm(&test_mm);
}

// The fast paths are generated once per boot, with the fault entries of that moment built in.
void rebuild_fast_paths() {
  build_r4000_tlb_load_handler();
  build_r4000_tlb_store_handler();
  build_r4000_tlb_modify_handler();
  local_flush_icache_range((unsigned long)handle_tlbl, (unsigned long)handle_tlbl_end);
  local_flush_icache_range((unsigned long)handle_tlbs, (unsigned long)handle_tlbs_end);
  local_flush_icache_range((unsigned long)handle_tlbm, (unsigned long)handle_tlbm_end);
}

// For the life of a case the fast paths' fault exits go to the harness; afterwards the
// kernel's own entries are back, so that handlers generated later by the boot are the real ones.
class harness {
 public:
  harness() : saved0_(tlbex_page_fault_entry[0]), saved1_(tlbex_page_fault_entry[1]), ebase_(ebase) {
    // These cases run before the exception set-up has chosen the base: use the board's.
    ebase = 0x80000400;
    tlbex_page_fault_entry[0] = (unsigned long)ut_fault0;
    tlbex_page_fault_entry[1] = (unsigned long)ut_fault1;
    setup_once();
    rebuild_fast_paths();
  }
  ~harness() {
    tlbex_page_fault_entry[0] = saved0_;
    tlbex_page_fault_entry[1] = saved1_;
    ebase = ebase_;
    // Put the kernel's entries back into the fast paths, or later faults would come here.
    rebuild_fast_paths();
  }

 private:
  unsigned long saved0_, saved1_, ebase_;
};

enum op { LOAD, STORE };

// Runs one load or store of the user program at `va` and returns how it came back.
ut_result_t run_user(enum op o, u32 va, u32 value) {
  u32 *p = user_pages[0];
  if (o == LOAD)
    uasm_i_lw(&p, 2, 0, 4);
  else
    uasm_i_sw(&p, 5, 0, 4);
  uasm_i_syscall(&p, 0);
  uasm_i_nop(&p);
  local_flush_icache_range((unsigned long)user_pages[0], (unsigned long)p);
  ut_result = {};
  ut_enter_user(kCode, va, value);
  return ut_result;
}

const u32 kSyscall = 8u << 2;

}  // namespace

KTEST(tlbex, load_of_mapped_page_is_refilled) {
  harness h;
  local_flush_tlb_all();
  data_page(0)[3] = 0x12345678;
  pte_of(kData) = phys(data_page(0)) | kCache | _PAGE_PRESENT | _PAGE_ACCESSED | _PAGE_VALID;
  ut_result_t r = run_user(LOAD, kData + 12, 0);
  KEXPECT_EQ(1u, r.kind);
  KEXPECT_EQ(kSyscall, r.cause & 0x7C);
  KEXPECT_EQ(0x12345678u, r.v0);
  KEXPECT_TRUE(tlb_lookup(kData, cpu_asid(0, &test_mm)) >= 0);
}

// Each case: the PTE, the access, and where it must end: 1 done (syscall), 2 load fault,
// 3 store fault; plus the PTE bits the fast path must have set.
KTEST(tlbex, fast_paths) {
  harness h;
  const u32 P = _PAGE_PRESENT, W = _PAGE_WRITE, A = _PAGE_ACCESSED, M = _PAGE_MODIFIED;
  const u32 V = _PAGE_VALID, D = _PAGE_DIRTY, NR = _PAGE_NO_READ;
  static const struct {
    const char *what;
    u32 pte;
    enum op o;
    u32 kind;
    u32 set_after;
  } cases[] = {
      {"load, not yet valid", P, LOAD, 1, A | V},
      {"load, absent", 0, LOAD, 2, 0},
      {"store, absent", 0, STORE, 3, 0},
      {"store, writable not yet valid", P | W, STORE, 1, A | M | V | D},
      {"store to clean page goes through modify", P | W | A | V, STORE, 1, A | M | V | D},
      {"store, read-only valid (modify path)", P | A | V, STORE, 3, 0},
      {"store, read-only not valid (store path)", P, STORE, 3, 0},
      {"load, no-read: made valid, then RI", P | NR, LOAD, 2, A | V},
  };
  int n = 0;
  for (const auto &c : cases) {
    u32 va = kData + 4096 * (u32)(1 + n);
    u32 *page = data_page(1 + n);
    page[0] = 0xCAFE0000u + (u32)n;
    n++;
    local_flush_tlb_all();
    pte_of(va) = c.pte ? (phys(page) | kCache | c.pte) : 0;
    ut_result_t r = run_user(c.o, va, 0x5A5A0000u + (u32)n);
    if (r.kind != c.kind) ktest_fail(ctx, __FILE__, __LINE__, c.what, r.kind, c.kind, true);
    if (r.kind >= 2) KEXPECT_EQ(va, r.badvaddr);
    if ((pte_of(va) & c.set_after) != c.set_after)
      ktest_fail(ctx, __FILE__, __LINE__, c.what, pte_of(va), c.set_after, true);
    if (c.kind == 1 && c.o == STORE) KEXPECT_EQ(0x5A5A0000u + (u32)n, page[0]);
    if (c.kind == 1 && c.o == LOAD) KEXPECT_EQ(0xCAFE0000u + (u32)(n - 1), r.v0);
  }
  // An address whose directory entry is the empty table.
  local_flush_tlb_all();
  ut_result_t r = run_user(STORE, kUnmapped + 0x123 * 4, 1);
  KEXPECT_EQ(3u, r.kind);
  KEXPECT_EQ(kUnmapped + 0x123 * 4, r.badvaddr);
}

KTEST(tlb, flush_all_leaves_distinct_invalid_entries) {
  harness h;
  local_flush_tlb_all();
  u32 old = read_c0_entryhi();
  for (int i = (int)read_c0_wired(); i < cpu_data[0].tlb_entries; i++) {
    write_c0_index(i);
    tlb_read();
    KEXPECT_EQ(0x80000000u + (u32)i * 0x2000u, read_c0_entryhi());
    KEXPECT_EQ(0u, read_c0_entrylo0() | read_c0_entrylo1());
  }
  write_c0_entryhi(old);
}

KTEST(tlb, ntlb_restricts_wired) {
  harness h;
  static const struct { int ntlb; u32 wired; } cases[] = {{16, 48}, {1, 0}, {65, 0}, {64, 0}, {2, 62}};
  for (const auto &c : cases) {
    ntlb = c.ntlb;
    tlb_init();
    KEXPECT_EQ(c.wired, read_c0_wired());
    if (c.wired) KEXPECT_EQ(c.wired - 1, read_c0_index() & 0x3F);
  }
  ntlb = 0;
  tlb_init();
  KEXPECT_EQ(0u, read_c0_wired());
  restore_wired();
  switch_mm(&test_mm, &test_mm);
}

KTEST(asid, generation_rollover) {
  harness h;
  struct mm_struct mm = {};
  mm.pgd = test_pgd;
  // 256 allocations from the start of a generation: the last one starts the next generation
  // with hardware ASID 0 on an empty TLB.
  asid_cache(0) = 0x100;
  pte_of(kData) = phys(data_page(0)) | kCache | _PAGE_PRESENT | _PAGE_ACCESSED | _PAGE_VALID;
  for (int i = 0; i < 255; i++) get_new_mmu_context(&mm, 0);
  KEXPECT_EQ(0x1FFu, cpu_context(0, &mm));
  write_c0_entryhi(cpu_context(0, &test_mm) & 0xFF);
  struct vm_area_struct vma = {.vm_start = 0, .vm_end = 0x80000000ul, .vm_mm = &test_mm, .vm_flags = VM_READ};
  __update_tlb(&vma, kData, 0);
  KEXPECT_TRUE(tlb_lookup(kData, cpu_asid(0, &test_mm)) >= 0);
  get_new_mmu_context(&mm, 0);
  KEXPECT_EQ(0x200u, cpu_context(0, &mm));
  KEXPECT_EQ(0x200u, asid_cache(0));
  KEXPECT_EQ(-1, tlb_lookup(kData, cpu_asid(0, &test_mm)));

  asid_cache(0) = 0xFFFFFFFFu;
  get_new_mmu_context(&mm, 0);
  KEXPECT_EQ(0x100u, cpu_context(0, &mm));

  // A stale value (what a cross-CPU flush leaves) gets a fresh ASID at the next switch.
  cpu_context(0, &test_mm) = 1;
  switch_mm(&test_mm, &test_mm);
  KEXPECT_EQ(0x101u, cpu_context(0, &test_mm));
  KEXPECT_EQ(0x01u, read_c0_entryhi() & 0xFF);
}

KTEST(tlb, range_page_and_update) {
  harness h;
  switch_mm(&test_mm, &test_mm);
  struct vm_area_struct vma = {.vm_start = 0, .vm_end = 0x80000000ul, .vm_mm = &test_mm, .vm_flags = VM_READ};
  for (int i = 0; i < 6; i++)
    pte_of(kData + 4096 * i) = phys(data_page(i)) | kCache | _PAGE_PRESENT | _PAGE_VALID;
  auto load_pairs = [&]() {
    local_flush_tlb_all();
    for (u32 va = kData; va < kData + 6 * 4096; va += 8192) __update_tlb(&vma, va, 0);
  };
  u32 asid = cpu_asid(0, &test_mm);

  load_pairs();
  local_flush_tlb_page(&vma, kData + 4096 + 8192);  // odd page of the second pair
  KEXPECT_TRUE(tlb_lookup(kData, asid) >= 0);
  KEXPECT_EQ(-1, tlb_lookup(kData + 8192, asid));
  KEXPECT_TRUE(tlb_lookup(kData + 16384, asid) >= 0);

  // Up to half the TLB (32 pairs) is flushed entry by entry: the ASID stays.
  load_pairs();
  u32 asid_before = cpu_context(0, &test_mm);
  local_flush_tlb_range(&vma, kData, kData + 32 * 8192);
  KEXPECT_EQ(asid_before, cpu_context(0, &test_mm));
  KEXPECT_EQ(-1, tlb_lookup(kData, asid));
  KEXPECT_EQ(-1, tlb_lookup(kData + 16384, asid));
  // One pair more drops the ASID instead.
  load_pairs();
  local_flush_tlb_range(&vma, kData, kData + 33 * 8192);
  KEXPECT_TRUE(asid_before != cpu_context(0, &test_mm));

  // Another address space: no ASID here means nothing to flush, and no preload.
  struct mm_struct other = {};
  other.pgd = test_pgd;
  struct vm_area_struct ovma = {.vm_start = 0, .vm_end = 0x80000000ul, .vm_mm = &other, .vm_flags = VM_READ};
  local_flush_tlb_range(&ovma, kData, kData + 8192);
  KEXPECT_EQ(0u, cpu_context(0, &other));
  local_flush_tlb_all();
  __update_tlb(&ovma, kData, 0);
  KEXPECT_EQ(-1, tlb_lookup(kData, read_c0_entryhi() & 0xFF));
  switch_mm(&test_mm, &test_mm);
}

KTEST(page, clear_and_copy_exactly_one_page) {
  harness h;
  static u32 area[3][1024] __attribute__((aligned(4096)));
  const u64 saved = cpu_data[0].option_bits;
  static const u64 variants[] = {saved, saved & ~CPU_OPT_PREFETCH,
                                 (saved & ~CPU_OPT_PREFETCH) | CPU_OPT_CACHE_CDEX_P};
  for (u64 v : variants) {
    cpu_data[0].option_bits = v;
    build_clear_page_code();
    build_copy_page_code();
    local_flush_icache_range((unsigned long)__clear_page_start, (unsigned long)__copy_page_end);
    for (int i = 0; i < 3 * 1024; i++) (&area[0][0])[i] = 0xA5A5A5A5u;
    clear_page(area[1]);
    bool ok = area[0][1023] == 0xA5A5A5A5u && area[2][0] == 0xA5A5A5A5u;
    for (int i = 0; i < 1024; i++) ok = ok && area[1][i] == 0;
    KEXPECT_TRUE(ok);
    for (int i = 0; i < 1024; i++) area[0][i] = (u32)i * 2654435761u;
    for (int i = 0; i < 1024; i++) area[2][i] = 0x5A5A5A5Au;
    area[1][0] = 0x11111111u;
    copy_page(area[1], area[0]);
    ok = area[2][0] == 0x5A5A5A5Au;
    for (int i = 0; i < 1024; i++) ok = ok && area[1][i] == (u32)i * 2654435761u;
    KEXPECT_TRUE(ok);
  }
  cpu_data[0].option_bits = saved;
  build_clear_page_code();
  build_copy_page_code();
  local_flush_icache_range((unsigned long)__clear_page_start, (unsigned long)__copy_page_end);
}

KTEST(cache, geometry_and_cacheflush) {
  harness h;
  KEXPECT_EQ(32768ul, icache_size);
  KEXPECT_EQ(64, (int)cpu_data[0].dcache.linesz);
  KEXPECT_EQ((unsigned long)(cpu_data[0].dcache.sets * 64 - 1), shm_align_mask);
  KEXPECT_EQ(3ul << _CACHE_SHIFT, _page_cachable_default);
  KEXPECT_EQ(_page_cachable_default + 0x13, protection_map[11]);
  switch_mm(&test_mm, &test_mm);
  pte_of(kData) = phys(data_page(0)) | kCache | _PAGE_PRESENT | _PAGE_VALID;
  pte_of(kData + 4096) = 0;
  static const struct { u32 addr, bytes, cache; int want; } cases[] = {
      {kData, 0, 2, 0},
      {0x7FFFF000, 0x2000, 2, -EFAULT},
      {kData, 4096, 2, 0},
      {kData, 8192, 2, -EFAULT},
      {kData, 8192, 3, 0},
      {kData, 8192, 0x80000001u, 0},
      {kData, 4096, 0x80000002u, 0},
      {kData, 0x100000, 2, 0},
  };
  // The call's range check reads the caller's address limit: a user task's here.
  u32 *limit = (u32 *)((unsigned long)current_thread_info() + TI_ADDR_LIMIT);
  u32 saved_limit = *limit;
  *limit = 0x80000000u;
  for (const auto &c : cases) KEXPECT_EQ(c.want, sys_cacheflush(c.addr, c.bytes, c.cache));
  *limit = saved_limit;
}
