// The resource tree: which ranges of memory and port space are claimed, and by whom. Platform
// code describes the hardware (RAM, SoC blocks) and drivers claim busy regions inside it.
#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/ioport.h>
#include <vorex/kernel.h>
#include <vorex/list.h>
#include <vorex/mmzone.h>
#include <vorex/page-flags.h>
#include <vorex/printk.h>
#include <vorex/rwlock.h>
#include <vorex/sched.h>
#include <vorex/slab.h>
#include <vorex/spinlock.h>
#include <vorex/wait.h>

#include "resource_internal.h"

DEFINE_RWLOCK(resource_lock);

// Roots of the two trees: memory claims hang below iomem_resource (0 to 0xffffffff) and port
// claims below ioport_resource (0 to 0xffff). __request_resource keeps each node's children sorted
// by start and never overlapping.
struct resource iomem_resource VX_GUARDED_BY(resource_lock) = {0, 0xffffffffu, "PCI mem", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
struct resource ioport_resource VX_GUARDED_BY(resource_lock) = {0, 0xffff, "PCI IO", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};

// __request_region sleeps here when its request meets a busy muxed region, and __release_region
// wakes it when such a region is freed.
static DECLARE_WAIT_QUEUE_HEAD(muxed_resource_wait);

// Nodes allocated before the slab allocator ran cannot be kfree'd: they are kept here, linked
// through `sibling`, and handed out again first.
static DEFINE_SPINLOCK(bootmem_resource_lock);
static struct resource *bootmem_resource_free VX_GUARDED_BY(bootmem_resource_lock);

// Slab memory is recognised by the flag on its head page; any other node is assumed to come from
// boot memory.
static bool is_slab_object(const void *p) { return PageSlab(compound_head(virt_to_page(p))); }

void free_resource(struct resource *res) {
  // A null node is ignored.
  if (!res) return;
  if (!is_slab_object(res)) {
    spin_guard g(&bootmem_resource_lock);
    res->sibling = bootmem_resource_free;
    bootmem_resource_free = res;
  } else {
    kfree(res);
  }
}

// A parked boot-time node is reused first and zeroed, so callers get the same all-clear node that
// kzalloc returns.
struct resource *alloc_resource(gfp_t gfp) {
  struct resource *res = nullptr;
  {
    spin_guard g(&bootmem_resource_lock);
    if (bootmem_resource_free) {
      res = bootmem_resource_free;
      bootmem_resource_free = res->sibling;
    }
  }
  if (res) {
    *res = {};
    return res;
  }
  return static_cast<struct resource *>(kzalloc(sizeof(struct resource), gfp));
}

// ---- Claiming, inserting, removing ----

// Links new among root's direct children, or returns what is in the way.
static struct resource *__request_resource(struct resource *root, struct resource *new_) VX_REQUIRES(resource_lock) {
  // Returns root itself when new is inverted or sticks out of root, so callers can tell "does not
  // fit" from "overlaps this child".
  resource_size_t start = new_->start, end = new_->end;
  if (end < start || start < root->start || end > root->end) return root;
  struct resource **p = &root->child;
  // Children are sorted by start, so new goes in front of the first child starting past its end.
  // Children ending before its start are passed, and any other child overlaps and is returned.
  // Example: with children [0x100-0x1ff] and [0x400-0x4ff], new [0x200-0x3ff] is linked between
  // them, while new [0x180-0x27f] returns the first.
  for (;;) {
    struct resource *tmp = *p;
    if (!tmp || tmp->start > end) {
      new_->sibling = tmp;
      *p = new_;
      new_->parent = root;
      return nullptr;
    }
    p = &tmp->sibling;
    if (tmp->end < start) continue;
    return tmp;
  }
}

static int __release_resource(struct resource *old, bool release_child) VX_REQUIRES(resource_lock) {
  // -EINVAL also results below when old is not found among its parent's children.
  if (!old->parent) return -EINVAL;
  for (struct resource **p = &old->parent->child; *p; p = &(*p)->sibling) {
    if (*p != old) continue;
    // With release_child, old leaves together with its subtree. Otherwise its children take its
    // place in the parent's list, and the order holds because they lie inside old's range.
    if (release_child || !old->child) {
      *p = old->sibling;
    } else {
      struct resource *chd;
      // Each child is reparented, and the loop stops on the last child so it can be linked to
      // old's next sibling.
      for (chd = old->child;; chd = chd->sibling) {
        chd->parent = old->parent;
        if (!chd->sibling) break;
      }
      *p = old->child;
      chd->sibling = old->sibling;
    }
    old->parent = nullptr;
    return 0;
  }
  return -EINVAL;
}

// Returns NULL on success, otherwise the node in the way (root when res does not fit inside root).
struct resource *request_resource_conflict(struct resource *root, struct resource *res) {
  write_guard g(&resource_lock);
  return __request_resource(root, res);
}

int request_resource(struct resource *root, struct resource *res) {
  return request_resource_conflict(root, res) ? -EBUSY : 0;
}

// Takes old out together with its children.
int release_resource(struct resource *old) {
  write_guard g(&resource_lock);
  return __release_resource(old, true);
}

// Takes old out but leaves its children in the tree, under old's former parent.
int remove_resource(struct resource *old) {
  write_guard g(&resource_lock);
  return __release_resource(old, false);
}

// Inserts new below parent wherever it fits, adopting the run of nodes it covers.
static struct resource *__insert_resource(struct resource *parent, struct resource *new_) VX_REQUIRES(resource_lock) {
  struct resource *first, *next;
  // While the conflict wholly contains new without equalling it, the conflict becomes the parent
  // and the request is retried one level down.
  for (;; parent = first) {
    first = __request_resource(parent, new_);
    if (!first) return first;
    if (first == parent) return first;
    if (WARN_ON(first == new_)) return first;  // the same node inserted twice
    // Stop descending when first sticks out of new or has exactly its range: new must then adopt
    // first and whatever follows it inside new.
    if (first->start > new_->start || first->end < new_->end) break;
    if (first->start == new_->start && first->end == new_->end) break;
  }
  // Collects the run of siblings from first that lie inside new. A sibling crossing new's edge is
  // returned as the conflict, and the tree is left unchanged.
  for (next = first;; next = next->sibling) {
    if (next->start < new_->start || next->end > new_->end) return next;  // partial overlap
    if (!next->sibling) break;
    if (next->sibling->start > new_->end) break;
  }
  // new replaces the run in the parent's list and takes the run as its children. Example: under
  // children [0x0-0xff], [0x100-0x1ff] and [0x200-0x2ff], inserting [0x100-0x2ff] makes it the
  // second child, with the last two below it.
  new_->parent = parent;
  new_->sibling = next->sibling;
  new_->child = first;
  next->sibling = nullptr;
  for (next = first; next; next = next->sibling) next->parent = new_;
  if (parent->child == first) {
    parent->child = new_;
  } else {
    next = parent->child;
    while (next->sibling != first) next = next->sibling;
    next->sibling = new_;
  }
  return nullptr;
}

struct resource *insert_resource_conflict(struct resource *parent, struct resource *res) {
  write_guard g(&resource_lock);
  return __insert_resource(parent, res);
}

int insert_resource(struct resource *parent, struct resource *res) {
  return insert_resource_conflict(parent, res) ? -EBUSY : 0;
}

void insert_resource_expand_to_fit(struct resource *root, struct resource *res) {
  // A node that already has a parent is left as it is.
  if (res->parent) return;
  write_guard g(&resource_lock);
  for (;;) {
    // Each conflict widens res to cover it and insertion is retried, so res ends up adopting the
    // conflict. The loop stops once res is inserted, no longer fits in root, or is found inserted
    // already.
    struct resource *conflict = __insert_resource(root, res);
    if (!conflict || conflict == root || conflict == res) break;
    if (conflict->start < res->start) res->start = conflict->start;
    if (conflict->end > res->end) res->end = conflict->end;
    printk(KERN_INFO "Expanded resource %s due to conflict with %s\n", res->name, conflict->name);
  }
}

int adjust_resource(struct resource *res, resource_size_t start, resource_size_t size) {
  // Example: size 0x1000 at 0x2000 gives end 0x2fff.
  resource_size_t end = start + size - 1;
  write_guard g(&resource_lock);
  struct resource *parent = res->parent;
  // A node in a tree must stay inside its parent, end before its next sibling and start after its
  // previous one. A node without a parent only has its children checked.
  if (parent) {
    if (start < parent->start || end > parent->end) return -EBUSY;
    if (res->sibling && res->sibling->start <= end) return -EBUSY;
    struct resource *tmp = parent->child;
    if (tmp != res) {
      while (tmp->sibling != res) tmp = tmp->sibling;
      if (start <= tmp->end) return -EBUSY;
    }
  }
  // Every child must still fit inside the new range, otherwise nothing is changed.
  for (struct resource *tmp = res->child; tmp; tmp = tmp->sibling)
    if (tmp->start < start || tmp->end > end) return -EBUSY;
  res->start = start;
  res->end = end;
  return 0;
}

// Only root's direct children are searched, and only for an exact start.
struct resource *lookup_resource(struct resource *root, resource_size_t start) {
  read_guard g(&resource_lock);
  for (struct resource *res = root->child; res; res = res->sibling)
    if (res->start == start) return res;
  return nullptr;
}

// Detaches the whole subtree below r, depth first. Each node keeps its size but is moved to start
// at 0, so [0x1000-0x1fff] becomes [0-0xfff].
static void __release_child_resources(struct resource *r) VX_REQUIRES(resource_lock) {
  struct resource *p = r->child;
  r->child = nullptr;
  while (p) {
    struct resource *tmp = p;
    p = p->sibling;
    tmp->parent = nullptr;
    tmp->sibling = nullptr;
    __release_child_resources(tmp);
    printk(KERN_DEBUG "release child resource %pR\n", tmp);
    resource_size_t size = resource_size(tmp);
    tmp->start = 0;
    tmp->end = size - 1;
  }
}

void release_child_resources(struct resource *r) {
  write_guard g(&resource_lock);
  __release_child_resources(r);
}

// ---- Allocation ----

resource_size_t resource_alignment(struct resource *res) {
  // With both flags or neither set, 0 is returned. With STARTALIGN, the start field holds the
  // alignment rather than an address.
  switch (res->flags & (IORESOURCE_SIZEALIGN | IORESOURCE_STARTALIGN)) {
    case IORESOURCE_SIZEALIGN: return resource_size(res);
    case IORESOURCE_STARTALIGN: return res->start;
    default: return 0;
  }
}

// Default alignf: the lowest start of the already aligned free range.
static resource_size_t simple_align_resource(void *, const struct resource *avail, resource_size_t, resource_size_t) {
  return avail->start;
}

// Whether avail holds all of res: same type, neither unset.
static bool resource_contains(const struct resource *r1, const struct resource *r2) {
  if (resource_type(r1) != resource_type(r2)) return false;
  // A range marked unset holds no real addresses, so it contains nothing and lies in nothing.
  if ((r1->flags | r2->flags) & IORESOURCE_UNSET) return false;
  return r1->start <= r2->start && r1->end >= r2->end;
}

// Limits for __find_resource. align is used as a mask, so it must be a power of two.
struct alloc_constraint {
  resource_size_t min, max, align;
  resource_alignf alignf;
  void *alignf_data;
};

// Finds a free range of size in root for new_; old is the node being moved, whose own range
// counts as free. 0 with new_'s range set, or -EBUSY.
static int __find_resource(struct resource *root, struct resource *old, struct resource *new_, resource_size_t size,
                           const struct alloc_constraint *c) VX_REQUIRES(resource_lock) {
  struct resource *this_ = root->child;
  // tmp tracks the current gap. It starts as a copy of new_ so that new_'s flags come along with
  // it.
  struct resource tmp = *new_, avail = {}, alloc = {};
  tmp.start = root->start;
  // Skip past an allocated resource that starts at 0, since the gap would not be valid.
  if (this_ && this_->start == root->start) {
    // old's own range counts as free, so the gap starts at old's start rather than past its end.
    tmp.start = (this_ == old) ? old->start : this_->end + 1;
    this_ = this_->sibling;
  }
  for (;;) {
    // Where the next child is old, the gap runs on through old's end.
    if (this_)
      tmp.end = (this_ == old) ? this_->end : this_->start - 1;
    else
      tmp.end = root->end;
    if (tmp.end < tmp.start) goto next;
    if (tmp.start < c->min) tmp.start = c->min;
    if (tmp.end > c->max) tmp.end = c->max;
    if (tmp.end < tmp.start) goto next;
    // Rounds up to align: with align 0x100, start 0x1f1 becomes 0x200.
    avail.start = (tmp.start + c->align - 1) & ~(c->align - 1);
    avail.end = tmp.end;
    avail.flags = new_->flags & ~IORESOURCE_UNSET;
    // A rounded start that wrapped past the top comes out below tmp.start, and that gap is
    // skipped.
    if (avail.start >= tmp.start) {
      alloc.flags = avail.flags;
      alloc.start = c->alignf(c->alignf_data, &avail, size, c->align);
      alloc.end = alloc.start + size - 1;
      // alloc.start <= alloc.end rejects a size that overflows, and the containment test rejects
      // an alignf result outside the gap. Example: gap [0x100-0xfff] with align 0x100 and size
      // 0x200 gives [0x100-0x2ff].
      if (alloc.start <= alloc.end && resource_contains(&avail, &alloc)) {
        new_->start = alloc.start;
        new_->end = alloc.end;
        return 0;
      }
    }
  next:
    // After the last child, or a child reaching root's end, no gap is left.
    if (!this_ || this_->end == root->end) break;
    // After old the gap continues, so tmp.start keeps its value.
    if (this_ != old) tmp.start = this_->end + 1;
    this_ = this_->sibling;
  }
  return -EBUSY;
}

int allocate_resource(struct resource *root, struct resource *res, resource_size_t size, resource_size_t min,
                      resource_size_t max, resource_size_t align, resource_alignf alignf, void *alignf_data) {
  // 0 means any alignment. 1 keeps the mask arithmetic in __find_resource working.
  if (!align) align = 1;
  struct alloc_constraint c = {min, max, align, alignf ? alignf : simple_align_resource, alignf_data};
  write_guard g(&resource_lock);
  // A node not yet in a tree gets a range and is linked; a conflict when linking becomes -EBUSY.
  if (!res->parent) {
    int err = __find_resource(root, nullptr, res, size, &c);
    if (err >= 0 && __request_resource(root, res)) err = -EBUSY;
    return err;
  }
  // For a node already in a tree, the search runs on a copy and counts res's current range as
  // free.
  struct resource found = *res;
  int err = __find_resource(root, res, &found, size, &c);
  if (err) return err;
  // When the new range lies within the old one, or res has no children and the old range lies
  // within the new one, res is resized in place without being unlinked.
  if (resource_contains(&found, res) || (!res->child && resource_contains(res, &found))) {
    res->start = found.start;
    res->end = found.end;
    return 0;
  }
  // Children would be left outside a moved range, so the move is refused.
  if (res->child) return -EBUSY;
  __release_resource(res, true);
  res->start = found.start;
  res->end = found.end;
  __request_resource(root, res);  // the range was found free: this cannot conflict
  return 0;
}

// ---- Busy regions ----

struct resource *__request_region(struct resource *parent, resource_size_t start, resource_size_t n,
                                  const char *name, int flags) {
  // The node is allocated before the lock is taken, since a GFP_KERNEL allocation may sleep.
  struct resource *res = alloc_resource(GFP_KERNEL);
  if (!res) return nullptr;
  res->name = name;
  res->start = start;
  res->end = start + n - 1;
  write_lock(&resource_lock);
  for (;;) {
    // Type bits, the system-RAM bit and desc come from the current parent. They are set again on
    // each pass because a conflict can become the new parent.
    res->flags = (parent->flags & (IORESOURCE_TYPE_BITS | IORESOURCE_SYSTEM_RAM)) | IORESOURCE_BUSY | (unsigned long)flags;
    res->desc = parent->desc;
    struct resource *conflict = __request_resource(parent, res);
    if (!conflict) break;
    if (conflict != parent && !(conflict->flags & IORESOURCE_BUSY)) {
      parent = conflict;  // a description of hardware: claim inside it
      continue;
    }
    // Waiting happens only when both the holder and this request are muxed. Any other busy
    // conflict, or root, fails the request.
    if (conflict->flags & flags & IORESOURCE_MUXED) {
      DEFINE_WAIT(wait);
      // The task is queued before the lock is dropped so that a wake_up from __release_region in
      // between is not lost. After waking, the request is retried from the parent reached so far.
      prepare_to_wait(&muxed_resource_wait, &wait, TASK_UNINTERRUPTIBLE);
      write_unlock(&resource_lock);
      schedule();
      finish_wait(&muxed_resource_wait, &wait);
      write_lock(&resource_lock);
      continue;
    }
    write_unlock(&resource_lock);
    // The node was never linked, so it is handed straight back.
    free_resource(res);
    return nullptr;
  }
  write_unlock(&resource_lock);
  return res;
}

void __release_region(struct resource *parent, resource_size_t start, resource_size_t n) {
  // Non-busy nodes covering the range are descended into. Only a busy node with exactly this start
  // and end is released.
  resource_size_t end = start + n - 1;
  write_lock(&resource_lock);
  struct resource **p = &parent->child;
  for (;;) {
    struct resource *res = *p;
    if (!res) break;
    if (res->start <= start && res->end >= end) {
      if (!(res->flags & IORESOURCE_BUSY)) {
        p = &res->child;
        continue;
      }
      // A busy node that covers the range without matching it ends the search, which then falls
      // through to the warning.
      if (res->start != start || res->end != end) break;
      *p = res->sibling;
      res->parent = nullptr;
      // Waiters are woken only after the lock is dropped, and then the node is given back through
      // free_resource.
      write_unlock(&resource_lock);
      if (res->flags & IORESOURCE_MUXED) wake_up(&muxed_resource_wait);
      free_resource(res);
      return;
    }
    p = &res->sibling;
  }
  write_unlock(&resource_lock);
  printk(KERN_WARNING "Trying to free nonexistent resource <%016llx-%016llx>\n", (unsigned long long)start,
         (unsigned long long)end);
}

// ---- Queries ----

int region_intersects(resource_size_t start, size_t size, unsigned long flags, unsigned long desc) {
  // Only first-level iomem nodes are checked. hits counts whether start lies in p, whether end
  // lies in p, and whether p lies within the range.
  resource_size_t end = start + size - 1;
  int type = 0, other = 0;
  read_guard g(&resource_lock);
  for (struct resource *p = iomem_resource.child; p; p = p->sibling) {
    bool is_type = (p->flags & flags) == flags && (desc == 0 || desc == p->desc);
    int hits = (start >= p->start && start <= p->end) + (end >= p->start && end <= p->end) +
               (p->start >= start && p->end <= end);
    if (is_type)
      type += hits;
    else
      other += hits;
  }
  // Touching only matching nodes gives INTERSECTS. Touching both kinds gives MIXED, and touching
  // only other nodes or none gives DISJOINT.
  if (other == 0) return type ? REGION_INTERSECTS : REGION_DISJOINT;
  return type ? REGION_MIXED : REGION_DISJOINT;
}

// The next node in pre-order; with sibling_only, the next first-level node.
static struct resource *next_resource(struct resource *p, bool sibling_only) {
  // Otherwise goes to the first child, or else climbs until some ancestor has a next sibling.
  if (sibling_only) return p->sibling;
  if (p->child) return p->child;
  while (!p->sibling && p->parent) p = p->parent;
  return p->sibling;
}

// The first matching piece of [start, end] into *res (clipped), or -1.
static int find_next_iomem_res(u64 start, u64 end, unsigned long flags, unsigned long desc, bool first_lvl,
                               struct resource *res) {
  // Nodes come in ascending start order, so the first node starting past end ends the search.
  if (start >= end) return -1;
  read_guard g(&resource_lock);
  for (struct resource *p = iomem_resource.child; p; p = next_resource(p, first_lvl)) {
    if (p->start > end) return -1;
    if (p->end < start || p->start >= end) continue;
    if ((p->flags & flags) != flags) continue;
    if (desc && p->desc != desc) continue;
    *res = *p;
    // The copy is clipped to the part lying inside [start, end].
    res->start = (u32)(start > p->start ? start : p->start);
    res->end = (u32)(end < p->end ? end : p->end);
    return 0;
  }
  return -1;
}

static int walk_res(unsigned long desc, unsigned long flags, u64 start, u64 end, bool first_lvl, void *arg,
                    int (*func)(u64, u64, void *)) {
  struct resource res;
  int ret = -1;
  // Each callback gets one clipped piece, and the walk resumes just past it. A nonzero return
  // stops the walk and is passed back, and -1 means nothing matched.
  while (start < end && !find_next_iomem_res(start, end, flags, desc, first_lvl, &res)) {
    ret = func(res.start, res.end, arg);
    if (ret) break;
    start = (u64)res.end + 1;
  }
  return ret;
}

int walk_iomem_res_desc(unsigned long desc, unsigned long flags, u64 start, u64 end, void *arg,
                        int (*func)(u64, u64, void *)) {
  return walk_res(desc, flags, start, end, false, arg, func);
}

int walk_system_ram_res(u64 start, u64 end, void *arg, int (*func)(u64, u64, void *)) {
  // Only busy first-level nodes carrying the system-RAM type flags are walked.
  return walk_res(0, IORESOURCE_SYSTEM_RAM_TYPE | IORESOURCE_BUSY, start, end, true, arg, func);
}

int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void *arg,
                          int (*func)(unsigned long, unsigned long, void *)) {
  u64 start = (u64)start_pfn << PAGE_SHIFT, end = ((u64)(start_pfn + nr_pages) << PAGE_SHIFT) - 1;
  const unsigned long flags = IORESOURCE_SYSTEM_RAM_TYPE | IORESOURCE_BUSY;
  struct resource res;
  int ret = -1;
  while (start < end && !find_next_iomem_res(start, end, flags, 0, true, &res)) {
    // Only whole pages inside a piece are passed. With 4 KiB pages, piece [0x1800-0x4fff] gives
    // pfn 2 and 3 pages; a piece within one page gives nothing.
    unsigned long pfn = (unsigned long)(((u64)res.start + PAGE_SIZE - 1) >> PAGE_SHIFT);
    unsigned long end_pfn = (unsigned long)(((u64)res.end + 1) >> PAGE_SHIFT);
    if (end_pfn > pfn) ret = func(pfn, end_pfn - pfn, arg);
    if (ret) break;
    start = (u64)res.end + 1;
  }
  return ret;
}

