// Reserved memory for the SoC's video, audio and transport engines ("tlmem"): physically
// contiguous regions the kernel's allocators must never hand out. The boot option records them;
// while the boot allocator is populated every page of a region that lies inside usable RAM is
// left reserved, and the region becomes valid.
#include <asm/bootinfo.h>
#include <asm/tlmd.h>
#include <vorex/bootmem.h>
#include <vorex/cmdline.h>
#include <vorex/init.h>
#include <vorex/printk.h>

#define MB (1024ul * 1024ul)

struct tlmem_region tlmem_regions[TLMEM_MAX_REGIONS];
int n_tlmem_regions;
int tlmem_disabled;
int tlmem_defaults_set;

// "tlmem=SIZE[@START]", sizes with K/M/G suffixes. Without a start the region sits at the top of
// lower memory (DRAM0 up to 256 MB). Each word adds one record; a size of 0 disables them all.
int __init tlmem_setup(char *str) {
  if (!str) return 0;
  unsigned long lower_mb = tlmd_dram0_size_mb < 256 ? tlmd_dram0_size_mb : 256;
  unsigned long long lower = (unsigned long long)lower_mb * MB;
  char *p;
  unsigned long long size = memparse(str, &p);
  unsigned long long start = 0;
  bool have_start = *p == '@';
  if (have_start) start = memparse(p + 1, &p);
  if (size > 0x40000000ull || start > 0x80000000ull) {
    printk(KERN_WARNING "tlmem: argument '%s' is out of range, ignoring\n", str);
    return 0;
  }
  if (size == 0) {
    printk(KERN_INFO "tlmem: disabling reserved memory\n");
    tlmem_disabled = 1;
    return 0;
  }
  if ((size & 0xfff) || (start & 0xfff)) {
    printk(KERN_WARNING "tlmem: ignoring invalid range '%s' (is it missing an 'M' suffix?)\n", str);
    return 0;
  }
  if (!have_start) {
    if (size >= lower) {
      printk(KERN_WARNING "tlmem: '%s' is larger than lower memory (%lu MB), ignoring\n", str,
             (unsigned long)tlmd_dram0_size_mb);
      return 0;
    }
    start = lower - size;
  }
  if (n_tlmem_regions == TLMEM_MAX_REGIONS) {
    printk(KERN_WARNING "tlmem: too many regions, ignoring extras\n");
    return 0;
  }
  tlmem_regions[n_tlmem_regions++] = {(u32)start, (u32)size, 0};
  return 0;
}
early_param("tlmem", tlmem_setup);

static void tlmem_free(unsigned long start, unsigned long size) {
  printk(KERN_DEBUG "tlmem: adding %lu MB VOREX region at %lu MB (0x%08lx@0x%08lx)\n", size / MB,
         start / MB, size, start);
  free_bootmem(start, size);
}

// Without any "tlmem" word, boards with more than 64 MB of DRAM0 keep what lies above 64 MB of
// lower memory, at most 192 MB.
static void tlmem_set_defaults() {
  if (tlmem_disabled) {
    n_tlmem_regions = 0;
  } else if (n_tlmem_regions == 0 && tlmd_dram0_size_mb > 64) {
    unsigned long size_mb = tlmd_dram0_size_mb <= 256 ? tlmd_dram0_size_mb - 64 : 192;
    tlmem_regions[0] = {(u32)(64 * MB), (u32)(size_mb * MB), 0};
    n_tlmem_regions = 1;
  }
  tlmem_defaults_set = 1;
}

// Whether [start, start + size) touches a region kept for the engines: memory the boot allocator
// will never own, so nothing that it frees when it retires may lie there.
bool tlmd_range_kept(phys_addr_t start, phys_addr_t size) {
  if (!tlmem_defaults_set) tlmem_set_defaults();
  for (int i = 0; i < n_tlmem_regions; i++) {
    const struct tlmem_region *r = &tlmem_regions[i];
    if ((unsigned long long)start < (unsigned long long)r->start + r->size &&
        (unsigned long long)r->start < (unsigned long long)start + size)
      return true;
  }
  return false;
}

// Frees a usable-RAM range to the boot allocator, except the regions that lie wholly inside it,
// which stay reserved and become valid. Regions only partly inside are neither.
void tlmd_free_bootmem(phys_addr_t start, phys_addr_t size) {
  if (!tlmem_defaults_set) tlmem_set_defaults();
  unsigned long long pos = start, left = size;
  while (left > 0) {
    struct tlmem_region *next = nullptr;
    for (int i = 0; i < n_tlmem_regions; i++) {
      struct tlmem_region *r = &tlmem_regions[i];
      if (r->start >= pos && (unsigned long long)r->start + r->size <= pos + left &&
          (!next || r->start < next->start))
        next = r;
    }
    if (!next) {
      tlmem_free((unsigned long)pos, (unsigned long)left);
      return;
    }
    if (next->start > pos) {
      tlmem_free((unsigned long)pos, (unsigned long)(next->start - pos));
      left -= next->start - pos;
      pos = next->start;
      continue;
    }
    printk(KERN_INFO "tlmem: adding %lu MB RESERVED region at %lu MB (0x%08lx@0x%08lx)\n",
           (unsigned long)(next->size / MB), (unsigned long)(next->start / MB),
           (unsigned long)next->size, (unsigned long)next->start);
    next->valid = 1;
    pos += next->size;
    left -= next->size;
  }
}
