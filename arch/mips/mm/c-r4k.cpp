// Cache maintenance for the core's primary caches (64-byte lines, virtually indexed, a data-cache
// way larger than a page, so user and kernel views of a page can alias), the cache probe and
// banner, the coherency attribute, the protection values of user mappings and cacheflush(2).
//
// Range operations work line by line below the cache size and switch to whole-cache index
// operations from there. Per-line operations on addresses that may be user addresses carry
// exception-table entries: a line whose page is not mapped is skipped.
#include <asm/traps.h>
#include <asm/cacheflush.h>
#include <vorex/rwsem.h>
#include <asm/kmap.h>
#include <asm/uaccess.h>
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/mmu_context.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <vorex/cmdline.h>
#include <vorex/mm.h>
#include <vorex/mmzone.h>
#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/init.h>
#include <vorex/kernel.h>
#include <vorex/printk.h>

#define Index_Invalidate_I 0x00
#define Index_Writeback_Inv_D 0x01
#define Hit_Invalidate_I 0x10
#define Hit_Invalidate_D 0x11
#define Hit_Writeback_Inv_D 0x15

#define CACHE_LINE 64

static void cache_noop() {}
static void cache_noop_addr(unsigned long) {}

void (*flush_cache_all)();
void (*__flush_cache_all)();
void (*flush_cache_mm)(struct mm_struct *mm);
void (*flush_cache_range)(struct vm_area_struct *vma, unsigned long start, unsigned long end);
void (*flush_cache_page)(struct vm_area_struct *vma, unsigned long page, unsigned long pfn);
void (*flush_icache_range)(unsigned long start, unsigned long end);
void (*local_flush_icache_range)(unsigned long start, unsigned long end);
void (*__flush_kernel_vmap_range)(unsigned long vaddr, int size);
void (*__flush_cache_vmap)();
void (*__flush_cache_vunmap)();
void (*flush_cache_sigtramp)(unsigned long addr);
void (*flush_icache_all)();
void (*flush_data_cache_page)(unsigned long addr);
void (*local_flush_data_cache_page)(void *addr);
void (*_dma_cache_wback_inv)(unsigned long start, unsigned long size);
void (*_dma_cache_wback)(unsigned long start, unsigned long size);
void (*_dma_cache_inv)(unsigned long start, unsigned long size);
void (*r4k_blast_dcache)();
void (*r4k_blast_icache)();
void (*r4k_blast_dcache_page)(unsigned long addr);
void (*r4k_blast_icache_page)(unsigned long addr);
void (*r4k_blast_scache)();
void (*r4k_blast_scache_page)(unsigned long addr);
void (*board_cache_error_setup)();

unsigned long icache_size, dcache_size, scache_size;
unsigned long shm_align_mask = PAGE_SIZE - 1;
int cca = -1;
unsigned long _page_cachable_default;
unsigned long protection_map[16];

// ---- Line and page operations ----

template <unsigned int op>
static inline void cache_line(unsigned long addr) {
  __asm__ __volatile__(".set push\n\t.set noreorder\n\tcache %1, 0(%0)\n\t.set pop"
                       : : "r"(addr), "i"(op) : "memory");
}

// A cache operation on an address that may fault (a user address): the fault is skipped.
template <unsigned int op>
static inline void protected_cache_line(unsigned long addr) {
  __asm__ __volatile__(".set push\n\t.set noreorder\n"
                       "1:\tcache %1, 0(%0)\n2:\n"
                       "\t.section __ex_table, \"a\"\n\t.word 1b, 2b\n\t.previous\n"
                       "\t.set pop"
                       : : "r"(addr), "i"(op) : "memory");
}

