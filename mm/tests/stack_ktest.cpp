// Stack growth within its limits and neighbours, special mappings served from their page arrays,
// and the teardown of a whole address space.
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/ktest.h>
#include <vorex/mm.h>
#include <vorex/mman.h>
#include <vorex/percpu_counter.h>
#include <vorex/resource.h>
#include <vorex/rmap.h>
#include <vorex/sched.h>

#include "vma_space.h"

using vmatest::space;
using vmatest::test_file;

namespace {
constexpr unsigned long P = PAGE_SIZE;
constexpr unsigned long TOP = 0x7f000000;
constexpr unsigned long STACK = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_GROWSDOWN;
constexpr unsigned long RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;

// Sets the caller's soft stack limit for a scope, with no address-space limit.
class stack_limit {
 public:
  explicit stack_limit(unsigned long bytes)
      : saved_(current->signal->rlim[RLIMIT_STACK].rlim_cur), saved_as_(current->signal->rlim[RLIMIT_AS].rlim_cur) {
    current->signal->rlim[RLIMIT_STACK].rlim_cur = bytes;
    current->signal->rlim[RLIMIT_AS].rlim_cur = RLIM_INFINITY;
  }
  ~stack_limit() {
    current->signal->rlim[RLIMIT_STACK].rlim_cur = saved_;
    current->signal->rlim[RLIMIT_AS].rlim_cur = saved_as_;
  }

 private:
  unsigned long saved_, saved_as_;
};
}  // namespace

// An 8 MB limit lets the stack reach 8 MB plus its guard page, not one page more; the counts
// follow the growth.
KTEST_LATE(stack, grows_to_the_limit_and_no_further) {
  stack_limit limit(8ul << 20);
  space s;
  KASSERT_TRUE(s.init());
  struct vm_area_struct *v = s.map(TOP - P, TOP, STACK);
  KASSERT_TRUE(v);
  const unsigned long total = s.mm->total_vm, stack_vm = s.mm->stack_vm, pgoff = v->vm_pgoff;
  const unsigned long bottom = TOP - (8ul << 20) - P;
  KEXPECT_EQ(0, expand_stack(v, bottom + 0x123));
  KEXPECT_EQ(bottom, v->vm_start);
  KEXPECT_EQ(pgoff - ((8ul << 20) >> PAGE_SHIFT), v->vm_pgoff);
  KEXPECT_EQ(total + 2048, s.mm->total_vm);
  KEXPECT_EQ(stack_vm + 2048, s.mm->stack_vm);
  KEXPECT_EQ(v, find_vma(s.mm, bottom));
  KEXPECT_EQ(-ENOMEM, expand_stack(v, bottom - P));
  KEXPECT_EQ(bottom, v->vm_start);
  // An address inside the stack changes nothing.
  KEXPECT_EQ(0, expand_stack(v, bottom + P));
  KEXPECT_EQ(bottom, v->vm_start);
}

// A stack never grows to touch a mapping just below it, unless that is a stack too; and its page
// offset may not wrap below 0.
KTEST_LATE(stack, neighbours_and_offset) {
  stack_limit limit(8ul << 20);
  const struct {
    unsigned long below_flags;
    int result;
  } cases[] = {{RW, -ENOMEM}, {STACK, 0}};
  for (const auto &c : cases) {
    space s;
    KASSERT_TRUE(s.init());
    KASSERT_TRUE(s.map(TOP - 4 * P, TOP - 2 * P, c.below_flags));
    struct vm_area_struct *v = s.map(TOP - P, TOP, STACK);
    KASSERT_TRUE(v);
    KEXPECT_EQ(c.result, expand_stack(v, TOP - 2 * P));
    KEXPECT_EQ(c.result ? TOP - P : TOP - 2 * P, v->vm_start);
  }
  space s;
  KASSERT_TRUE(s.init());
  struct vm_area_struct *v = s.map(TOP - P, TOP, STACK);
  KASSERT_TRUE(v);
  v->vm_pgoff = 1;
  KEXPECT_EQ(-ENOMEM, expand_downwards(v, TOP - 3 * P));
  KEXPECT_EQ(TOP - P, v->vm_start);
  KEXPECT_EQ(0, expand_downwards(v, TOP - 2 * P));
  KEXPECT_EQ(0ul, v->vm_pgoff);
}

