// Where new user mappings go: the free-range search that keeps shared and file mappings on the
// data-cache colour of their file offset (the cache is virtually indexed, so two mappings of one
// page must share a colour), the choice of layout for a new program, and the randomisation of
// the mmap base and of the heap start.
#include <asm/cacheflush.h>
#include <asm/processor.h>
#include <vorex/errno.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mman.h>
#include <vorex/random.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>

// The bottom-up layout starts a third of the way up; the top-down one leaves between 128 MB and
// five sixths of the user space below the stack top for the stack.
#define TASK_UNMAPPED_BASE ((TASK_SIZE / 3 + PAGE_SIZE - 1) & PAGE_MASK)
#define MIN_GAP (128ul * 1024 * 1024)
#define MAX_GAP (TASK_SIZE / 6 * 5)

static_assert(TASK_UNMAPPED_BASE == 0x2AAAB000ul && MAX_GAP == 0x6AAAAAA9ul);

static inline unsigned long page_align(unsigned long a) { return (a + PAGE_SIZE - 1) & PAGE_MASK; }

// The first address at or above addr with the colour of file page pgoff.
static inline unsigned long colour_align(unsigned long addr, unsigned long pgoff) {
  return ((addr + shm_align_mask) & ~shm_align_mask) + ((pgoff << PAGE_SHIFT) & shm_align_mask);
}

static bool mmap_is_legacy() {
  if (current->personality & ADDR_COMPAT_LAYOUT) return true;
  if (task_rlimit(current, RLIMIT_STACK) == RLIM_INFINITY) return true;
  return sysctl_legacy_va_layout != 0;
}

static unsigned long mmap_base(unsigned long rnd) {
  unsigned long gap = task_rlimit(current, RLIMIT_STACK);
  if (gap < MIN_GAP) gap = MIN_GAP;
  else if (gap > MAX_GAP) gap = MAX_GAP;
  return page_align(TASK_SIZE - gap - rnd);
}

enum mmap_allocation_direction { UP, DOWN };

static unsigned long arch_get_unmapped_area_common(struct file *filp, unsigned long addr0, unsigned long len,
                                                   unsigned long pgoff, unsigned long flags,
                                                   enum mmap_allocation_direction dir) {
  struct mm_struct *mm = current->mm;
  unsigned long addr = addr0;

  if (len > TASK_SIZE) return (unsigned long)-ENOMEM;

  // A fixed mapping is taken where asked, but a shared one must keep its file offset's colour.
  if (flags & MAP_FIXED) {
    if (TASK_SIZE - len < addr) return (unsigned long)-EINVAL;
    if ((flags & MAP_SHARED) && ((addr - (pgoff << PAGE_SHIFT)) & shm_align_mask)) return (unsigned long)-EINVAL;
    return addr;
  }

  bool do_colour_align = filp || (flags & MAP_SHARED);

  // A hint is honoured when the range it names is free.
  if (addr) {
    addr = do_colour_align ? colour_align(addr, pgoff) : page_align(addr);
    struct vm_area_struct *vma = find_vma(mm, addr);
    if (TASK_SIZE - len >= addr && (!vma || addr + len <= vma->vm_start)) return addr;
  }

  struct vm_unmapped_area_info info = {};
  info.length = len;
  info.align_mask = do_colour_align ? (PAGE_MASK & shm_align_mask) : 0;
  info.align_offset = pgoff << PAGE_SHIFT;

  if (dir == DOWN) {
    info.flags = VM_UNMAPPED_AREA_TOPDOWN;
    info.low_limit = PAGE_SIZE;
    info.high_limit = mm->mmap_base;
    addr = vm_unmapped_area(&info);
    if (!(addr & ~PAGE_MASK)) return addr;
    // No room below the base (the error is not page-aligned): a top-down layout can still have
    // room above it, so search there as the bottom-up layout would.
  }

  info.flags = 0;
  info.low_limit = mm->mmap_base;
  info.high_limit = TASK_SIZE;
  return vm_unmapped_area(&info);
}

unsigned long arch_get_unmapped_area(struct file *filp, unsigned long addr, unsigned long len, unsigned long pgoff,
                                     unsigned long flags) {
  return arch_get_unmapped_area_common(filp, addr, len, pgoff, flags, UP);
}

unsigned long arch_get_unmapped_area_topdown(struct file *filp, unsigned long addr, unsigned long len,
                                             unsigned long pgoff, unsigned long flags) {
  return arch_get_unmapped_area_common(filp, addr, len, pgoff, flags, DOWN);
}

unsigned long arch_mmap_rnd() { return (get_random_long() << PAGE_SHIFT) & 0xFFFFFFul; }

void arch_pick_mmap_layout(struct mm_struct *mm) {
  unsigned long rnd = (current->flags & TF_RANDOMIZE) ? arch_mmap_rnd() : 0;
  if (mmap_is_legacy()) {
    mm->mmap_base = TASK_UNMAPPED_BASE + rnd;
    mm->get_unmapped_area = arch_get_unmapped_area;
  } else {
    mm->mmap_base = mmap_base(rnd);
    mm->get_unmapped_area = arch_get_unmapped_area_topdown;
  }
}

unsigned long arch_randomize_brk(struct mm_struct *mm) {
  unsigned long base = mm->brk;
  unsigned long ret = page_align(base + ((get_random_long() << PAGE_SHIFT) & 0x7FFFFFul));
  return ret < base ? base : ret;
}