// 32 lines per iteration.
template <unsigned int op>
static inline void cache_unroll32(unsigned long base) {
  __asm__ __volatile__(
      ".set push\n\t.set noreorder\n"
      "\tcache %1, 0x000(%0)\n\tcache %1, 0x040(%0)\n\tcache %1, 0x080(%0)\n\tcache %1, 0x0c0(%0)\n"
      "\tcache %1, 0x100(%0)\n\tcache %1, 0x140(%0)\n\tcache %1, 0x180(%0)\n\tcache %1, 0x1c0(%0)\n"
      "\tcache %1, 0x200(%0)\n\tcache %1, 0x240(%0)\n\tcache %1, 0x280(%0)\n\tcache %1, 0x2c0(%0)\n"
      "\tcache %1, 0x300(%0)\n\tcache %1, 0x340(%0)\n\tcache %1, 0x380(%0)\n\tcache %1, 0x3c0(%0)\n"
      "\tcache %1, 0x400(%0)\n\tcache %1, 0x440(%0)\n\tcache %1, 0x480(%0)\n\tcache %1, 0x4c0(%0)\n"
      "\tcache %1, 0x500(%0)\n\tcache %1, 0x540(%0)\n\tcache %1, 0x580(%0)\n\tcache %1, 0x5c0(%0)\n"
      "\tcache %1, 0x600(%0)\n\tcache %1, 0x640(%0)\n\tcache %1, 0x680(%0)\n\tcache %1, 0x6c0(%0)\n"
      "\tcache %1, 0x700(%0)\n\tcache %1, 0x740(%0)\n\tcache %1, 0x780(%0)\n\tcache %1, 0x7c0(%0)\n"
      "\t.set pop"
      : : "r"(base), "i"(op) : "memory");
}

// Index operations over [0, span) of every way, through KSEG0.
template <unsigned int op>
static void blast_indexed(const struct cache_desc &c, unsigned long start, unsigned long span) {
  for (unsigned int way = 0; way < c.ways; way++) {
    unsigned long base = 0x80000000ul + start + ((unsigned long)way << c.waybit);
    for (unsigned long a = base; a < base + span; a += 32 * CACHE_LINE) cache_unroll32<op>(a);
  }
}

static void blast_dcache64() {
  blast_indexed<Index_Writeback_Inv_D>(current_cpu_data.dcache, 0, current_cpu_data.dcache.waysize);
}
static void blast_icache64() {
  blast_indexed<Index_Invalidate_I>(current_cpu_data.icache, 0, current_cpu_data.icache.waysize);
}
static void r4k_blast_dcache_page_dc64(unsigned long addr) {
  addr &= PAGE_MASK;
  for (unsigned long a = addr; a < addr + PAGE_SIZE; a += 32 * CACHE_LINE)
    cache_unroll32<Hit_Writeback_Inv_D>(a);
}
static void blast_icache64_page(unsigned long addr) {
  addr &= PAGE_MASK;
  for (unsigned long a = addr; a < addr + PAGE_SIZE; a += 32 * CACHE_LINE)
    cache_unroll32<Hit_Invalidate_I>(a);
}

template <unsigned int op, bool prot>
static void lines(unsigned long start, unsigned long end) {
  unsigned long a = start & ~(unsigned long)(CACHE_LINE - 1);
  unsigned long last = (end - 1) & ~(unsigned long)(CACHE_LINE - 1);
  for (;; a += CACHE_LINE) {
    if (prot)
      protected_cache_line<op>(a);
    else
      cache_line<op>(a);
    if (a == last) break;
  }
}

static inline void cache_sync() { __asm__ __volatile__("sync" ::: "memory"); }

// ---- Hooks ----

static void r4k___flush_cache_all() {
  r4k_blast_dcache();
  r4k_blast_icache();
}

// Has the address space an ASID on some CPU sharing these caches?
static bool has_valid_asid(const struct mm_struct *mm) {
  for (int i = 0; i < NR_CPUS; i++)
    if (cpu_context(i, mm)) return true;
  return false;
}

static void r4k_flush_cache_mm(struct mm_struct *mm) {
  if (!has_valid_asid(mm)) return;
  r4k_blast_dcache();
}

static void r4k_flush_cache_range(struct vm_area_struct *vma, unsigned long, unsigned long) {
  if (!has_valid_asid(vma->vm_mm)) return;
  r4k_blast_dcache();
  if (vma->vm_flags & VM_EXEC) r4k_blast_icache();
}