// find_extend_vma: the area holding the address; a stack above grows down to it; a gap below any
// other area gives null.
KTEST_LATE(stack, find_extend_vma) {
  stack_limit limit(8ul << 20);
  space s;
  KASSERT_TRUE(s.init());
  struct vm_area_struct *data = s.map(0x10000000, 0x10000000 + 2 * P, RW);
  struct vm_area_struct *stk = s.map(TOP - P, TOP, STACK);
  KASSERT_TRUE(data && stk);
  KEXPECT_EQ(data, find_extend_vma(s.mm, 0x10000000 + P + 5));
  KEXPECT_TRUE(!find_extend_vma(s.mm, 0x10000000 - P));
  KEXPECT_TRUE(!find_extend_vma(s.mm, TOP + P));
  KEXPECT_EQ(stk, find_extend_vma(s.mm, TOP - 3 * P + 8));
  KEXPECT_EQ(TOP - 3 * P, stk->vm_start);
}

namespace {
int hook_faults, hook_moves;
int hook_fault(const struct vm_special_mapping *, struct vm_area_struct *, struct vm_fault *) {
  hook_faults++;
  return VM_FAULT_SIGSEGV;
}
int hook_mremap(const struct vm_special_mapping *, struct vm_area_struct *) {
  hook_moves++;
  return -EINVAL;
}
int special_fault(struct vm_area_struct *vma, unsigned long addr, struct page **got) {
  struct vm_fault vmf = {};
  vmf.pgoff = vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT);
  vmf.virtual_address = addr;
  int ret = vma->vm_ops->fault(vma, &vmf);
  *got = vmf.page;
  return ret;
}
}  // namespace

// A two-page special mapping serves its two pages (with a reference each) and a bus error beyond
// them; its hooks take over when set; it never merges with an anonymous neighbour.
KTEST_LATE(stack, special_mapping) {
  struct page *pages[3] = {alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL), nullptr};
  KASSERT_TRUE(pages[0] && pages[1]);
  constexpr unsigned long S = 0x20000000;
  {
    space s;
    KASSERT_TRUE(s.init());
    static struct vm_special_mapping sm;
    sm = {"[special]", pages, nullptr, nullptr};
    struct vm_area_struct *v = _install_special_mapping(s.mm, S, 3 * P, VM_READ | VM_MAYREAD, &sm);
    KASSERT_TRUE(!IS_ERR(v));
    KEXPECT_TRUE(v->vm_flags & VM_DONTEXPAND);
    KEXPECT_EQ(3ul, s.mm->total_vm);
    KEXPECT_EQ(0, strcmp("[special]", v->vm_ops->name(v)));
    struct page *got;
    for (int i = 0; i < 2; i++) {
      const int before = page_count(pages[i]);
      KEXPECT_EQ(0, special_fault(v, S + (unsigned long)i * P, &got));
      KEXPECT_EQ(pages[i], got);
      KEXPECT_EQ(before + 1, page_count(pages[i]));
      put_page(got);
    }
    KEXPECT_EQ(VM_FAULT_SIGBUS, special_fault(v, S + 2 * P, &got));
    KEXPECT_EQ(0, v->vm_ops->mremap(v));
    sm.fault = hook_fault;
    sm.mremap = hook_mremap;
    hook_faults = hook_moves = 0;
    KEXPECT_EQ(VM_FAULT_SIGSEGV, special_fault(v, S, &got));
    KEXPECT_EQ(-EINVAL, v->vm_ops->mremap(v));
    KEXPECT_TRUE(hook_faults == 1 && hook_moves == 1);

    // Neither an anonymous range with the special area's flags nor one with ordinary flags joins it.
    KEXPECT_TRUE(!vma_merge(s.mm, v, S + 3 * P, S + 4 * P, v->vm_flags, nullptr, nullptr, 3));
    struct vm_area_struct *anon = s.map(S + 3 * P, S + 4 * P, VM_READ | VM_MAYREAD);
    KASSERT_TRUE(anon);
    KEXPECT_TRUE(!vma_merge(s.mm, v, S + 3 * P, S + 4 * P, VM_READ | VM_MAYREAD, nullptr, nullptr, 3));
    KEXPECT_EQ(2, s.mm->map_count);
    // An overlapping installation is refused.
    KEXPECT_EQ(-ENOMEM, PTR_ERR(_install_special_mapping(s.mm, S + P, P, VM_READ, &sm)));
  }
  {
    // The legacy form: the bare page array.
    space s;
    KASSERT_TRUE(s.init());
    KASSERT_EQ(0, install_special_mapping(s.mm, S, 2 * P, VM_READ, pages));
    struct vm_area_struct *v = find_vma(s.mm, S);
    struct page *got;
    KEXPECT_EQ(0, special_fault(v, S + P, &got));
    KEXPECT_EQ(pages[1], got);
    put_page(got);
    KEXPECT_EQ(VM_FAULT_SIGBUS, special_fault(v, S + 2 * P, &got));
  }
  __free_page(pages[0]);
  __free_page(pages[1]);
}

