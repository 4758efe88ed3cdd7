// Managed device resources: records of what a driver acquired for a device, released newest
// first when the driver detaches, its probe fails or the device goes; groups bracket some of them
// so that they can be released or dissolved together.
//
// A record is a header followed by the caller's payload; the payload is the handle. A group is one
// allocation holding two headers, an open and a close marker, told from resources by their empty
// release functions.
#include <vorex/bug.h>
#include <vorex/device.h>
#include <vorex/errno.h>
#include <vorex/slab.h>
#include <vorex/spinlock.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>

namespace {

struct devres_node {
  struct list_head entry;
  dr_release_t release;
};

struct devres {
  struct devres_node node;
  // The payload follows the header directly; 8-byte alignment suits any payload a driver keeps.
  alignas(8) unsigned long long data[];
};
static_assert(__builtin_offsetof(struct devres, data) % 8 == 0, "devres payloads are 8-byte aligned");

struct devres_group {
  struct devres_node node[2];  // open marker, close marker
  void *id;
  int color;  // only meaningful while releasing
};

void group_open_release(struct device *, void *) {}
void group_close_release(struct device *, void *) {}

struct devres_group *node_to_group(struct devres_node *node) {
  if (node->release == &group_open_release) return container_of(node, struct devres_group, node[0]);
  if (node->release == &group_close_release) return container_of(node, struct devres_group, node[1]);
  return nullptr;
}

struct devres *devres_of(void *res) { return container_of(static_cast<unsigned long long *>(res), struct devres, data[0]); }

// The allocation size of a record with `size` bytes of payload, or 0 when it does not fit in a
// size_t (a huge size must not wrap into a small record).
size_t devres_total(size_t size) {
  if (size > ~(size_t)0 - sizeof(struct devres)) return 0;
  return sizeof(struct devres) + size;
}

struct devres *alloc_dr(dr_release_t release, size_t size, gfp_t gfp) {
  size_t total = devres_total(size);
  if (!total) return nullptr;
  auto *dr = static_cast<struct devres *>(kmalloc(total, gfp));
  if (!dr) return nullptr;
  memset(&dr->node, 0, sizeof(dr->node));
  INIT_LIST_HEAD(&dr->node.entry);
  dr->node.release = release;
  return dr;
}

void add_dr(struct device *dev, struct devres_node *node) VX_REQUIRES(dev->devres_lock) {
  BUG_ON(!list_empty(&node->entry));
  list_add_tail(&node->entry, &dev->devres_head);
}

// The newest record with this release function that `match` accepts (any, without `match`).
struct devres *find_dr(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
    VX_REQUIRES(dev->devres_lock) {
  for (struct list_head *p = dev->devres_head.prev; p != &dev->devres_head; p = p->prev) {
    auto *dr = container_of(p, struct devres, node.entry);
    if (dr->node.release != release) continue;
    if (match && !match(dev, dr->data, match_data)) continue;
    return dr;
  }
  return nullptr;
}

// Moves the resources in [first, end) to `todo`, and with them the markers of every group that
// lies wholly inside the range (an open group counts as reaching the end). Returns the number of
// resources moved.
int remove_nodes(struct device *dev, struct list_head *first, struct list_head *end, struct list_head *todo)
    VX_REQUIRES(dev->devres_lock) {
  int cnt = 0, nr_groups = 0;
  for (struct list_head *cur = first, *next; cur != end; cur = next) {
    next = cur->next;
    struct devres_node *node = container_of(cur, struct devres_node, entry);
    struct devres_group *grp = node_to_group(node);
    if (grp) {
      grp->color = 0;
      nr_groups++;
    } else {
      if (first == cur) first = next;
      list_move_tail(cur, todo);
      cnt++;
    }
  }
  if (!nr_groups) return cnt;
  // Only markers are left in the range: a group seen twice (both markers, or an open marker of a
  // group still open) lies wholly inside it.
  for (struct list_head *cur = first, *next; cur != end; cur = next) {
    next = cur->next;
    struct devres_group *grp = node_to_group(container_of(cur, struct devres_node, entry));
    BUG_ON(!grp || list_empty(&grp->node[0].entry));
    grp->color++;
    if (list_empty(&grp->node[1].entry)) grp->color++;
    BUG_ON(grp->color <= 0 || grp->color > 2);
    if (grp->color == 2) {
      list_move_tail(&grp->node[0].entry, todo);
      list_del_init(&grp->node[1].entry);
    }
  }
  return cnt;
}

// Releases what remove_nodes gathered, newest first; the lock is already dropped, so a release
// function may sleep or use managed calls on the same device.
void release_nodes(struct device *dev, struct list_head *todo) {
  while (!list_empty(todo)) {
    auto *dr = container_of(todo->prev, struct devres, node.entry);
    list_del(&dr->node.entry);
    dr->node.release(dev, dr->data);
    kfree(dr);
  }
}

struct devres_group *find_group(struct device *dev, void *id) VX_REQUIRES(dev->devres_lock) {
  for (struct list_head *p = dev->devres_head.prev; p != &dev->devres_head; p = p->prev) {
    struct devres_node *node = container_of(p, struct devres_node, entry);
    if (node->release != &group_open_release) continue;
    struct devres_group *grp = container_of(node, struct devres_group, node[0]);
    if (id ? grp->id == id : list_empty(&grp->node[1].entry)) return grp;
  }
  return nullptr;
}

}  // namespace

void *devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int) {
  struct devres *dr = alloc_dr(release, size, gfp | __GFP_ZERO);
  return dr ? dr->data : nullptr;
}