int iomem_map_sanity_check(resource_size_t addr, unsigned long size) {
  u64 end = (u64)addr + size - 1;
  read_guard g(&resource_lock);
  for (struct resource *p = iomem_resource.child; p; p = next_resource(p, false)) {
    if (p->start > end || p->end < addr) continue;
    // A node spanning every page the request touches is accepted, and so is a busy node. Any other
    // overlapping node prints the warning and returns -1.
    if ((p->start >> PAGE_SHIFT) <= (addr >> PAGE_SHIFT) && (p->end >> PAGE_SHIFT) >= (end >> PAGE_SHIFT)) continue;
    if (p->flags & IORESOURCE_BUSY) continue;
    printk(KERN_WARNING "resource sanity check: requesting [mem %#010llx-%#010llx], which spans more than %s %pR\n",
           (unsigned long long)addr, end, p->name, p);
    return -1;
  }
  return 0;
}

int strict_iomem_checks;

int iomem_is_exclusive(u64 addr) {
  // Off unless iomem=strict turns it on.
  if (!strict_iomem_checks) return 0;
  // The whole page holding addr is checked. A busy exclusive node overlapping it, at any depth,
  // makes the page exclusive.
  addr &= PAGE_MASK;
  u64 last = addr + PAGE_SIZE - 1;
  read_guard g(&resource_lock);
  for (struct resource *p = iomem_resource.child; p; p = next_resource(p, false)) {
    // Pre-order visits nodes by ascending start, so once one starts past the page no later node
    // can overlap it.
    if (p->start > last) break;
    if (p->end < addr) continue;
    if ((p->flags & IORESOURCE_BUSY) && (p->flags & IORESOURCE_EXCLUSIVE)) return 1;
  }
  return 0;
}