namespace {
int closes;
void count_close(struct vm_area_struct *) { closes++; }
const struct vm_operations_struct closing_ops = {.close = count_close};
}  // namespace

// exit_mmap of an empty space returns at once; of a full one it unmaps every page (the pages
// go back), closes every area and drops every file reference.
KTEST_LATE(stack, exit_mmap_tears_everything_down) {
  {
    space s;
    KASSERT_TRUE(s.init());
    exit_mmap(s.mm);
    KEXPECT_TRUE(!s.mm->vma_list);
  }
  static test_file f;
  f.init();
  space s;
  KASSERT_TRUE(s.init());
  constexpr unsigned long A = 0x00400000;
  for (unsigned long i = 0; i < 100; i++) {
    struct vm_area_struct *v = (i % 2) ? s.map(A + 2 * i * P, A + (2 * i + 1) * P, RW | VM_ACCOUNT)
                                       : s.map(A + 2 * i * P, A + (2 * i + 1) * P, RW, &f, i);
    KASSERT_TRUE(v);
    v->vm_ops = &closing_ops;
  }
  KEXPECT_EQ(51l, atomic_long_read(&f.file.f_count));
  struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
  KASSERT_TRUE(page);
  struct vm_area_struct *anon = find_vma(s.mm, A + 2 * P);
  anon->vm_ops = nullptr;  // an ordinary anonymous area holds the page
  closes = 0;
  KASSERT_TRUE(s.install(anon, A + 2 * P, page, 0));
  KEXPECT_EQ(2, page_count(page));
  // The space filled its table by hand; the teardown counts it out.
  atomic_long_set(&s.mm->nr_ptes, 1);
  exit_mmap(s.mm);
  // The tables went with the space's areas.
  for (auto &t : s.tables) t = nullptr;
  KEXPECT_EQ(99, closes);
  KEXPECT_EQ(1l, atomic_long_read(&f.file.f_count));
  KEXPECT_EQ(1, page_count(page));
  KEXPECT_TRUE(!s.mm->vma_list);
  put_page(page);
}

// The last reference to a space gives back the commit charge of every accounted area, and only
// of those: 100 charged areas of one or two pages among areas that were never charged.
KTEST_LATE(stack, teardown_returns_the_commit_charge) {
  space s;
  KASSERT_TRUE(s.init());
  const s64 before = percpu_counter_sum(&vm_committed_as);
  constexpr unsigned long A = 0x00400000, B = 0x00800000;
  long charged = 0;
  for (unsigned long i = 0; i < 100; i++) {
    unsigned long pages = 1 + i % 2;
    KASSERT_TRUE(s.map(A + 4 * i * P, A + (4 * i + pages) * P, RW | VM_ACCOUNT));
    charged += (long)pages;
  }
  for (unsigned long i = 0; i < 20; i++) KASSERT_TRUE(s.map(B + 2 * i * P, B + (2 * i + 1) * P, RW));
  KEXPECT_EQ(120, s.mm->map_count);
  KEXPECT_EQ(before + charged, percpu_counter_sum(&vm_committed_as));
  struct mm_struct *mm = s.mm;
  s.mm = nullptr;  // the space is gone with its last reference
  mmput(mm);
  KEXPECT_EQ(before, percpu_counter_sum(&vm_committed_as));
}
