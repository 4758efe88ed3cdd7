// Constant strings are shared, not copied: kstrdup_const hands back a string of the kernel's
// read-only data as it is and kfree_const leaves it alone; any other string is copied and freed.
#include <vorex/ktest.h>
#include <vorex/percpu.h>
#include <vorex/preempt.h>
#include <vorex/slab.h>
#include <vorex/smp.h>
#include <vorex/string.h>

#include "mm/slab_internal.h"

namespace {

// Free objects in this CPU's cache of the size class of `size`: a kfree of such an object adds one.
unsigned int cpu_free_objects(size_t size) {
  struct kmem_cache *c = kmalloc_slab(size, 0);
  return per_cpu_ptr(c->cpu_cache, smp_processor_id())->avail;
}

}  // namespace

KTEST_LATE(kcopy, constant_strings_are_shared_others_copied) {
  static const char literal[] = "a constant name";
  char stack_name[] = "a name on the stack";

  preempt_disable();  // the per-CPU cache counted is this CPU's throughout
  const char *shared = kstrdup_const(literal, GFP_ATOMIC);
  KEXPECT_TRUE(shared == literal);
  KEXPECT_TRUE(kstrdup_const("a string literal", GFP_ATOMIC) != nullptr);
  unsigned int before = cpu_free_objects(sizeof literal);
  kfree_const(shared);
  kfree_const("a string literal");
  KEXPECT_EQ(before, cpu_free_objects(sizeof literal));  // nothing freed

  const char *copy = kstrdup_const(stack_name, GFP_ATOMIC);
  char *heap = kstrdup(literal, GFP_ATOMIC);
  KASSERT_TRUE(copy != nullptr && heap != nullptr);
  KEXPECT_TRUE(copy != stack_name);
  KEXPECT_EQ(0, strcmp(copy, stack_name));
  const char *heap_copy = kstrdup_const(heap, GFP_ATOMIC);
  KASSERT_TRUE(heap_copy != nullptr);
  KEXPECT_TRUE(heap_copy != heap);
  before = cpu_free_objects(sizeof literal);
  kfree_const(copy);
  kfree_const(heap);
  kfree_const(heap_copy);
  KEXPECT_EQ(before + 3, cpu_free_objects(sizeof literal));
  preempt_enable();
}