static void r4k_flush_cache_page(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn) {
  struct mm_struct *mm = vma->vm_mm;
  if (!has_valid_asid(mm)) return;
  addr &= PAGE_MASK;
  pte_t pte = *pte_offset(mm->pgd, addr);
  if (!(pte & _PAGE_PRESENT)) return;
  bool exec = vma->vm_flags & VM_EXEC;
  if (mm == current_active_mm() && (pte & _PAGE_VALID)) {
    r4k_blast_dcache_page(addr);
    if (exec) r4k_blast_icache_page(addr);
    return;
  }
  // Another address space: flush through a mapping of the user's colour when the page is
  // mapped by users and clean, else through its kernel view.
  struct page *page = pfn_to_page(pfn);
  bool coherent = page_mapped(page) && !PageDcacheDirty(page);
  unsigned long vaddr = coherent ? (unsigned long)kmap_coherent(page, addr) : (unsigned long)page_address(page);
  r4k_blast_dcache_page(vaddr);
  if (exec) r4k_blast_icache_page(vaddr);
  if (coherent) kunmap_coherent();
}

static void local_r4k_flush_icache_range(unsigned long start, unsigned long end) {
  if (end <= start) return;
  if (end - start < dcache_size)
    lines<Hit_Writeback_Inv_D, true>(start, end);
  else
    r4k_blast_dcache();
  if (end - start > icache_size)
    r4k_blast_icache();
  else
    lines<Hit_Invalidate_I, true>(start, end);
}

// Both hardware threads share the core's caches: there is no foreign CPU to call.
static void r4k_flush_icache_range(unsigned long start, unsigned long end) {
  local_r4k_flush_icache_range(start, end);
}

static void r4k_dma_cache_wback_inv(unsigned long addr, unsigned long size) {
  VX_ASSERT(size != 0);
  if (size >= dcache_size)
    r4k_blast_dcache();
  else
    lines<Hit_Writeback_Inv_D, false>(addr, addr + size);
  cache_sync();
}

static void r4k_dma_cache_inv(unsigned long addr, unsigned long size) {
  VX_ASSERT(size != 0);
  if (size >= dcache_size)
    r4k_blast_dcache();
  else
    lines<Hit_Invalidate_D, false>(addr, addr + size);
  cache_sync();
}

static void r4k_flush_kernel_vmap_range(unsigned long vaddr, int size) {
  if (size <= 0) return;
  if ((unsigned long)size >= dcache_size)
    r4k_blast_dcache();
  else
    lines<Hit_Writeback_Inv_D, false>(vaddr, vaddr + size);
}

static void r4k__flush_cache_vmap() { r4k_blast_dcache(); }
static void r4k__flush_cache_vunmap() { r4k_blast_dcache(); }

// The signal trampoline's line, written through the kernel's view of the user stack: the page is
// pinned under the mmap lock so it cannot go away while its lines are flushed.
// The pin is the one for callers that already hold the lock (the sleeping path of
// get_user_pages_fast would take it a second time, which deadlocks behind a waiting writer).
// The lines are reached through a kernel mapping of the user address's colour even when the
// space is current: a CACHE operation never takes a TLB refill on this CPU, so one at the user
// address does nothing unless the entry happens to be in the TLB, and the frame would reach
// instruction fetch stale.
static void r4k_flush_cache_sigtramp(unsigned long addr) {
  struct mm_struct *mm = current->mm;
  if (!mm) return;
  down_read(&mm->mmap_sem);
  struct page *page;
  if (get_user_pages_remote(current, mm, addr & PAGE_MASK, 1, 0, 0, &page, nullptr) != 1) {
    up_read(&mm->mmap_sem);
    return;
  }
  if (has_valid_asid(mm)) {
    bool coherent = page_mapped(page) && !PageDcacheDirty(page);
    unsigned long kaddr = coherent ? (unsigned long)kmap_coherent(page, addr) : (unsigned long)page_address(page);
    kaddr += addr & (PAGE_SIZE - 1) & ~(unsigned long)(CACHE_LINE - 1);
    cache_line<Hit_Writeback_Inv_D>(kaddr);
    cache_line<Hit_Invalidate_I>(kaddr);
    if (coherent) kunmap_coherent();
  }
  up_read(&mm->mmap_sem);
  put_page(page);
}