void devres_free(void *res) {
  if (!res) return;
  struct devres *dr = devres_of(res);
  BUG_ON(!list_empty(&dr->node.entry));
  kfree(dr);
}

void devres_add(struct device *dev, void *res) {
  spin_guard_irqsave g(&dev->devres_lock);
  add_dr(dev, &devres_of(res)->node);
}

void *devres_find(struct device *dev, dr_release_t release, dr_match_t match, void *match_data) {
  spin_guard_irqsave g(&dev->devres_lock);
  struct devres *dr = find_dr(dev, release, match, match_data);
  return dr ? dr->data : nullptr;
}

void *devres_get(struct device *dev, void *new_res, dr_match_t match, void *match_data) {
  struct devres *new_dr = devres_of(new_res);
  struct devres *dr;
  {
    spin_guard_irqsave g(&dev->devres_lock);
    dr = find_dr(dev, new_dr->node.release, match, match_data);
    if (!dr) {
      add_dr(dev, &new_dr->node);
      dr = new_dr;
      new_dr = nullptr;
    }
  }
  if (new_dr) devres_free(new_dr->data);
  return dr->data;
}

void *devres_remove(struct device *dev, dr_release_t release, dr_match_t match, void *match_data) {
  spin_guard_irqsave g(&dev->devres_lock);
  struct devres *dr = find_dr(dev, release, match, match_data);
  if (!dr) return nullptr;
  list_del_init(&dr->node.entry);
  return dr->data;
}

int devres_destroy(struct device *dev, dr_release_t release, dr_match_t match, void *match_data) {
  void *res = devres_remove(dev, release, match, match_data);
  if (!res) return -ENOENT;
  devres_free(res);
  return 0;
}

int devres_release(struct device *dev, dr_release_t release, dr_match_t match, void *match_data) {
  void *res = devres_remove(dev, release, match, match_data);
  if (!res) return -ENOENT;
  release(dev, res);
  devres_free(res);
  return 0;
}

void devres_for_each_res(struct device *dev, dr_release_t release, dr_match_t match, void *match_data,
                         void (*fn)(struct device *, void *, void *), void *data) {
  if (!fn) return;
  spin_guard_irqsave g(&dev->devres_lock);
  for (struct list_head *p = dev->devres_head.prev; p != &dev->devres_head; p = p->prev) {
    auto *dr = container_of(p, struct devres, node.entry);
    if (dr->node.release != release) continue;
    if (match && !match(dev, dr->data, match_data)) continue;
    fn(dev, dr->data, data);
  }
}

int devres_release_all(struct device *dev) {
  // A device whose list was never set up has nothing to release (and no list to walk).
  if (WARN_ON(!dev->devres_head.next)) return -ENODEV;
  LIST_HEAD(todo);
  int cnt;
  {
    spin_guard_irqsave g(&dev->devres_lock);
    cnt = remove_nodes(dev, dev->devres_head.next, &dev->devres_head, &todo);
  }
  release_nodes(dev, &todo);
  return cnt;
}

void *devres_open_group(struct device *dev, void *id, gfp_t gfp) {
  auto *grp = static_cast<struct devres_group *>(kmalloc(sizeof(struct devres_group), gfp));
  if (!grp) return nullptr;
  grp->node[0].release = &group_open_release;
  grp->node[1].release = &group_close_release;
  INIT_LIST_HEAD(&grp->node[0].entry);
  INIT_LIST_HEAD(&grp->node[1].entry);
  grp->id = id ? id : grp;
  spin_guard_irqsave g(&dev->devres_lock);
  add_dr(dev, &grp->node[0]);
  return grp->id;
}

