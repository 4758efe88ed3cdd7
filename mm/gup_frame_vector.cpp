// Frame vectors: pinning for drivers whose user buffers may be ordinary memory (pages, pinned)
// or a device's frames mapped by a driver (raw frame numbers, nothing to pin).
#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/frame_vector.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mmzone.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/slab.h>

// Up to this size the record comes from the general allocator: 1021 entries.
static constexpr size_t kSmallVector = 4096;
static_assert((kSmallVector - sizeof(struct frame_vector)) / sizeof(void *) == 1021);

struct frame_vector *frame_vector_create(unsigned int nr_frames) {
  // Zero is a caller's bug; a huge count would overflow the size below.
  if (WARN_ON_ONCE(nr_frames == 0)) return nullptr;
  if (WARN_ON_ONCE(nr_frames >= 0x10000000u)) return nullptr;
  const size_t size = sizeof(struct frame_vector) + sizeof(void *) * nr_frames;
  struct frame_vector *vec =
      (struct frame_vector *)(size <= kSmallVector ? kmalloc(size, GFP_KERNEL) : vmalloc(size));
  if (!vec) return nullptr;
  vec->nr_allocated = nr_frames;
  vec->nr_frames = 0;
  vec->got_ref = false;
  vec->is_pfns = false;
  return vec;
}

void frame_vector_destroy(struct frame_vector *vec) {
  // Frames still held would leak their references.
  WARN_ON_ONCE(vec->nr_frames && vec->got_ref);
  kvfree(vec);
}

// The area containing addr, or null.
static struct vm_area_struct *vma_at(struct mm_struct *mm, unsigned long addr) {
  struct vm_area_struct *vma = find_vma(mm, addr);
  return vma && vma->vm_start <= addr ? vma : nullptr;
}

int get_vaddr_frames(unsigned long start, unsigned int nr_frames, bool write, bool force,
                     struct frame_vector *vec) {
  struct mm_struct *mm = current->mm;
  if (nr_frames == 0) return 0;
  if (WARN_ON_ONCE(nr_frames > vec->nr_allocated)) nr_frames = vec->nr_allocated;

  int ret = 0;
  int locked = 1;
  down_read(&mm->mmap_sem);
  struct vm_area_struct *vma = vma_at(mm, start);
  if (!vma) {
    ret = -EFAULT;
  } else if (!(vma->vm_flags & (VM_IO | VM_PFNMAP))) {
    vec->got_ref = true;
    vec->is_pfns = false;
    // May drop the lock on its own.
    ret = (int)get_user_pages_locked(start, nr_frames, write, force, (struct page **)vec->ptrs, &locked);
  } else {
    vec->got_ref = false;
    vec->is_pfns = true;
    unsigned long *nums = frame_vector_pfns(vec);
    for (;;) {
      while (ret < (int)nr_frames && start + PAGE_SIZE <= vma->vm_end) {
        int err = follow_pfn(vma, start, &nums[ret]);
        if (err) {
          if (ret == 0) ret = err;
          goto out;
        }
        start += PAGE_SIZE;
        ret++;
      }
      // A raw frame area may run on in the next one.
      if (ret >= (int)nr_frames || start < vma->vm_end) break;
      vma = vma_at(mm, start);
      if (!vma || !(vma->vm_flags & (VM_IO | VM_PFNMAP))) break;
    }
  }
out:
  if (locked) up_read(&mm->mmap_sem);
  if (!ret) ret = -EFAULT;
  if (ret > 0) vec->nr_frames = (u32)ret;
  return ret;
}

void put_vaddr_frames(struct frame_vector *vec) {
  if (vec->got_ref) {
    // The entries were pages when pinned; a caller may have turned them into frame numbers.
    if (WARN_ON_ONCE(frame_vector_to_pages(vec) < 0)) goto out;
    struct page **pages = frame_vector_pages(vec);
    for (u32 i = 0; i < vec->nr_frames; i++) put_page(pages[i]);
    vec->got_ref = false;
  }
out:
  vec->nr_frames = 0;
}

int frame_vector_to_pages(struct frame_vector *vec) {
  if (!vec->is_pfns) return 0;
  unsigned long *nums = frame_vector_pfns(vec);
  for (u32 i = 0; i < vec->nr_frames; i++)
    if (!pfn_valid(nums[i])) return -EINVAL;
  struct page **pages = frame_vector_pages(vec);
  for (u32 i = 0; i < vec->nr_frames; i++) pages[i] = pfn_to_page(nums[i]);
  vec->is_pfns = false;
  return 0;
}

void frame_vector_to_pfns(struct frame_vector *vec) {
  if (vec->is_pfns) return;
  struct page **pages = frame_vector_pages(vec);
  unsigned long *nums = frame_vector_pfns(vec);
  for (u32 i = 0; i < vec->nr_frames; i++) nums[i] = page_to_pfn(pages[i]);
  vec->is_pfns = true;
}