static void local_r4k_flush_data_cache_page(void *addr) {
  r4k_blast_dcache_page((unsigned long)addr);
}

// ---- Page-colour protocol ----

// A page-cache page written through its kernel address while no user maps it is only marked; the
// write-back happens when the first user entry for it is installed (__update_cache), and not at
// all when that user address has the kernel address's colour and cannot execute it.
void __flush_dcache_page(struct page *page) {
  struct address_space *mapping = page_mapping(page);
  if (mapping && !page_mapped(page)) {
    SetPageDcacheDirty(page);
    return;
  }
  flush_data_cache_page((unsigned long)page_address(page));
}

// Writes back the user's view of an anonymous page before the kernel reads it through its own
// address of another colour.
void __flush_anon_page(struct page *page, unsigned long vmaddr) {
  unsigned long addr = (unsigned long)page_address(page);
  if (!((addr ^ vmaddr) & shm_align_mask)) return;
  if (page_mapped(page) && !PageDcacheDirty(page)) {
    void *kaddr = kmap_coherent(page, vmaddr);
    flush_data_cache_page((unsigned long)kaddr);
    kunmap_coherent();
  } else {
    flush_data_cache_page(addr);
  }
}

void __update_cache(unsigned long address, pte_t pte) {
  unsigned long pfn = pte_pfn(pte);
  if (!pfn_valid(pfn)) return;
  struct page *page = pfn_to_page(pfn);
  if (!PageDcacheDirty(page)) return;
  bool exec = !(pte & _PAGE_NO_EXEC) || !cpu_has_rixi;
  unsigned long kaddr = (unsigned long)page_address(page);
  if (exec || ((address ^ kaddr) & shm_align_mask)) flush_data_cache_page(kaddr);
  ClearPageDcacheDirty(page);
}

// ---- Read-ahead cache and cacheflush(2) ----

void tlmd_inv_prefetch(unsigned long, unsigned long) {
  volatile u32 *rac = (volatile u32 *)((read_c0_tlcore(6) & 0xFFFC0000u) | 0x80000000u);
  rac[0] = rac[0] | 0x100;
  (void)rac[0];  // the write has reached the block before we return
}

void tlmd_get_cache_info(u32 *info) {
  info[0] = 64;
  info[1] = 256;
  info[2] = 1;
}

int tlmd_cacheflush(unsigned long addr, unsigned long bytes, unsigned int cache) {
  if (cache == 0x80000000u) {
    tlmd_inv_prefetch(addr, bytes);
    return 0;
  }
  if (cache & 1) {
    flush_icache_range(addr, addr + bytes);
    return 0;
  }
  if (cache & 2) {
    if (!bytes || bytes >= dcache_size) {
      r4k_blast_dcache();
      r4k_blast_scache();
      cache_sync();
      return 0;
    }
    // The mmap lock keeps the page tables from changing under the walk (called from the system
    // call only, so it may sleep).
    struct mm_struct *mm = current_active_mm();
    if (!mm) return -EFAULT;
    int err = 0;
    down_read(&mm->mmap_sem);
    for (unsigned long a = addr & PAGE_MASK; a < addr + bytes; a += PAGE_SIZE) {
      if (!(*pte_offset(mm->pgd, a) & _PAGE_PRESENT)) {
        err = -EFAULT;
        break;
      }
      r4k_blast_dcache_page(a);
      r4k_blast_scache_page(a);
    }
    up_read(&mm->mmap_sem);
    if (err) return err;
  }
  if (cache & 0x80000000u) tlmd_inv_prefetch(addr, bytes);
  cache_sync();
  return 0;
}

