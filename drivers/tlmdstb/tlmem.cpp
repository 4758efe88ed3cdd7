// Reserved-memory regions ("tlmem") after boot: the second memory controller's extra region,
// their entries in the I/O memory tree, and the look-ups drivers make. The records themselves
// are filled and made valid while boot memory is set up (arch/mips/platform/tlmem.cpp).
#include <asm/bootinfo.h>
#include <asm/pgtable.h>
#include <asm/tlmd.h>
#include <vorex/errno.h>
#include <vorex/init.h>
#include <vorex/ioport.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mmzone.h>
#include <vorex/printk.h>
#include <vorex/slab.h>
#include <vorex/sprintf.h>

#define MB (1024ul * 1024ul)

// Does [start, start + size) share a byte with RAM the kernel was given?
static bool overlaps_kernel_ram(unsigned long long start, unsigned long long size) {
  for (int i = 0; i < boot_mem_map.nr_map; i++) {
    const struct boot_mem_map_entry *e = &boot_mem_map.map[i];
    if (e->type != BOOT_MEM_RAM && e->type != BOOT_MEM_INIT_RAM) continue;
    if (start < (unsigned long long)e->addr + e->size && e->addr < start + size) return true;
  }
  return false;
}

// Core level: memory of the second controller (or of DRAM0 beyond what the kernel maps) that
// the kernel does not use becomes one more reserved region. It is never published over the
// kernel's own RAM, where a driver could map pages the allocator hands out.
int tlmd_memc1_tlmem() {
  if (tlmd_dram1_size_mb <= tlmd_dram1_vorex_mb || n_tlmem_regions >= TLMEM_MAX_REGIONS) return 0;
  unsigned long long start = tlmd_dram1_start + (unsigned long long)tlmd_dram1_vorex_mb * MB;
  unsigned long long size = (unsigned long long)(tlmd_dram1_size_mb - tlmd_dram1_vorex_mb) * MB;
  if (start + size > 0x100000000ull || overlaps_kernel_ram(start, size)) {
    printk(KERN_WARNING "tlmem: extra region 0x%08llx@0x%08llx overlaps kernel memory, ignoring\n",
           size, start);
    return 0;
  }
  tlmem_regions[n_tlmem_regions++] = {(u32)start, (u32)size, 1};
  printk(KERN_INFO "tlmem: adding extra %lu MB RESERVED region at %lu MB (0x%08lx@0x%08lx)\n",
         (unsigned long)(size / MB), (unsigned long)(start / MB), (unsigned long)size,
         (unsigned long)start);
  return 0;
}
core_initcall(tlmd_memc1_tlmem);

// Arch level: each valid region becomes "tlmem.N" in the I/O memory tree, N counting valid
// regions only.
int tlmem_region_setup() {
  int n = 0;
  for (int i = 0; i < n_tlmem_regions; i++) {
    const struct tlmem_region *r = &tlmem_regions[i];
    if (!r->valid) continue;
    auto *res = static_cast<struct resource *>(kzalloc(sizeof(struct resource), GFP_KERNEL));
    auto *name = static_cast<char *>(kzalloc(16, GFP_KERNEL));
    if (!res || !name) {
      kfree(res);
      kfree(name);
      break;
    }
    snprintf(name, 16, "tlmem.%d", n++);
    res->name = name;
    res->start = r->start;
    res->end = r->start + r->size - 1;
    res->flags = IORESOURCE_MEM;
    insert_resource(&iomem_resource, res);
  }
  return 0;
}
arch_initcall(tlmem_region_setup);

// The index (among valid regions) of the region holding all of [addr, addr + size), or -ENOENT.
int tlmem_find_region(unsigned long addr, unsigned long size) {
  unsigned long long end = (unsigned long long)addr + size;
  int idx = 0;
  for (int i = 0; i < n_tlmem_regions; i++) {
    const struct tlmem_region *r = &tlmem_regions[i];
    if (!r->valid) continue;
    if (addr >= r->start && end <= (unsigned long long)r->start + r->size) return idx;
    idx++;
  }
  return -ENOENT;
}

int tlmem_region_info(int idx, unsigned long *addr, unsigned long *size) {
  if (idx < 0) return -ENOENT;
  for (int i = 0; i < n_tlmem_regions; i++) {
    const struct tlmem_region *r = &tlmem_regions[i];
    if (!r->valid) continue;
    if (idx-- == 0) {
      *addr = r->start;
      *size = r->size;
      return 0;
    }
  }
  return -ENOENT;
}

// Answers user-page pinning for a page of a reserved region mapped at addr in mm: 0 (with a
// reference taken on *page when page is given) or -EFAULT. The mapping must allow the access:
// a pin for writing needs a writable area, so a read-only mapping of a region cannot be pinned
// for writing. The caller holds mm's lock.
int tlmem_get_page(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr,
                   struct page **page, int write) {
  if (!vma || addr < vma->vm_start || addr >= vma->vm_end) return -EFAULT;
  if ((write && !(vma->vm_flags & VM_WRITE)) || (!write && !(vma->vm_flags & VM_READ)))
    return -EFAULT;
  if (mm->pgd[pgd_index(addr)] == (pgd_t)invalid_pte_table) return -EFAULT;
  pte_t pte = *pte_offset(mm->pgd, addr);
  if ((pte & ~_PAGE_GLOBAL) == 0) return -EFAULT;
  unsigned long pfn = (pte & _PFN_MASK) >> _PFN_SHIFT;
  if (!pfn_valid(pfn)) return -EFAULT;
  if (tlmem_find_region(pfn << PAGE_SHIFT, PAGE_SIZE) < 0) return -EFAULT;
  if (page) {
    *page = pfn_to_page(pfn);
    get_page(*page);
  }
  return 0;
}
