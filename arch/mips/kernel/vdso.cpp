// The vDSO and its data page, and the extra pages every program gets at exec: the delay-slot
// emulation frame page, the read-only data page "[vvar]" and directly above it the image "[vdso]".
#include <asm/barrier.h>
#include <asm/cacheflush.h>
#include <asm/dsemul.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/vdso.h>
#include <vorex/bug.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/init.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mmzone.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/time.h>
#include <vorex/timekeeper_internal.h>

// The image, linked in page-aligned by vdso-image.S.
extern "C" char vdso_image_start[], vdso_image_end[];

// Written from the first timekeeping update on, long before the page is mapped anywhere.
union vdso_data_store vdso_data __aligned(PAGE_SIZE);

static struct page *vdso_pages[VDSO_SIZE / PAGE_SIZE];

struct vdso_image vdso_image = {
    .data = vdso_image_start,
    .size = VDSO_SIZE,
    .off_sigreturn = VDSO_OFF_SIGRETURN,
    .off_rt_sigreturn = VDSO_OFF_RT_SIGRETURN,
    .mapping = {"[vdso]", vdso_pages},
};
// The data page is filled by remap_pfn_range, so the mapping has no page list.
struct vm_special_mapping vdso_vvar_mapping = {"[vvar]", nullptr};

int __init init_vdso() {
  const unsigned long start = (unsigned long)vdso_image.data;
  BUG_ON((start & ~PAGE_MASK) || (vdso_image.size & ~PAGE_MASK));
  BUG_ON((unsigned long)(vdso_image_end - vdso_image_start) != vdso_image.size);
  for (unsigned long i = 0; i < vdso_image.size / PAGE_SIZE; i++)
    vdso_pages[i] = virt_to_page((const void *)(start + i * PAGE_SIZE));
  return 0;
}
subsys_initcall(init_vdso);

void update_vsyscall(struct timekeeper *tk) {
  struct vdso_data *d = &vdso_data.data;
  const u8 mode = (u8)tk->tkr_mono.clock->vdso_mode;
  WRITE_ONCE(d->seq_count, d->seq_count + 1);  // odd: an update is in progress
  smp_wmb();
  d->xtime_sec = tk->xtime_sec;
  d->xtime_nsec = tk->tkr_mono.xtime_nsec;
  d->wall_to_mono_sec = (u32)tk->wall_to_monotonic.tv_sec;
  d->wall_to_mono_nsec = (u32)tk->wall_to_monotonic.tv_nsec;
  d->cs_shift = tk->tkr_mono.shift;
  d->clock_mode = mode;
  if (mode) {
    d->cs_mult = tk->tkr_mono.mult;
    d->cs_cycle_last = tk->tkr_mono.cycle_last;
    d->cs_mask = tk->tkr_mono.mask;
  }
  smp_wmb();
  WRITE_ONCE(d->seq_count, d->seq_count + 1);
}

void update_vsyscall_tz() {
  struct vdso_data *d = &vdso_data.data;
  // Only the user-space clock functions read it, and only when they may use the counter.
  if (d->clock_mode) {
    d->tz_minuteswest = sys_tz.tz_minuteswest;
    d->tz_dsttime = sys_tz.tz_dsttime;
  }
}

int arch_setup_additional_pages(struct vorex_binprm *, int) {
  struct mm_struct *mm = current->mm;
  if (down_write_killable(&mm->mmap_sem)) return -EINTR;
  int ret = 0;
  do {
    // The frame page is never writable from user space; the kernel writes frames through its own
    // mapping (which is why the page may still be written: VM_MAYWRITE).
    unsigned long addr = mmap_region(nullptr, DSEMUL_PAGE, PAGE_SIZE, VM_READ | VM_EXEC | VM_MAYREAD |
                                     VM_MAYWRITE | VM_MAYEXEC, 0);
    if (IS_ERR_VALUE(addr)) {
      ret = (int)addr;
      break;
    }
    // The data page's user address must have its kernel address's cache colour, so the search
    // asks for room to slide the area into that colour.
    const unsigned long colour_room = shm_align_mask & PAGE_MASK;
    const unsigned long size = PAGE_SIZE + vdso_image.size;
    unsigned long base = get_unmapped_area(nullptr, 0, size + colour_room, 0, 0);
    if (IS_ERR_VALUE(base)) {
      ret = (int)base;
      break;
    }
    const unsigned long kdata = (unsigned long)&vdso_data;
    base = ((base + shm_align_mask) & ~shm_align_mask) + (kdata & shm_align_mask);

    struct vm_area_struct *vma = _install_special_mapping(mm, base, PAGE_SIZE, VM_READ | VM_MAYREAD, &vdso_vvar_mapping);
    if (IS_ERR(vma)) {
      ret = (int)PTR_ERR(vma);
      break;
    }
    ret = remap_pfn_range(vma, base, kaddr_to_pfn(&vdso_data), PAGE_SIZE, protection_map[VM_READ]);
    if (ret) break;

    vma = _install_special_mapping(mm, base + PAGE_SIZE, vdso_image.size,
                                   VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC, &vdso_image.mapping);
    if (IS_ERR(vma)) {
      ret = (int)PTR_ERR(vma);
      break;
    }
    mm->context.vdso = base + PAGE_SIZE;
  } while (false);
  up_write(&mm->mmap_sem);
  return ret;
}