extern "C" int sys_cacheflush(unsigned long addr, unsigned long bytes, unsigned int cache) {
  if (!bytes) return 0;
  if ((addr | (addr + bytes) | bytes) & current_addr_limit()) return -EFAULT;
  return tlmd_cacheflush(addr, bytes, cache);
}

// ---- Probe and set-up ----

static const char *const way_string[] = {
    nullptr,  "direct mapped", "2-way",  "3-way",  "4-way",  "5-way",  "6-way",  "7-way",  "8-way",
    "9-way",  "10-way",        "11-way", "12-way", "13-way", "14-way", "15-way", "16-way"};

static void probe_pcache() {
  struct cpuinfo_mips &c = current_cpu_data;
  u32 config = read_c0_config();
  if (!(config & 0x80000000u)) panic("Don't know how to probe P-caches on this cpu.");
  u32 config1 = read_c0_config1();

  u32 lsize = (config1 >> 19) & 7;
  if (lsize == 7) panic("Invalid icache line size");
  c.icache.linesz = lsize ? 2 << lsize : 0;
  c.icache.sets = 32 << (((config1 >> 22) + 1) & 7);
  c.icache.ways = 1 + ((config1 >> 16) & 7);
  icache_size = (unsigned long)c.icache.sets * c.icache.ways * c.icache.linesz;
  c.icache.waysize = icache_size / c.icache.ways;
  c.icache.waybit = c.icache.waysize ? __builtin_ctz(c.icache.waysize) : 0;
  c.icache.flags = (config & 8) ? MIPS_CACHE_VTAG : 0;

  lsize = (config1 >> 10) & 7;
  if (lsize == 7) panic("Invalid dcache line size");
  c.dcache.linesz = lsize ? 2 << lsize : 0;
  c.dcache.sets = 32 << (((config1 >> 13) + 1) & 7);
  c.dcache.ways = 1 + ((config1 >> 7) & 7);
  dcache_size = (unsigned long)c.dcache.sets * c.dcache.ways * c.dcache.linesz;
  c.dcache.waysize = dcache_size / c.dcache.ways;
  c.dcache.waybit = c.dcache.waysize ? __builtin_ctz(c.dcache.waysize) : 0;
  c.dcache.flags = 0;
  c.option_bits |= CPU_OPT_PREFETCH;
  if (c.dcache.waysize > PAGE_SIZE) c.dcache.flags |= MIPS_CACHE_ALIASES;

  if ((c.prid & 0xFFC0) == 0x0400 && !(config & (1u << 17)) && c.icache.linesz != 16)
    panic("Improper R4000SC processor configuration detected");

  printk("Primary instruction cache %ldkB, %s, %s, linesize %d bytes.\n",
         (long)(icache_size >> 10), (c.icache.flags & MIPS_CACHE_VTAG) ? "VIVT" : "VIPT",
         way_string[c.icache.ways], c.icache.linesz);
  printk("Primary data cache %ldkB, %s, %s, %s, linesize %d bytes\n", (long)(dcache_size >> 10),
         way_string[c.dcache.ways], (c.dcache.flags & MIPS_CACHE_PINDEX) ? "PIPT" : "VIPT",
         (c.dcache.flags & MIPS_CACHE_ALIASES) ? "cache aliases" : "no aliases", c.dcache.linesz);
}


// The cache-error stub: run uncached from here on and hand over to the parity-error report.
__asm__(".text\n\t.set push\n\t.set noreorder\n\t.set noat\n"
        "\t.globl except_vec2_generic\nexcept_vec2_generic:\n"
        "\tmfc0 $26, $16\n\tli $27, -8\n\tand $26, $26, $27\n\tori $26, $26, 2\n"
        "\tmtc0 $26, $16\n\tnop\n\tnop\n\tnop\n"
        "\tj cache_parity_error\n\tnop\n"
        "\t.globl except_vec2_generic_end\nexcept_vec2_generic_end:\n"
        "\t.set pop\n");