// ---- Boot-time reservations ----

static void __reserve_region_with_split(struct resource *root, resource_size_t start, resource_size_t end,
                                        const char *name) VX_REQUIRES(resource_lock) {
  // The caller holds resource_lock for writing, so this allocation must not sleep.
  struct resource *res = alloc_resource(GFP_ATOMIC), *next_res = nullptr;
  if (!res) return;
  *res = {start, end, name, IORESOURCE_BUSY, 0, nullptr, nullptr, nullptr};
  // Claims [start, end] at root's level, piece by piece, around what is already there. A conflict
  // covering the piece drops it, and one starting at or before the piece trims the piece's start.
  // One starting inside the piece keeps the part before it as res and, when the conflict ends
  // before the piece does, queues the part after it in next_res. Example: [0x0-0xfff] around an
  // existing [0x400-0x7ff] yields [0x0-0x3ff] and [0x800-0xfff].
  for (;;) {
    struct resource *conflict = __request_resource(root, res);
    if (!conflict) {
      if (!next_res) break;
      res = next_res;
      next_res = nullptr;
      continue;
    }
    if (conflict->start <= res->start && conflict->end >= res->end) {
      free_resource(res);
      WARN_ON(next_res);
      break;
    }
    if (conflict->start > res->start) {
      resource_size_t piece_end = res->end;
      res->end = conflict->start - 1;
      if (conflict->end < piece_end) {
        next_res = alloc_resource(GFP_ATOMIC);
        if (!next_res) {
          free_resource(res);
          break;
        }
        *next_res = {conflict->end + 1, piece_end, name, IORESOURCE_BUSY, 0, nullptr, nullptr, nullptr};
      }
    } else {
      res->start = conflict->end + 1;
    }
  }
}