void devres_close_group(struct device *dev, void *id) {
  spin_guard_irqsave g(&dev->devres_lock);
  struct devres_group *grp = find_group(dev, id);
  if (grp)
    add_dr(dev, &grp->node[1]);
  else
    WARN_ON(1);
}

void devres_remove_group(struct device *dev, void *id) {
  struct devres_group *grp;
  {
    spin_guard_irqsave g(&dev->devres_lock);
    grp = find_group(dev, id);
    if (grp) {
      list_del_init(&grp->node[0].entry);
      list_del_init(&grp->node[1].entry);
    }
  }
  if (grp)
    kfree(grp);
  else
    WARN_ON(1);
}

int devres_release_group(struct device *dev, void *id) {
  LIST_HEAD(todo);
  int cnt = 0;
  struct devres_group *grp;
  {
    spin_guard_irqsave g(&dev->devres_lock);
    grp = find_group(dev, id);
    if (grp) {
      struct list_head *first = &grp->node[0].entry;
      struct list_head *end = &dev->devres_head;
      if (!list_empty(&grp->node[1].entry)) end = grp->node[1].entry.next;
      cnt = remove_nodes(dev, first, end, &todo);
    }
  }
  if (!grp) {
    WARN_ON(1);
    return 0;
  }
  release_nodes(dev, &todo);
  return cnt;
}

// ---- Managed memory and actions ----

static void devm_kmalloc_release(struct device *, void *) {}
static int devm_kmalloc_match(struct device *, void *res, void *data) { return res == data; }

void *devm_kmalloc(struct device *dev, size_t size, gfp_t gfp) {
  struct devres *dr = alloc_dr(devm_kmalloc_release, size, gfp);
  if (!dr) return nullptr;
  devres_add(dev, dr->data);
  return dr->data;
}

void devm_kfree(struct device *dev, void *p) {
  int rc = devres_destroy(dev, devm_kmalloc_release, devm_kmalloc_match, p);
  WARN_ON(rc);
}

char *devm_kstrdup(struct device *dev, const char *s, gfp_t gfp) {
  if (!s) return nullptr;
  size_t size = strlen(s) + 1;
  auto *buf = static_cast<char *>(devm_kmalloc(dev, size, gfp));
  if (buf) memcpy(buf, s, size);
  return buf;
}

char *devm_kvasprintf(struct device *dev, gfp_t gfp, const char *fmt, va_list ap) {
  va_list aq;
  va_copy(aq, ap);
  int len = vsnprintf(nullptr, 0, fmt, aq);
  va_end(aq);
  auto *p = static_cast<char *>(devm_kmalloc(dev, (size_t)len + 1, gfp));
  if (!p) return nullptr;
  vsnprintf(p, (size_t)len + 1, fmt, ap);
  return p;
}

char *devm_kasprintf(struct device *dev, gfp_t gfp, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char *p = devm_kvasprintf(dev, gfp, fmt, ap);
  va_end(ap);
  return p;
}

void *devm_kmemdup(struct device *dev, const void *src, size_t len, gfp_t gfp) {
  void *p = devm_kmalloc(dev, len, gfp);
  if (p) memcpy(p, src, len);
  return p;
}

namespace {
struct action_devres {
  void *data;
  void (*action)(void *);
};
}  // namespace

static void devm_action_release(struct device *, void *res) {
  auto *dr = static_cast<struct action_devres *>(res);
  dr->action(dr->data);
}
static int devm_action_match(struct device *, void *res, void *p) {
  auto *dr = static_cast<struct action_devres *>(res);
  auto *want = static_cast<struct action_devres *>(p);
  return dr->action == want->action && dr->data == want->data;
}

int devm_add_action(struct device *dev, void (*action)(void *), void *data) {
  auto *dr = static_cast<struct action_devres *>(devres_alloc(devm_action_release, sizeof(struct action_devres), GFP_KERNEL));
  if (!dr) return -ENOMEM;
  dr->data = data;
  dr->action = action;
  devres_add(dev, dr);
  return 0;
}

void devm_remove_action(struct device *dev, void (*action)(void *), void *data) {
  struct action_devres want = {data, action};
  WARN_ON(devres_destroy(dev, devm_action_release, devm_action_match, &want));
}