static void r4k_cache_error_setup() {
  // The uncached alias of the vector is ebase's own KSEG0 address here (with XKS01 on, KSEG1
  // addresses do not reach low memory), so the words are written back to where the fetch sees
  // them.
  set_uncached_handler(0x100, (const void *)except_vec2_generic, 0x80);
  local_r4k_flush_icache_range(ebase + 0x100, ebase + 0x180);
}

static int __init cca_setup(char *str) {
  get_option(&str, &cca);
  return 0;
}
early_param("cca", cca_setup);

static void coherency_setup() {
  if (cca < 0 || cca > 7) cca = (int)(read_c0_config() & CONF_CM_CMASK);
  _page_cachable_default = (unsigned long)cca << _CACHE_SHIFT;
  write_c0_config((read_c0_config() & ~CONF_CM_CMASK) | (u32)cca);
}

void r4k_cache_init() {
  probe_pcache();
  if (!(current_cpu_data.l2_cache.flags & MIPS_CACHE_NOT_PRESENT))
    panic("Dunno how to handle MIPS32 / MIPS64 second level cache");
  scache_size = 0;
  shm_align_mask = max((unsigned long)current_cpu_data.dcache.sets * current_cpu_data.dcache.linesz - 1,
                       PAGE_SIZE - 1);

  r4k_blast_dcache = blast_dcache64;
  r4k_blast_icache = blast_icache64;
  r4k_blast_dcache_page = r4k_blast_dcache_page_dc64;
  r4k_blast_icache_page = blast_icache64_page;
  r4k_blast_scache = cache_noop;
  r4k_blast_scache_page = cache_noop_addr;

  flush_cache_all = cache_noop;
  __flush_cache_all = r4k___flush_cache_all;
  flush_cache_mm = r4k_flush_cache_mm;
  flush_cache_page = r4k_flush_cache_page;
  flush_cache_range = r4k_flush_cache_range;
  __flush_cache_vmap = r4k__flush_cache_vmap;
  __flush_cache_vunmap = r4k__flush_cache_vunmap;
  flush_cache_sigtramp = r4k_flush_cache_sigtramp;
  flush_icache_all = cache_noop;
  local_flush_data_cache_page = local_r4k_flush_data_cache_page;
  flush_data_cache_page = r4k_blast_dcache_page_dc64;
  __flush_kernel_vmap_range = r4k_flush_kernel_vmap_range;
  flush_icache_range = r4k_flush_icache_range;
  local_flush_icache_range = local_r4k_flush_icache_range;
  _dma_cache_wback_inv = r4k_dma_cache_wback_inv;
  _dma_cache_wback = r4k_dma_cache_wback_inv;
  _dma_cache_inv = r4k_dma_cache_inv;

  build_clear_page();
  build_copy_page();
  local_r4k_flush_icache_range((unsigned long)__clear_page_start, (unsigned long)__clear_page_end);
  local_r4k_flush_icache_range((unsigned long)__copy_page_start, (unsigned long)__copy_page_end);
  r4k___flush_cache_all();

  coherency_setup();
  board_cache_error_setup = r4k_cache_error_setup;
  flush_data_cache_page = r4k_blast_dcache_page_dc64;
}

static void setup_protection_map() {
  static const u8 rixi[16] = {0x31, 0x11, 0x31, 0x11, 0x01, 0x01, 0x01, 0x01,
                              0x31, 0x11, 0x33, 0x13, 0x01, 0x01, 0x03, 0x03};
  static const u8 plain[16] = {0x21, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
                               0x21, 0x01, 0x03, 0x03, 0x01, 0x01, 0x03, 0x03};
  const u8 *t = cpu_has_rixi ? rixi : plain;
  for (int i = 0; i < 16; i++) protection_map[i] = _page_cachable_default + t[i];
}

void cpu_cache_init() {
  if (cpu_opt(CPU_OPT_R4K_CACHE)) r4k_cache_init();
  setup_protection_map();
}

static int __init r4k_cache_init_pm() { return 0; }
arch_initcall(r4k_cache_init_pm);