void reserve_region_with_split(struct resource *root, resource_size_t start, resource_size_t end, const char *name) {
  write_guard g(&resource_lock);
  // A range partly outside root is clipped to root, with a message and a stack dump. A range
  // wholly outside root is refused.
  if (root->start > start || root->end < end) {
    printk(KERN_ERR "resource: requested range [0x%llx-0x%llx] not in root %pr\n", (unsigned long long)start,
           (unsigned long long)end, root);
    if (start > root->end || end < root->start) {
      dump_stack();
      return;
    }
    if (end > root->end) end = root->end;
    if (start < root->start) start = root->start;
    printk(KERN_ERR "resource: fixing request to [0x%llx-0x%llx]\n", (unsigned long long)start,
           (unsigned long long)end);
    dump_stack();
  }
  __reserve_region_with_split(root, start, end, name);
}

// ---- Callers' lists ----

struct resource_entry *resource_list_create_entry(struct resource *res, size_t extra_size) {
  // extra_size zeroed bytes follow the entry for the caller's use. Without res, the entry points
  // at its own embedded resource.
  auto *entry = static_cast<struct resource_entry *>(kzalloc(sizeof(struct resource_entry) + extra_size, GFP_KERNEL));
  if (!entry) return nullptr;
  INIT_LIST_HEAD(&entry->node);
  entry->res = res ? res : &entry->__res;
  return entry;
}

void resource_list_free(struct list_head *head) {
  struct resource_entry *entry, *tmp;
  // The _safe walk keeps the next entry, since each entry is freed during iteration.
  list_for_each_entry_safe(entry, tmp, head, node) {
    list_del(&entry->node);
    kfree(entry);
  }
}
