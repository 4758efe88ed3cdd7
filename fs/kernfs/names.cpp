// Names of kernfs nodes: the hash that orders siblings and serves as the directory position, and
// the texts built from parent links (names, absolute and relative paths, link targets). Parent
// links and names change only under kernfs_rename_lock, so every reader outside kernfs_mutex
// takes it.
#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/kernfs.h>
#include <vorex/string.h>

#include "kernfs-internal.h"

DEFINE_SPINLOCK(kernfs_rename_lock);

struct kernfs_root *kernfs_root(struct kernfs_node *kn) {
  // Directories know their hierarchy; anything else asks its parent (a node refused under a
  // file has that file as parent until it is dropped).
  while (kernfs_type(kn) != KERNFS_DIR) kn = kn->parent;
  return kn->dir.root;
}

unsigned int kernfs_name_hash(const char *name, const void *ns) {
  unsigned int hash = (unsigned int)(uintptr_t)ns;
  for (const char *p = name; *p; p++) {
    // Bytes are taken signed: 0x80..0xff widen to 0xffffff80..0xffffffff.
    unsigned int c = (unsigned int)(int)(signed char)*p;
    hash = (hash + (c << 4) + (c >> 4)) * 11;
  }
  hash = (hash * KERNFS_HASH_MULT) & 0x7fffffffu;
  // 0, 1 and the end position belong to ".", ".." and the end of a listing.
  if (hash < 2) hash += 2;
  if (hash >= KERNFS_POS_END) hash = KERNFS_POS_END - 1;
  return hash;
}

int kernfs_name_compare(unsigned int hash, const char *name, const void *ns, const struct kernfs_node *kn) {
  if (hash != kn->hash) return hash < kn->hash ? -1 : 1;
  if (ns != kn->ns) return (uintptr_t)ns < (uintptr_t)kn->ns ? -1 : 1;
  return strcmp(name, kn->name);  // unsigned bytes
}

int kernfs_name_locked(struct kernfs_node *kn, char *buf, size_t buflen) {
  if (!kn) return (int)strlcpy(buf, "(null)", buflen);
  return (int)strlcpy(buf, kn->parent ? kn->name : "/", buflen);
}

static int kernfs_depth(struct kernfs_node *from, struct kernfs_node *to) {
  int depth = 0;
  while (to->parent && to != from) {
    depth++;
    to = to->parent;
  }
  return depth;
}

static struct kernfs_node *kernfs_common_ancestor(struct kernfs_node *a, struct kernfs_node *b) {
  if (a == b) return a;
  struct kernfs_root *ra = kernfs_root(a), *rb = kernfs_root(b);
  if (ra != rb) return nullptr;
  int da = kernfs_depth(ra->kn, a), db = kernfs_depth(rb->kn, b);
  while (da > db) {
    a = a->parent;
    da--;
  }
  while (db > da) {
    b = b->parent;
    db--;
  }
  while (b != a) {
    b = b->parent;
    a = a->parent;
  }
  return a;
}

int kernfs_path_from_node_locked(struct kernfs_node *kn_to, struct kernfs_node *kn_from, char *buf,
                                 size_t buflen) {
  if (!kn_from) kn_from = kernfs_root(kn_to)->kn;
  if (kn_from == kn_to) return (int)strlcpy(buf, "/", buflen);

  struct kernfs_node *common = kernfs_common_ancestor(kn_from, kn_to);
  if (WARN_ON(!common)) return -1;

  int depth_from = kernfs_depth(common, kn_from);
  if (buflen) buf[0] = '\0';
  size_t len = 0;
  for (int i = 0; i < depth_from; i++)
    len += strlcpy(buf + (len < buflen ? len : buflen), "/..", len < buflen ? buflen - len : 0);

  // The names from `common` down to `kn_to`, written backwards from the end.
  size_t names = 0;
  for (struct kernfs_node *kn = kn_to; kn != common; kn = kn->parent) names += strlen(kn->name) + 1;
  size_t total = len + names;
  if (total >= buflen) return (int)total;
  buf[total] = '\0';
  char *p = buf + total;
  for (struct kernfs_node *kn = kn_to; kn != common; kn = kn->parent) {
    size_t n = strlen(kn->name);
    p -= n;
    memcpy(p, kn->name, n);
    *--p = '/';
  }
  return (int)total;
}

int kernfs_name(struct kernfs_node *kn, char *buf, size_t buflen) {
  spin_guard_irqsave g(&kernfs_rename_lock);
  return kernfs_name_locked(kn, buf, buflen);
}

int kernfs_path_from_node(struct kernfs_node *to, struct kernfs_node *from, char *buf, size_t buflen) {
  spin_guard_irqsave g(&kernfs_rename_lock);
  return kernfs_path_from_node_locked(to, from, buf, buflen);
}

char *kernfs_path(struct kernfs_node *kn, char *buf, size_t buflen) {
  int ret = kernfs_path_from_node(kn, nullptr, buf, buflen);
  if (ret < 0 || (size_t)ret >= buflen) return nullptr;
  return buf;
}

size_t kernfs_path_len(struct kernfs_node *kn) {
  size_t len = 0;
  spin_guard_irqsave g(&kernfs_rename_lock);
  for (; kn->parent; kn = kn->parent) len += strlen(kn->name) + 1;
  return len;
}

int kernfs_get_target_path(struct kernfs_node *parent, struct kernfs_node *target, char *path) {
  // The hierarchy's root has no name to write.
  if (!target->parent) return -EINVAL;
  char *s = path;
  // Climb from the link's directory until it is an ancestor of the target's directory.
  struct kernfs_node *base = parent;
  while (base->parent) {
    struct kernfs_node *kn = target->parent;
    while (kn->parent && base != kn) kn = kn->parent;
    if (base == kn) break;
    if ((size_t)(s - path) + 3 >= KERNFS_PAGE) return -ENAMETOOLONG;
    memcpy(s, "../", 3);
    s += 3;
    base = base->parent;
  }

  size_t len = 0;
  for (struct kernfs_node *kn = target; kn->parent && kn != base; kn = kn->parent) len += strlen(kn->name) + 1;
  if (len < 2) return -EINVAL;
  len--;
  if ((size_t)(s - path) + len >= KERNFS_PAGE) return -ENAMETOOLONG;

  for (struct kernfs_node *kn = target; kn->parent && kn != base; kn = kn->parent) {
    size_t n = strlen(kn->name);
    len -= n;
    memcpy(s + len, kn->name, n);
    if (len) s[--len] = '/';
  }
  return 0;
}
