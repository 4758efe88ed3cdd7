// fork's copy of an address space, as far as the areas go: which areas the child gets, what they
// share with the parent's, and that the child's teardown gives every count back.
#include <asm/mmu_context.h>
#include <vorex/errno.h>
#include <vorex/fault_point.h>
#include <vorex/ktest.h>
#include <vorex/mm.h>
#include <vorex/rmap.h>
#include <vorex/sched.h>
#include <vorex/sched_mm.h>
#include <vorex/vma.h>

#include "adopt_mm.h"
#include "vma_space.h"

using vmatest::space;
using vmatest::test_file;

namespace {
constexpr unsigned long A = 0x00400000;
constexpr unsigned long RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;

struct task_struct child_task;
}  // namespace

KTEST_LATE(vma_fork, child_gets_the_copyable_areas) {
  space s;
  KASSERT_TRUE(s.init());
  test_file file;
  file.init();
  struct vm_area_struct *touched = s.map(A, A + 0x2000, RW);
  struct vm_area_struct *untouched = s.map(A + 0x10000, A + 0x11000, RW);
  struct vm_area_struct *dontcopy = s.map(A + 0x20000, A + 0x22000, RW | VM_DONTCOPY);
  struct vm_area_struct *shared = s.map(A + 0x30000, A + 0x31000, RW | VM_SHARED | VM_MAYSHARE | VM_DENYWRITE, &file, 0);
  struct vm_area_struct *locked = s.map(A + 0x40000, A + 0x41000, RW | VM_LOCKED);
  KASSERT_TRUE(touched && untouched && dontcopy && shared && locked);
  KASSERT_EQ(0, anon_vma_prepare(touched));
  s.mm->data_vm = 10;
  KEXPECT_EQ(-1, atomic_read(&file.inode.i_writecount));

  memset(&child_task, 0, sizeof(child_task));
  {
    adopt_mm as(s.mm);
    KASSERT_EQ(0, copy_mm(0, &child_task));
  }
  struct mm_struct *mm = child_task.mm;
  KASSERT_TRUE(mm && mm != s.mm);
  KEXPECT_EQ(mm, child_task.active_mm);

  // The areas but the "dontcopy" one, in order, with the tree agreeing.
  static const unsigned long starts[] = {A, A + 0x10000, A + 0x30000, A + 0x40000};
  struct vm_area_struct *v = mm->vma_list, *copies[4] = {};
  for (int i = 0; i < 4; i++, v = v->vm_next) {
    KASSERT_TRUE(v != nullptr);
    KEXPECT_EQ(starts[i], v->vm_start);
    KEXPECT_EQ(mm, v->vm_mm);
    copies[i] = v;
  }
  KEXPECT_TRUE(v == nullptr);
  KEXPECT_EQ(4, mm->map_count);
  KEXPECT_EQ(A + 0x41000, mm->highest_vm_end);
  KEXPECT_EQ(copies[2], find_vma(mm, A + 0x20000));
  KEXPECT_EQ(s.mm->total_vm - 2, mm->total_vm);
  KEXPECT_EQ(8ul, mm->data_vm);

  // Anonymous memory: the touched area's copy joins the family, the untouched one has nothing.
  KEXPECT_TRUE(copies[0]->anon_vma && copies[0]->anon_vma != touched->anon_vma);
  if (copies[0]->anon_vma) KEXPECT_EQ(touched->anon_vma, copies[0]->anon_vma->parent);
  KEXPECT_TRUE(copies[1]->anon_vma == nullptr && list_empty(&copies[1]->anon_vma_chain));
  KEXPECT_EQ(0ul, copies[3]->vm_flags & VM_LOCKED);
  KEXPECT_EQ(locked->vm_flags & ~VM_LOCKED, copies[3]->vm_flags);

  // The file area: another reference, counts taken, placed right after its source.
  KEXPECT_EQ(&file.file, copies[2]->vm_file);
  KEXPECT_EQ(3l, atomic_long_read(&file.file.f_count));
  KEXPECT_EQ(2, atomic_read(&file.mapping.i_mmap_writable));
  KEXPECT_EQ(-2, atomic_read(&file.inode.i_writecount));
  struct vm_area_struct *w, *order[3] = {};
  int n = 0;
  vma_interval_tree_foreach(w, &file.mapping.i_mmap, 0, 0) if (n < 3) order[n++] = w;
  KEXPECT_EQ(2, n);
  KEXPECT_TRUE(order[0] == shared && order[1] == copies[2]);

  // The child's teardown gives everything back.
  struct anon_vma *root = touched->anon_vma;
  KEXPECT_EQ(2, atomic_read(&root->refcount));
  mmput(mm);
  child_task.mm = child_task.active_mm = nullptr;
  KEXPECT_EQ(1, atomic_read(&root->refcount));
  KEXPECT_EQ(2u, root->degree);
  KEXPECT_EQ(2l, atomic_long_read(&file.file.f_count));
  KEXPECT_EQ(1, atomic_read(&file.mapping.i_mmap_writable));
  KEXPECT_EQ(-1, atomic_read(&file.inode.i_writecount));
}

