// Names of the /proc tree: which names a creator may use, and the order of a directory's
// children (length first, then bytes), kept in a red-black tree per directory.
#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/string.h>

#include "internal.h"

// Accepts only "0" alone or digits without a leading zero. An empty name, "007" or "4x" is
// refused, and "42" is accepted.
bool proc_name_is_number(const char *name, unsigned int len) {
  if (len == 0) return false;
  if (name[0] == '0') return len == 1;
  unsigned int value = 0;
  for (unsigned int i = 0; i < len; i++) {
    // The unsigned subtraction turns any byte below '0' into a huge value, so the single test c >
    // 9 refuses every non-digit.
    unsigned int c = (unsigned char)name[i] - '0';
    if (c > 9) return false;
    // Past this no further digit keeps the value a 32-bit number: not a process.
    if (value >= 429496728u) return false;
    value = value * 10 + c;
  }
  return true;
}

// Orders by length first, then by bytes, so "zz" sorts before "aaa"; 0 means an exact match. Both
// find and insert must use this order, or lookups miss entries that are in the tree.
int proc_match_order(const char *name, unsigned int len, const struct proc_dir_entry *de) {
  if (len < de->namelen) return -1;
  if (len > de->namelen) return 1;
  return memcmp(name, de->name, len);
}

struct proc_dir_entry *pde_subdir_find(struct proc_dir_entry *dir, const char *name, unsigned int len) {
  struct rb_node *node = dir->subdir.rb_node;
  while (node) {
    struct proc_dir_entry *de = rb_entry(node, struct proc_dir_entry, subdir_node);
    int result = proc_match_order(name, len, de);
    if (result < 0)
      node = node->left;
    else if (result > 0)
      node = node->right;
    else
      return de;
  }
  return nullptr;
}

// A duplicate name returns false and leaves the tree untouched, so the caller keeps de and must
// dispose of it.
bool pde_subdir_insert(struct proc_dir_entry *dir, struct proc_dir_entry *de) {
  struct rb_node **link = &dir->subdir.rb_node, *parent = nullptr;
  while (*link) {
    struct proc_dir_entry *cur = rb_entry(*link, struct proc_dir_entry, subdir_node);
    int result = proc_match_order(de->name, de->namelen, cur);
    parent = *link;
    if (result < 0)
      link = &(*link)->left;
    else if (result > 0)
      link = &(*link)->right;
    else
      return false;
  }
  rb_link_node(&de->subdir_node, parent, link);
  rb_insert_color(&de->subdir_node, &dir->subdir);
  return true;
}

struct proc_dir_entry *pde_subdir_first(struct proc_dir_entry *dir) {
  // rb_entry_safe turns the null of an empty tree, or of the last node's successor, into a null
  // entry.
  return rb_entry_safe(rb_first(&dir->subdir), struct proc_dir_entry, subdir_node);
}

struct proc_dir_entry *pde_subdir_next(struct proc_dir_entry *de) {
  return rb_entry_safe(rb_next(&de->subdir_node), struct proc_dir_entry, subdir_node);
}

// Walks each component before the last slash, starting at *ret or at the root when *ret is null.
// The text after the last slash is not looked up; "net/foo" yields the net entry with residual
// "foo".
int xlate_proc_name(const char *name, struct proc_dir_entry **ret, const char **residual) {
  const char *cp = name;
  struct proc_dir_entry *de = *ret ? *ret : &proc_root;
  // Each component's length is the distance to the next slash, so an empty component such as in
  // "a//b" looks up a zero-length name.
  for (const char *next; (next = strchr(cp, '/')) != nullptr; cp = next + 1) {
    de = pde_subdir_find(de, cp, (unsigned int)(next - cp));
    if (!de) {
      WARN(1, "name '%s'\n", name);
      return -ENOENT;
    }
  }
  *residual = cp;
  *ret = de;
  return 0;
}

int proc_check_new_name(struct proc_dir_entry *dir, const char *fn, unsigned int len) {
  // WARN returns its condition, so a length of 0 or more than PROC_NAME_MAX is refused with
  // -EINVAL.
  if (WARN(len < 1 || len > PROC_NAME_MAX, "name len %u\n", len)) return -EINVAL;
  // The root's numeric names belong to the process directories.
  if (dir->parent == dir && proc_name_is_number(fn, len)) {
    WARN(1, "create '/proc/%s' by hand\n", fn);
    return -EINVAL;
  }
  // A permanently empty directory refuses every new name.
  if (is_empty_pde(dir)) {
    WARN(1, "attempt to add to permanently empty directory");
    return -EINVAL;
  }
  return 0;
}
