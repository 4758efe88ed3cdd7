// The anon_vma life cycle: every area that may hold a copy of an anonymous page (the one where it
// was created and the copies fork made) is linked to the page's anon_vma by an anon_vma_chain
// record. A fork family shares one root, whose rwsem locks every tree of the family.
#include <vorex/rmap.h>

#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/init.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/printk.h>
#include <vorex/rwsem.h>
#include <vorex/slab.h>
#include <vorex/spinlock.h>

static struct kmem_cache *anon_vma_cachep;
static struct kmem_cache *anon_vma_chain_cachep;

static struct anon_vma *anon_vma_alloc() {
  struct anon_vma *anon_vma = (struct anon_vma *)kmem_cache_alloc(anon_vma_cachep, GFP_KERNEL);
  if (anon_vma) {
    atomic_set(&anon_vma->refcount, 1);
    anon_vma->degree = 1;
    anon_vma->parent = anon_vma;
    anon_vma->root = anon_vma;
  }
  return anon_vma;
}

static void anon_vma_free(struct anon_vma *anon_vma) {
  VX_ASSERT(atomic_read(&anon_vma->refcount) == 0);
  // A walker may still hold the root's rwsem after seeing the page unmapped (see
  // page_lock_anon_vma_read): wait for it to leave before the memory is reused. The slab keeps
  // the memory an anon_vma for RCU readers that have not taken the lock yet.
  if (rwsem_is_locked(&anon_vma->root->rwsem)) {
    anon_vma_lock_write(anon_vma);
    anon_vma_unlock_write(anon_vma);
  }
  kmem_cache_free(anon_vma_cachep, anon_vma);
}

static struct anon_vma_chain *anon_vma_chain_alloc(gfp_t gfp) {
  return (struct anon_vma_chain *)kmem_cache_alloc(anon_vma_chain_cachep, gfp);
}

static void anon_vma_chain_free(struct anon_vma_chain *avc) { kmem_cache_free(anon_vma_chain_cachep, avc); }

static void anon_vma_chain_link(struct vm_area_struct *vma, struct anon_vma_chain *avc, struct anon_vma *anon_vma) {
  avc->vma = vma;
  avc->anon_vma = anon_vma;
  list_add(&avc->same_vma, &vma->anon_vma_chain);
  anon_vma_interval_tree_insert(avc, &anon_vma->tree);
}

void __put_anon_vma(struct anon_vma *anon_vma) {
  struct anon_vma *root = anon_vma->root;
  anon_vma_free(anon_vma);
  if (root != anon_vma && atomic_dec_and_test(&root->refcount)) anon_vma_free(root);
}

// Adjacent areas may share an anon_vma when they could be one area but for their protection:
// next to each other, same file, flags equal but for read/write/exec, offsets in step.
static bool anon_vma_compatible(struct vm_area_struct *a, struct vm_area_struct *b) {
  return a->vm_end == b->vm_start && a->vm_file == b->vm_file &&
         !((a->vm_flags ^ b->vm_flags) & ~(VM_READ | VM_WRITE | VM_EXEC)) &&
         b->vm_pgoff == a->vm_pgoff + ((b->vm_start - a->vm_start) >> PAGE_SHIFT);
}

// The neighbour's anon_vma when it is the neighbour's only one (a neighbour with several links
// came from fork, and sharing its own anon_vma would mix families).
static struct anon_vma *reusable_anon_vma(struct vm_area_struct *old, struct vm_area_struct *a,
                                          struct vm_area_struct *b) {
  if (anon_vma_compatible(a, b)) {
    struct anon_vma *anon_vma = READ_ONCE(old->anon_vma);
    if (anon_vma && list_is_singular(&old->anon_vma_chain)) return anon_vma;
  }
  return nullptr;
}

struct anon_vma *find_mergeable_anon_vma(struct vm_area_struct *vma) {
  struct anon_vma *anon_vma = nullptr;
  if (vma->vm_next) {
    anon_vma = reusable_anon_vma(vma->vm_next, vma, vma->vm_next);
    if (anon_vma) return anon_vma;
  }
  if (vma->vm_prev) anon_vma = reusable_anon_vma(vma->vm_prev, vma->vm_prev, vma);
  return anon_vma;
}

int anon_vma_prepare(struct vm_area_struct *vma) {
  if (vma->anon_vma) return 0;
  struct mm_struct *mm = vma->vm_mm;
  struct anon_vma_chain *avc = anon_vma_chain_alloc(GFP_KERNEL);
  if (!avc) return -ENOMEM;
  struct anon_vma *anon_vma = find_mergeable_anon_vma(vma), *allocated = nullptr;
  if (!anon_vma) {
    anon_vma = anon_vma_alloc();
    if (!anon_vma) {
      anon_vma_chain_free(avc);
      return -ENOMEM;
    }
    allocated = anon_vma;
  }
  anon_vma_lock_write(anon_vma);
  spin_lock(&mm->page_table_lock);
  // Another thread of the space may have faulted in the same area meanwhile.
  if (!vma->anon_vma) {
    vma->anon_vma = anon_vma;
    anon_vma_chain_link(vma, avc, anon_vma);
    // The area's use; a new root's initial degree stands for its link to itself as parent.
    anon_vma->degree++;
    allocated = nullptr;
    avc = nullptr;
  }
  spin_unlock(&mm->page_table_lock);
  anon_vma_unlock_write(anon_vma);
  if (allocated) put_anon_vma(allocated);
  if (avc) anon_vma_chain_free(avc);
  return 0;
}