// A thread shares the space instead of copying it.
KTEST_LATE(vma_fork, shared_space_is_not_copied) {
  space s;
  KASSERT_TRUE(s.init());
  KASSERT_TRUE(s.map(A, A + 0x1000, RW));
  memset(&child_task, 0, sizeof(child_task));
  {
    adopt_mm as(s.mm);
    KASSERT_EQ(0, copy_mm(CL_SHARE_VM, &child_task));
  }
  KEXPECT_EQ(s.mm, child_task.mm);
  KEXPECT_EQ(2, atomic_read(&s.mm->mm_users));
  mmput(child_task.mm);
}

namespace {
bool fail_fourth_copy(void *, void *args, long *) { return *(int *)args == 3; }
}  // namespace

// A fork that fails after three of five areas leaves nothing of the child behind: every anon_vma
// pin, degree and file count is back where it was, and the space's teardown reports nothing.
KTEST_LATE(vma_fork, failure_after_three_areas_leaves_nothing) {
  space s;
  KASSERT_TRUE(s.init());
  test_file file;
  file.init();
  struct vm_area_struct *areas[5];
  for (int i = 0; i < 5; i++) {
    unsigned long start = A + (unsigned long)i * 0x10000;
    areas[i] = i == 2 ? s.map(start, start + 0x1000, VM_READ | VM_SHARED | VM_MAYSHARE, &file, 0)
                      : s.map(start, start + 0x1000, RW | (i == 1 ? VM_EXEC : 0ul));
    KASSERT_TRUE(areas[i]);
    if (i != 2) KASSERT_EQ(0, anon_vma_prepare(areas[i]));
  }
  int refs[5], degrees[5];
  for (int i = 0; i < 5; i++)
    if (i != 2) {
      refs[i] = atomic_read(&areas[i]->anon_vma->refcount);
      degrees[i] = (int)areas[i]->anon_vma->degree;
    }
  memset(&child_task, 0, sizeof(child_task));
  {
    fault_point_scope fp("fork.dup_vma", fail_fourth_copy, nullptr);
    KASSERT_EQ(0, fp.error());
    adopt_mm as(s.mm);
    KEXPECT_EQ(-ENOMEM, copy_mm(0, &child_task));
  }
  KEXPECT_TRUE(child_task.mm == nullptr);
  for (int i = 0; i < 5; i++)
    if (i != 2) {
      KEXPECT_EQ(refs[i], atomic_read(&areas[i]->anon_vma->refcount));
      KEXPECT_EQ(degrees[i], (int)areas[i]->anon_vma->degree);
      KEXPECT_TRUE(list_is_singular(&areas[i]->anon_vma_chain));
    }
  KEXPECT_EQ(2l, atomic_long_read(&file.file.f_count));
  KEXPECT_EQ(1, atomic_read(&file.mapping.i_mmap_writable));
  int in_file_tree = 0;
  struct vm_area_struct *w;
  vma_interval_tree_foreach(w, &file.mapping.i_mmap, 0, 0) in_file_tree++;
  KEXPECT_EQ(1, in_file_tree);
}