// Switches the held root lock when the next anon_vma belongs to another root.
static struct anon_vma *lock_anon_vma_root(struct anon_vma *root, struct anon_vma *anon_vma) {
  struct anon_vma *new_root = anon_vma->root;
  if (new_root != root) {
    // The links of one area all belong to one family.
    if (root) {
      static bool warned;
      if (!warned) {
        warned = true;
        warn_slowpath_null("mm/rmap", 232);
      }
      up_write(&root->rwsem);
    }
    root = new_root;
    down_write(&root->rwsem);
  }
  return root;
}

static void unlock_anon_vma_root(struct anon_vma *root) {
  if (root) up_write(&root->rwsem);
}

int anon_vma_clone(struct vm_area_struct *dst, struct vm_area_struct *src) {
  struct anon_vma *root = nullptr;
  struct anon_vma_chain *pavc;
  // Oldest link first, so the clone's list keeps the source's order.
  list_for_each_entry_reverse(pavc, &src->anon_vma_chain, same_vma) {
    struct anon_vma_chain *avc = anon_vma_chain_alloc(GFP_NOWAIT | __GFP_NOWARN);
    if (!avc) {
      unlock_anon_vma_root(root);
      root = nullptr;
      avc = anon_vma_chain_alloc(GFP_KERNEL);
      if (!avc) goto enomem_failure;
    }
    struct anon_vma *anon_vma = pavc->anon_vma;
    root = lock_anon_vma_root(root, anon_vma);
    anon_vma_chain_link(dst, avc, anon_vma);
    // An anon_vma no area uses as its own and with at most one child can serve dst instead of
    // a new one: this keeps long fork chains from growing a chain of empty anon_vmas.
    if (!dst->anon_vma && anon_vma != src->anon_vma && anon_vma->degree < 2) dst->anon_vma = anon_vma;
  }
  if (dst->anon_vma) dst->anon_vma->degree++;
  unlock_anon_vma_root(root);
  return 0;

enomem_failure:
  // dst->anon_vma is dropped here, or unlink_anon_vmas would lower its degree.
  dst->anon_vma = nullptr;
  unlink_anon_vmas(dst);
  return -ENOMEM;
}

int anon_vma_fork(struct vm_area_struct *vma, struct vm_area_struct *pvma) {
  if (!pvma->anon_vma) return 0;
  // The child's copy of the record still names the parent's anon_vma.
  vma->anon_vma = nullptr;
  if (anon_vma_clone(vma, pvma)) return -ENOMEM;
  if (vma->anon_vma) return 0;

  struct anon_vma *anon_vma = anon_vma_alloc();
  if (!anon_vma) goto out_error;
  {
    struct anon_vma_chain *avc = anon_vma_chain_alloc(GFP_KERNEL);
    if (!avc) goto out_error_free_anon_vma;
    // The root is the parent's: the whole family locks one rwsem, and the pin keeps the root
    // alive as long as any member is.
    anon_vma->root = pvma->anon_vma->root;
    anon_vma->parent = pvma->anon_vma;
    atomic_inc(&anon_vma->root->refcount);
    vma->anon_vma = anon_vma;
    anon_vma_lock_write(anon_vma);
    anon_vma_chain_link(vma, avc, anon_vma);
    anon_vma->parent->degree++;
    anon_vma_unlock_write(anon_vma);
  }
  return 0;

out_error_free_anon_vma:
  put_anon_vma(anon_vma);
out_error:
  unlink_anon_vmas(vma);
  return -ENOMEM;
}

void unlink_anon_vmas(struct vm_area_struct *vma) {
  struct anon_vma_chain *avc, *next;
  struct anon_vma *root = nullptr;
  // Newest first: a child's link goes before its parent's.
  list_for_each_entry_safe(avc, next, &vma->anon_vma_chain, same_vma) {
    struct anon_vma *anon_vma = avc->anon_vma;
    root = lock_anon_vma_root(root, anon_vma);
    anon_vma_interval_tree_remove(avc, &anon_vma->tree);
    // An emptied tree means nobody else maps this anon_vma's pages: its reference is dropped
    // below, outside the root lock (the drop may have to take it).
    if (RB_EMPTY_ROOT(&anon_vma->tree)) {
      anon_vma->parent->degree--;
      continue;
    }
    list_del(&avc->same_vma);
    anon_vma_chain_free(avc);
  }
  if (vma->anon_vma) vma->anon_vma->degree--;
  unlock_anon_vma_root(root);

  // Children's anon_vmas go before their parents' because the list runs newest first, so a
  // root is freed last.
  list_for_each_entry_safe(avc, next, &vma->anon_vma_chain, same_vma) {
    put_anon_vma(avc->anon_vma);
    list_del(&avc->same_vma);
    anon_vma_chain_free(avc);
  }
}

static void anon_vma_ctor(void *data) {
  struct anon_vma *anon_vma = (struct anon_vma *)data;
  init_rwsem(&anon_vma->rwsem);
  atomic_set(&anon_vma->refcount, 0);
  anon_vma->tree = RB_ROOT;
}

void __init anon_vma_init() {
  // RCU-delayed page freeing: page_lock_anon_vma_read may look at a record whose last reference
  // is being dropped; its memory stays an anon_vma (perhaps a new one) until readers are done.
  anon_vma_cachep = kmem_cache_create("anon_vma", sizeof(struct anon_vma), 0, SLAB_RCU_PAGES | SLAB_PANIC,
                                      anon_vma_ctor);
  anon_vma_chain_cachep = kmem_cache_create("anon_vma_chain", sizeof(struct anon_vma_chain), 0, SLAB_PANIC, nullptr);
}
