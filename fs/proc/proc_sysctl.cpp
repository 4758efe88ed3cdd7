// /proc/sys: the registered sysctl tables kept as a tree of directories, and the files and
// directories of the proc file system made from it.
//
// Every header carries three counters under sysctl_lock: nreg (registrations, subdirectories and
// links holding it in the tree), used (callers inside its operations) and count (references to its
// memory: one for the registration, one per inode). When nreg drops to 0 the header is marked
// unregistering (waiting for its users to leave), taken out of its directory, and freed after a
// grace period once count drops to 0. sysctl_lock is a spin lock: allocation, inode creation,
// handlers and waits run with it dropped, and everything found before is looked up again after.
#include <vorex/completion.h>
#include <vorex/cred.h>
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/libfs.h>
#include <vorex/namei.h>
#include <vorex/nsproxy.h>
#include <vorex/pointer_format.h>
#include <vorex/poll.h>
#include <vorex/printk.h>
#include <vorex/proc_fs.h>
#include <vorex/sched.h>
#include <vorex/slab.h>
#include <vorex/spinlock.h>
#include <vorex/stat.h>
#include <vorex/string.h>
#include <vorex/sysctl.h>
#include <vorex/timekeeping.h>

#include "internal.h"

// poll's answers: nothing new (readable and writable), a change since open, a table on its way out.
#define SYSCTL_POLL_DEFAULT (POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM)
#define SYSCTL_POLL_CHANGED (POLLIN | POLLRDNORM | POLLERR | POLLPRI)
#define SYSCTL_POLL_GONE (POLLERR | POLLHUP)
// Pins the values of the three poll masks at build time.
static_assert(SYSCTL_POLL_DEFAULT == 0x45 && SYSCTL_POLL_CHANGED == 0x4B && SYSCTL_POLL_GONE == 0x18);

namespace {

// Guards the directory trees and the empty-directory marks as well as the header counters.
DEFINE_SPINLOCK(sysctl_lock);

// The top directory's table holds an empty name with a directory mode, then an all-null entry.
// That null procname ends every entry loop in this file.
struct ctl_table root_table[] = {
    {.procname = "", .mode = S_IFDIR | 0555},
    {},
};

// The marker of a header whose unregistration is complete (no completion to signal); made at
// run time, as a global would need a constructor.
inline struct completion *unregistered_marker() { return ERR_PTR(-EINVAL); }

}  // namespace

// This one-entry array marks empty directories. Registering exactly this table makes a directory
// permanently empty, and a directory whose first entry's child points here carries that mark.
struct ctl_table sysctl_mount_point[] = {{}};

// The default set's top directory, with root_table and no parent, is built at compile time and
// needs no setup call. Its null lookup and permissions make callers use the default set and the
// plain table modes.
constinit struct ctl_table_root sysctl_table_root = {
    .default_set = {.is_seen = nullptr,
                    .dir = {.header = {{{root_table, 0, 1, 1}},
                                       nullptr,
                                       root_table,
                                       &sysctl_table_root,
                                       &sysctl_table_root.default_set,
                                       nullptr,
                                       nullptr},
                            .root = RB_ROOT}},
    .lookup = nullptr,
    .permissions = nullptr,
};

extern const struct inode_operations proc_sys_dir_operations;
extern const struct inode_operations proc_sys_inode_operations;
extern const struct file_operations proc_sys_dir_file_operations;
extern const struct file_operations proc_sys_file_operations;
extern const struct dentry_operations proc_sys_dentry_operations;

namespace {

// The mark lives in the child field of the directory's own first table entry.
bool is_empty_dir(struct ctl_table_header *head) { return head->ctl_table[0].child == sysctl_mount_point; }
void set_empty_dir(struct ctl_dir *dir) { dir->header.ctl_table[0].child = sysctl_mount_point; }
void clear_empty_dir(struct ctl_dir *dir) { dir->header.ctl_table[0].child = nullptr; }

// Plain lexicographic order: bytes over the shorter length, then the shorter first.
int namecmp(const char *name1, size_t len1, const char *name2, size_t len2) {
  int cmp = memcmp(name1, name2, len1 < len2 ? len1 : len2);
  // On a tie over the shared bytes the shorter name comes first: "ab" against "abc" gives -1, and
  // "abc" against "b" is already decided by memcmp.
  if (cmp == 0) cmp = len1 < len2 ? -1 : len1 > len2 ? 1 : 0;
  return cmp;
}

// A header's node array runs parallel to its table, so node i belongs to ctl_table[i]; the node's
// index gives its entry.
struct ctl_table *node_entry(struct ctl_node *node) {
  struct ctl_table_header *head = node->header;
  return &head->ctl_table[node - head->node];
}

// The entry named name[0..namelen) in dir, with its header in *phead; null when none.
struct ctl_table *find_entry(struct ctl_table_header **phead, struct ctl_dir *dir, const char *name, size_t namelen)
    VX_REQUIRES(sysctl_lock) {
  // One directory's tree holds entries of many headers, and ctl_node->header names the header that
  // owns each one.
  struct rb_node *node = dir->root.rb_node;
  while (node) {
    auto *ctl_node = container_of(node, struct ctl_node, node);
    struct ctl_table *entry = node_entry(ctl_node);
    int cmp = namecmp(name, namelen, entry->procname, strlen(entry->procname));
    if (cmp < 0) {
      node = node->left;
    } else if (cmp > 0) {
      node = node->right;
    } else {
      *phead = ctl_node->header;
      return entry;
    }
  }
  return nullptr;
}

// The directory's path from the top, each component followed by "/", for the error messages.
void sysctl_print_dir(struct ctl_dir *dir) {
  // Recursion ends at the top directory, whose name is empty, so net/ipv4 prints as "/net/ipv4/".
  if (dir->header.parent) sysctl_print_dir(dir->header.parent);
  pr_cont("%s/", dir->header.ctl_table[0].procname);
}

// Links the entry's own node, at the same index as in ctl_table, into the parent directory's tree.
// head->parent must already be set.
int insert_entry(struct ctl_table_header *head, struct ctl_table *entry) VX_REQUIRES(sysctl_lock) {
  struct rb_node *node = &head->node[entry - head->ctl_table].node;
  struct rb_node **p = &head->parent->root.rb_node;
  struct rb_node *parent = nullptr;
  const char *name = entry->procname;
  size_t namelen = strlen(name);
  while (*p) {
    parent = *p;
    struct ctl_table *parent_entry = node_entry(container_of(parent, struct ctl_node, node));
    int cmp = namecmp(name, namelen, parent_entry->procname, strlen(parent_entry->procname));
    if (cmp < 0) {
      p = &(*p)->left;
    } else if (cmp > 0) {
      p = &(*p)->right;
    } else {
      // A name already present in the directory, from any header, gives -EEXIST and leaves the
      // tree unchanged.
      pr_err("sysctl duplicate entry: ");
      sysctl_print_dir(head->parent);
      pr_cont("/%s\n", entry->procname);
      return -EEXIST;
    }
  }
  rb_link_node(node, parent, p);
  rb_insert_color(node, &head->parent->root);
  return 0;
}

void erase_entry(struct ctl_table_header *head, struct ctl_table *entry) VX_REQUIRES(sysctl_lock) {
  struct rb_node *node = &head->node[entry - head->ctl_table].node;
  rb_erase(node, &head->parent->root);
}

// Takes the first n entries of the header out of its directory (all of them when n < 0).
void erase_header(struct ctl_table_header *head, long n = -1) VX_REQUIRES(sysctl_lock) {
  // n counts down and stops the loop at 0. A negative n never reaches 0, so the table's terminator
  // ends the walk instead.
  for (struct ctl_table *entry = head->ctl_table; entry->procname && n; entry++, n--) erase_entry(head, entry);
}

void init_header(struct ctl_table_header *head, struct ctl_table_root *root, struct ctl_table_set *set,
                 struct ctl_node *node, struct ctl_table *table) {
  head->ctl_table = table;
  head->ctl_table_arg = table;
  head->used = 0;
  // count 1 is the reference held by the registration, and nreg 1 is the registration itself.
  head->count = 1;
  head->nreg = 1;
  head->unregistering = nullptr;
  head->root = root;
  head->set = set;
  head->parent = nullptr;
  head->node = node;
  // node is null for a set's top directory, which has no nodes. Otherwise each node learns its
  // header.
  if (node)
    for (struct ctl_table *entry = table; entry->procname; entry++, node++) node->header = head;
}

bool use_table(struct ctl_table_header *p) VX_REQUIRES(sysctl_lock) {
  // No new user is admitted once unregistering is non-null, whether it holds a completion or the
  // marker.
  if (p->unregistering) return false;
  p->used++;
  return true;
}

// The last user of a table on its way out lets the unregistering thread go on.
void unuse_table(struct ctl_table_header *p) VX_REQUIRES(sysctl_lock) {
  if (!--p->used && p->unregistering) complete(p->unregistering);
}

// Refuses new users and waits for the current ones, then takes the entries out of the tree.
void start_unregistering(struct ctl_table_header *p) VX_REQUIRES(sysctl_lock) {
  // A header with no users skips the wait.
  if (p->used) {
    struct completion wait;
    init_completion(&wait);
    p->unregistering = &wait;
    // The lock is dropped for the sleep. unuse_table completes the wait under the lock once used
    // drops to 0.
    spin_unlock(&sysctl_lock);
    wait_for_completion(&wait);
    spin_lock(&sysctl_lock);
  }
  // The completion above lives on this stack: from here on only the marker.
  p->unregistering = unregistered_marker();
  // A header that was never inserted has no parent and nothing to erase.
  if (p->parent) erase_header(p);
}

void put_links(struct ctl_table_header *header) VX_REQUIRES(sysctl_lock);

// Drops one registration of the header; the last takes it out and drops its directory's.
void drop_sysctl_table(struct ctl_table_header *header) VX_REQUIRES(sysctl_lock) {
  // parent is read first because the header may be freed below.
  struct ctl_dir *parent = header->parent;
  if (--header->nreg) return;
  // Links are dropped while header->parent still leads to the matching core directory.
  put_links(header);
  start_unregistering(header);
  // kfree_rcu frees only after a grace period, so readers that use READ_ONCE without the lock,
  // such as revalidate, can still reach the header. Every inode also holds a count on it.
  if (!--header->count) kfree_rcu(header, rcu);
  // Each inserted header holds one registration of its directory, so the last drop climbs upward
  // and an emptied directory takes itself out.
  if (parent) drop_sysctl_table(&parent->header);
}

struct ctl_dir *find_subdir(struct ctl_dir *dir, const char *name, size_t namelen) VX_REQUIRES(sysctl_lock) {
  struct ctl_table_header *head;
  struct ctl_table *entry = find_entry(&head, dir, name, namelen);
  if (!entry) return static_cast<struct ctl_dir *>(ERR_PTR(-ENOENT));
  // An entry of that name that is a file gives -ENOTDIR. A directory entry's header is the ctl_dir
  // that contains it.
  if (!S_ISDIR(entry->mode)) return static_cast<struct ctl_dir *>(ERR_PTR(-ENOTDIR));
  return container_of(head, struct ctl_dir, header);
}

// The directory of dir's path in another set: the set's top for a top directory.
struct ctl_dir *xlate_dir(struct ctl_table_set *set, struct ctl_dir *dir) VX_REQUIRES(sysctl_lock) {
  // Climbs to the top and then descends by the same names in the other set. Any missing component
  // gives -ENOENT.
  if (!dir->header.parent) return &set->dir;
  struct ctl_dir *parent = xlate_dir(set, dir->header.parent);
  if (IS_ERR(parent)) return parent;
  const char *procname = dir->header.ctl_table[0].procname;
  return find_subdir(parent, procname, strlen(procname));
}

// A link entry points at the same path in the set its root picks for the caller; on success the
// link's header is left for the target's.
int sysctl_follow_link(struct ctl_table_header **phead, struct ctl_table **pentry, struct nsproxy *namespaces) {
  struct ctl_table_header *head = *phead;
  struct ctl_table *entry = *pentry;
  int ret;
  spin_lock(&sysctl_lock);
  // A link entry's data holds the ctl_table_root it points into, set by new_links.
  auto *root = static_cast<struct ctl_table_root *>(entry->data);
  // The root's lookup hook picks the set for these namespaces; a root without one uses its default
  // set.
  struct ctl_table_set *set = root->lookup ? root->lookup(root, namespaces) : &root->default_set;
  struct ctl_dir *dir = xlate_dir(set, head->parent);
  if (IS_ERR(dir)) {
    ret = (int)PTR_ERR(dir);
  } else {
    const char *procname = entry->procname;
    struct ctl_table_header *h = nullptr;
    entry = find_entry(&h, dir, procname, strlen(procname));
    ret = -ENOENT;
    // The target header is used before the link's is released, so the caller always holds exactly
    // one used header. On failure *phead stays the link's header, still used.
    if (entry && use_table(h)) {
      unuse_table(head);
      *phead = h;
      *pentry = entry;
      ret = 0;
    }
  }
  spin_unlock(&sysctl_lock);
  return ret;
}

// The link table for a flat table registered outside the core set: one zeroed allocation holding
// the header, the nodes, the entries with their terminator and the names.
struct ctl_table_header *new_links(struct ctl_dir *dir, struct ctl_table *table, struct ctl_table_root *link_root) {
  // Counts entries and name bytes, terminators included. For example, "a" and "bc" give 2 entries
  // and 5 bytes.
  size_t nr_entries = 0, name_bytes = 0;
  for (struct ctl_table *entry = table; entry->procname; entry++) {
    nr_entries++;
    name_bytes += strlen(entry->procname) + 1;
  }
  // The allocation holds the header, then nr_entries nodes, then nr_entries + 1 table entries
  // whose last stays zero as the terminator, then the names. kzalloc zeroes every field not set
  // below.
  auto *links = static_cast<struct ctl_table_header *>(
      kzalloc(sizeof(struct ctl_table_header) + sizeof(struct ctl_node) * nr_entries +
                  sizeof(struct ctl_table) * (nr_entries + 1) + name_bytes,
              GFP_KERNEL));
  if (!links) return nullptr;
  auto *node = reinterpret_cast<struct ctl_node *>(links + 1);
  auto *link_table = reinterpret_cast<struct ctl_table *>(node + nr_entries);
  auto *link_name = reinterpret_cast<char *>(&link_table[nr_entries + 1]);
  struct ctl_table *link = link_table;
  for (struct ctl_table *entry = table; entry->procname; link++, entry++) {
    size_t len = strlen(entry->procname) + 1;
    memcpy(link_name, entry->procname, len);
    link->procname = link_name;
    link->mode = S_IFLNK | 0777;
    link->data = link_root;
    link_name += len;
  }
  init_header(links, dir->header.root, dir->header.set, node, link_table);
  // nreg holds one registration per link entry, matching the one drop per entry that put_links
  // makes on this header.
  links->nreg = (int)nr_entries;
  return links;
}

// Does dir hold, for every entry, a directory (for a directory) or a link into link_root of the
// same name? Then each of those gains a registration.
bool get_links(struct ctl_dir *dir, struct ctl_table *table, struct ctl_table_root *link_root)
    VX_REQUIRES(sysctl_lock) {
  struct ctl_table_header *head;
  // This first pass only checks, so a partial match takes no registrations.
  for (struct ctl_table *entry = table; entry->procname; entry++) {
    struct ctl_table *link = find_entry(&head, dir, entry->procname, strlen(entry->procname));
    if (!link) return false;
    // A directory of the same name counts as present for a directory entry.
    if (S_ISDIR(link->mode) && S_ISDIR(entry->mode)) continue;
    if (S_ISLNK(link->mode) && link->data == link_root) continue;
    return false;
  }
  // The second pass finds each entry again to reach its header. A header that owns several of the
  // entries gains several registrations.
  for (struct ctl_table *entry = table; entry->procname; entry++) {
    find_entry(&head, dir, entry->procname, strlen(entry->procname));
    head->nreg++;
  }
  return true;
}

int insert_header(struct ctl_dir *dir, struct ctl_table_header *header) VX_REQUIRES(sysctl_lock);

int insert_links(struct ctl_table_header *head) VX_REQUIRES(sysctl_lock) {
  struct ctl_table_set *root_set = &sysctl_table_root.default_set;
  // Headers in the core set need no links.
  if (head->set == root_set) return 0;
  struct ctl_dir *core_parent = xlate_dir(root_set, head->parent);
  // When the path does not exist in the core set, no links are made and no error is returned.
  if (IS_ERR(core_parent)) return 0;
  if (get_links(core_parent, head->ctl_table, head->root)) return 0;
  // Keeps the core directory alive while the lock is dropped for the allocation; the drop at the
  // end gives this hold back.
  core_parent->header.nreg++;
  spin_unlock(&sysctl_lock);
  struct ctl_table_header *links = new_links(core_parent, head->ctl_table, head->root);
  spin_lock(&sysctl_lock);
  int err = -ENOMEM;
  if (links) {
    err = 0;
    // Checked again after relocking, since another registrar may have made the links while the
    // lock was dropped.
    if (get_links(core_parent, head->ctl_table, head->root)) {
      kfree(links);  // another registrar made them meanwhile
    } else {
      err = insert_header(core_parent, links);
      if (err) kfree(links);
    }
  }
  // Gives back the hold taken above. On success insert_header has taken its own registration.
  drop_sysctl_table(&core_parent->header);
  return err;
}

void put_links(struct ctl_table_header *header) VX_REQUIRES(sysctl_lock) {
  struct ctl_table_set *root_set = &sysctl_table_root.default_set;
  struct ctl_table_root *root = header->root;
  struct ctl_dir *parent = header->parent;
  // Mirrors insert_links: headers in the core set and headers never inserted have no links.
  if (header->set == root_set || !parent) return;
  struct ctl_dir *core_parent = xlate_dir(root_set, parent);
  if (IS_ERR(core_parent)) return;
  for (struct ctl_table *entry = header->ctl_table; entry->procname; entry++) {
    struct ctl_table_header *link_head;
    const char *name = entry->procname;
    struct ctl_table *link = find_entry(&link_head, core_parent, name, strlen(name));
    // Uses the same match as get_links, and drops the one registration each entry added.
    if (link && ((S_ISDIR(link->mode) && S_ISDIR(entry->mode)) || (S_ISLNK(link->mode) && link->data == root))) {
      drop_sysctl_table(link_head);
    } else {
      pr_err("sysctl link missing during unregister: ");
      sysctl_print_dir(parent);
      pr_cont("/%s\n", name);
    }
  }
}

int insert_header(struct ctl_dir *dir, struct ctl_table_header *header) VX_REQUIRES(sysctl_lock) {
  // A permanently empty directory refuses every table with -EROFS.
  if (is_empty_dir(&dir->header)) return -EROFS;
  // Registering sysctl_mount_point itself marks the directory permanently empty, but only when it
  // has no entries; otherwise -EINVAL.
  if (header->ctl_table == sysctl_mount_point) {
    if (!RB_EMPTY_ROOT(&dir->root)) return -EINVAL;
    set_empty_dir(dir);
  }
  // The header holds this registration of its directory until its own last drop.
  dir->header.nreg++;
  header->parent = dir;
  // Links go in before the entries, so a failed link leaves the directory's tree untouched.
  int err = insert_links(header);
  if (!err) {
    long inserted = 0;
    for (struct ctl_table *entry = header->ctl_table; entry->procname; entry++, inserted++) {
      err = insert_entry(header, entry);
      if (err) break;
    }
    if (!err) return 0;
    // Only the entries already inserted are erased, because the one that failed was never linked.
    erase_header(header, inserted);
    put_links(header);
  }
  // The steps are undone in reverse: the empty mark, the parent, then the directory registration
  // taken above.
  if (header->ctl_table == sysctl_mount_point) clear_empty_dir(dir);
  header->parent = nullptr;
  drop_sysctl_table(&dir->header);
  return err;
}

// A new directory named name[0..namelen): header, node, its two-entry table and the name in one
// zeroed allocation.
struct ctl_dir *new_dir(struct ctl_table_set *set, const char *name, size_t namelen) {
  // The allocation holds the ctl_dir, one node, two table entries (the name's and a zero
  // terminator), then the name and its null byte.
  auto *new_ = static_cast<struct ctl_dir *>(
      kzalloc(sizeof(struct ctl_dir) + sizeof(struct ctl_node) + sizeof(struct ctl_table) * 2 + namelen + 1,
              GFP_KERNEL));
  if (!new_) return nullptr;
  auto *node = reinterpret_cast<struct ctl_node *>(new_ + 1);
  auto *table = reinterpret_cast<struct ctl_table *>(node + 1);
  auto *new_name = reinterpret_cast<char *>(table + 2);
  memcpy(new_name, name, namelen);
  new_name[namelen] = 0;
  table[0].procname = new_name;
  table[0].mode = S_IFDIR | 0555;
  init_header(&new_->header, set->dir.header.root, set, node, table);
  return new_;
}

// The subdirectory name[0..namelen) of dir, made when missing, with one more registration;
// dir's registration (handed down by the caller) is dropped either way.
struct ctl_dir *get_subdir(struct ctl_dir *dir, const char *name, size_t namelen) {
  struct ctl_table_set *set = dir->header.set;
  struct ctl_dir *subdir, *new_ = nullptr;
  spin_lock(&sysctl_lock);
  // A name that exists but is a file fails with -ENOTDIR.
  subdir = find_subdir(dir, name, namelen);
  if (!IS_ERR(subdir)) goto found;
  if (PTR_ERR(subdir) != -ENOENT) goto failed;
  spin_unlock(&sysctl_lock);
  new_ = new_dir(set, name, namelen);
  spin_lock(&sysctl_lock);
  // Preset to -ENOMEM so an allocation failure jumps with that error.
  subdir = static_cast<struct ctl_dir *>(ERR_PTR(-ENOMEM));
  if (!new_) goto failed;
  // Another registrar may have made it while the lock was dropped.
  subdir = find_subdir(dir, name, namelen);
  if (!IS_ERR(subdir)) goto found;
  if (PTR_ERR(subdir) != -ENOENT) goto failed;
  {
    int err = insert_header(dir, &new_->header);
    subdir = static_cast<struct ctl_dir *>(ERR_PTR(err));
    if (err) goto failed;
  }
  subdir = new_;
found:
  // This registration goes back to the caller, who passes it down the walk or to insert_header.
  subdir->header.nreg++;
failed:
  if (IS_ERR(subdir)) {
    pr_err("sysctl could not get directory: ");
    sysctl_print_dir(dir);
    pr_cont("/%*.*s %ld\n", (int)namelen, (int)namelen, name, PTR_ERR(subdir));
  }
  // The caller's registration of dir is dropped in every outcome.
  drop_sysctl_table(&dir->header);
  // new_ still holds its initial registration from init_header. After a successful insertion the
  // registration taken at found keeps the directory alive; otherwise this drop frees it.
  if (new_) drop_sysctl_table(&new_->header);
  spin_unlock(&sysctl_lock);
  return subdir;
}

// Always returns -EINVAL, so callers can assign its result as their error.
__printf(3, 4) int sysctl_err(const char *path, struct ctl_table *table, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  struct nested_format vaf = {fmt, &args};
  pr_err("sysctl table check failed: %s/%s %pV\n", path, table->procname, &vaf);
  va_end(args);
  return -EINVAL;
}

// The generic handlers that store through data and maxlen.
bool handler_needs_data(proc_handler_t *h) {
  // Matches the handler pointer against the listed handlers. No other handler is required to have
  // data or maxlen.
  return h == proc_dostring || h == proc_dointvec || h == proc_dointvec_minmax || h == proc_dointvec_jiffies ||
         h == proc_dointvec_userhz_jiffies || h == proc_dointvec_ms_jiffies || h == proc_doulongvec_minmax ||
         h == proc_doulongvec_ms_jiffies_minmax;
}

// Every fault of a flat table, one line each: 0 or -EINVAL.
int sysctl_check_table(const char *path, struct ctl_table *table) {
  // Checking goes on after a fault, so every faulty entry is logged, not only the first.
  int err = 0;
  for (; table->procname; table++) {
    if (table->child) err = sysctl_err(path, table, "Not a file");
    if (handler_needs_data(table->proc_handler)) {
      if (!table->data) err = sysctl_err(path, table, "No data");
      if (!table->maxlen) err = sysctl_err(path, table, "No maxlen");
    }
    if (!table->proc_handler) err = sysctl_err(path, table, "No proc_handler");
    // Mode bits outside SYSCTL_MODE_MASK, such as a file-type bit, are refused.
    if ((table->mode & SYSCTL_MODE_MASK) != table->mode) err = sysctl_err(path, table, "bogus .mode 0%o", table->mode);
  }
  return err;
}

// Counts one header per level that has files, plus those of every subdirectory; a null or empty
// table counts 1. {file, dir{file}} gives 2, and {dir{file}, dir{file}} gives 2.
int count_subheaders(struct ctl_table *table) {
  if (!table || !table->procname) return 1;
  int nr_subheaders = 0;
  bool has_files = false;
  for (struct ctl_table *entry = table; entry->procname; entry++) {
    if (entry->child)
      nr_subheaders += count_subheaders(entry->child);
    else
      has_files = true;
  }
  return nr_subheaders + has_files;
}

// Appends name and a slash at pos: the new end, or null when the path would reach its limit.
char *append_path(const char *path, char *pos, const char *name) {
  size_t namelen = strlen(name);
  // The name, a slash and a null byte must fit below SYSCTL_PATH_MAX. For example, at offset 10 a
  // 5-byte name needs 17 to be less than the limit.
  if ((size_t)(pos - path) + namelen + 2 >= SYSCTL_PATH_MAX) return nullptr;
  memcpy(pos, name, namelen);
  pos[namelen] = '/';
  pos[namelen + 1] = 0;
  return pos + namelen + 1;
}

// Registers the files of table flat under path and recurses into its directories, each new
// sub-header going to *subheader.
int register_leaf_sysctl_tables(char *path, char *pos, struct ctl_table_header ***subheader,
                                struct ctl_table_set *set, struct ctl_table *table) {
  struct ctl_table *ctl_table_arg = nullptr, *files = table;
  int nr_files = 0, nr_dirs = 0;
  for (struct ctl_table *entry = table; entry->procname; entry++) {
    if (entry->child)
      nr_dirs++;
    else
      nr_files++;
  }
  // A level with both kinds copies its files into a new table, so the header gets only files. A
  // level with files only uses the caller's table as it is.
  if (nr_dirs && nr_files) {
    files = static_cast<struct ctl_table *>(kzalloc(sizeof(struct ctl_table) * (nr_files + 1), GFP_KERNEL));
    if (!files) return -ENOMEM;
    ctl_table_arg = files;
    struct ctl_table *new_ = files;
    for (struct ctl_table *entry = table; entry->procname; entry++)
      if (!entry->child) *new_++ = *entry;
  }
  // A level with only directories gets no header. An empty table still registers one, matching
  // count_subheaders' count of 1.
  if (nr_files || !nr_dirs) {
    struct ctl_table_header *header = __register_sysctl_table(set, path, files);
    if (!header) {
      kfree(ctl_table_arg);
      return -ENOMEM;
    }
    // The copy, freed at unregistration; null when the caller's table was used as it is.
    header->ctl_table_arg = ctl_table_arg;
    **subheader = header;
    (*subheader)++;
  }
  for (struct ctl_table *entry = table; entry->procname; entry++) {
    if (!entry->child) continue;
    char *child_pos = append_path(path, pos, entry->procname);
    if (!child_pos) return -ENAMETOOLONG;
    int err = register_leaf_sysctl_tables(path, child_pos, subheader, set, entry->child);
    // Cuts the path back to this level before the next sibling directory is appended.
    pos[0] = 0;
    // On error, the headers made so far stay in the array behind *subheader, and the caller
    // unregisters them.
    if (err) return err;
  }
  return 0;
}

struct ctl_table_header *grab_header(struct inode *inode) {
  struct ctl_table_header *head = PROC_I(inode)->sysctl;
  // An inode without a header, the /proc/sys top, uses the default set's top directory.
  if (!head) head = &sysctl_table_root.default_set.dir.header;
  spin_lock(&sysctl_lock);
  // A header that is going away answers -ENOENT. Otherwise it is now used and must be released
  // with sysctl_head_finish.
  if (!use_table(head)) head = static_cast<struct ctl_table_header *>(ERR_PTR(-ENOENT));
  spin_unlock(&sysctl_lock);
  return head;
}

void sysctl_head_finish(struct ctl_table_header *head) {
  // Null is accepted, so callers can finish a header they may not have.
  if (!head) return;
  spin_lock(&sysctl_lock);
  unuse_table(head);
  spin_unlock(&sysctl_lock);
}

// The entry of that name in dir, its header used; null when none or on its way out.
struct ctl_table *lookup_entry(struct ctl_table_header **phead, struct ctl_dir *dir, const char *name,
                               size_t namelen) {
  struct ctl_table_header *head;
  spin_lock(&sysctl_lock);
  struct ctl_table *entry = find_entry(&head, dir, name, namelen);
  // The header is used before the lock drops, so its entry stays registered after the lock is
  // released.
  if (entry && use_table(head))
    *phead = head;
  else
    entry = nullptr;
  spin_unlock(&sysctl_lock);
  return entry;
}

// From node on, the first entry whose header can still be used (and now is).
struct ctl_node *first_usable_entry(struct rb_node *node) VX_REQUIRES(sysctl_lock) {
  for (; node; node = rb_next(node)) {
    auto *ctl_node = container_of(node, struct ctl_node, node);
    // Entries whose header is being unregistered are skipped; the header of the entry returned is
    // now used.
    if (use_table(ctl_node->header)) return ctl_node;
  }
  return nullptr;
}

void first_entry(struct ctl_dir *dir, struct ctl_table_header **phead, struct ctl_table **pentry) {
  spin_lock(&sysctl_lock);
  // The header used here is released by next_entry or by the reader's sysctl_head_finish.
  struct ctl_node *ctl_node = first_usable_entry(rb_first(&dir->root));
  spin_unlock(&sysctl_lock);
  *phead = ctl_node ? ctl_node->header : nullptr;
  *pentry = ctl_node ? node_entry(ctl_node) : nullptr;
}

void next_entry(struct ctl_table_header **phead, struct ctl_table **pentry) {
  struct ctl_table_header *head = *phead;
  // The node is found from the entry's index while the header is still used.
  struct ctl_node *ctl_node = &head->node[*pentry - head->ctl_table];
  spin_lock(&sysctl_lock);
  // Releasing first is allowed here: erasing needs the lock, which stays held through rb_next, so
  // the node is still in the tree.
  unuse_table(head);
  ctl_node = first_usable_entry(rb_next(&ctl_node->node));
  spin_unlock(&sysctl_lock);
  *phead = ctl_node ? ctl_node->header : nullptr;
  *pentry = ctl_node ? node_entry(ctl_node) : nullptr;
}

// The owner bits for root, the group bits for members of group 0, else the other bits; the file's
// owner is never looked at.
int test_perm(int mode, int op) {
  const struct cred *cred = current_cred();
  // The shift picks the owner, group or other bits. For example, 0644 for a non-root member of
  // group 0 becomes 064, whose low bits 4 allow read but not write; other callers use the low bits
  // of 0644, also 4.
  if (cred->euid.val == 0)
    mode >>= 6;
  else if (in_egroup_p(kgid_t{0}))
    mode >>= 3;
  // Only the low three bits count after the shift, and every requested access bit must be set in
  // them.
  if ((op & ~mode & (MAY_READ | MAY_WRITE | MAY_EXEC)) == 0) return 0;
  return -EACCES;
}

int sysctl_perm(struct ctl_table_header *head, struct ctl_table *table, int op) {
  struct ctl_table_root *root = head->root;
  // A root's permissions hook can replace the table's mode.
  int mode = root->permissions ? root->permissions(head, table) : table->mode;
  return test_perm(mode, op);
}

struct inode *proc_sys_make_inode(struct super_block *sb, struct ctl_table_header *head, struct ctl_table *table) {
  struct inode *inode = new_inode(sb);
  if (!inode) return nullptr;
  // Sysctl inodes number themselves with get_next_ino.
  inode->i_ino = get_next_ino();
  struct proc_inode *ei = PROC_I(inode);
  spin_lock(&sysctl_lock);
  // Each inode holds one count on its header, which sysctl_head_put gives back; the header's
  // memory lasts until the last count is gone.
  head->count++;
  spin_unlock(&sysctl_lock);
  ei->sysctl = head;
  ei->sysctl_entry = table;
  inode->i_mtime = inode->i_atime = inode->i_ctime = __current_kernel_time();
  inode->i_mode = table->mode;
  // Table modes carry only permission bits, except the directory type. A file gets S_IFREG added
  // here.
  if (!S_ISDIR(table->mode)) {
    inode->i_mode |= S_IFREG;
    inode->i_op = &proc_sys_inode_operations;
    inode->i_fop = &proc_sys_file_operations;
  } else {
    inode->i_op = &proc_sys_dir_operations;
    inode->i_fop = &proc_sys_dir_file_operations;
    if (is_empty_dir(head)) make_empty_dir_inode(inode);
  }
  return inode;
}

struct dentry *proc_sys_lookup(struct inode *dir, struct dentry *dentry, unsigned int) {
  // The directory's header stays used for the whole lookup.
  struct ctl_table_header *head = grab_header(dir);
  if (IS_ERR(head)) return ERR_PTR(PTR_ERR(head));
  struct ctl_dir *ctl_dir = container_of(head, struct ctl_dir, header);
  struct ctl_table_header *h = nullptr;
  const struct qstr *name = &dentry->d_name;
  struct dentry *err = ERR_PTR(-ENOENT);
  struct ctl_table *p = lookup_entry(&h, ctl_dir, reinterpret_cast<const char *>(name->name), name->len);
  if (p) {
    // A link is replaced by its target entry and header; a failed follow returns its error as the
    // lookup result.
    int ret = S_ISLNK(p->mode) ? sysctl_follow_link(&h, &p, current->nsproxy) : 0;
    err = ERR_PTR(ret);
    if (!ret) {
      // The inode belongs to the entry's header, which may differ from the directory's.
      struct inode *inode = proc_sys_make_inode(dir->i_sb, h ? h : head, p);
      err = ERR_PTR(-ENOMEM);
      if (inode) {
        err = nullptr;
        d_set_d_op(dentry, &proc_sys_dentry_operations);
        d_add(dentry, inode);
      }
    }
  }
  // Both uses end here: the entry's header and the directory's.
  if (h) sysctl_head_finish(h);
  sysctl_head_finish(head);
  return err;
}

ssize_t proc_sys_call_handler(struct file *filp, void *buf, size_t count, loff_t *ppos, int write) {
  struct inode *inode = file_inode(filp);
  struct ctl_table_header *head = grab_header(inode);
  struct ctl_table *table = PROC_I(inode)->sysctl_entry;
  if (IS_ERR(head)) return PTR_ERR(head);
  ssize_t error = -EPERM;
  // The test of open is made again: the caller's credentials may have changed since.
  if (!sysctl_perm(head, table, write ? MAY_WRITE : MAY_READ)) {
    error = -EINVAL;
    if (table->proc_handler) {
      // res carries the buffer size in and the count handled out. When the handler succeeds, that
      // count becomes the result.
      size_t res = count;
      error = table->proc_handler(table, write, buf, &res, ppos);
      if (!error) error = (ssize_t)res;
    }
  }
  sysctl_head_finish(head);
  return error;
}

ssize_t proc_sys_read(struct file *filp, char *buf, size_t count, loff_t *ppos) {
  return proc_sys_call_handler(filp, buf, count, ppos, 0);
}

ssize_t proc_sys_write(struct file *filp, const char *buf, size_t count, loff_t *ppos) {
  // The shared handler path takes one buffer type. A write handler only reads from the buffer.
  return proc_sys_call_handler(filp, const_cast<char *>(buf), count, ppos, 1);
}

int proc_sys_open(struct inode *inode, struct file *filp) {
  struct ctl_table_header *head = grab_header(inode);
  struct ctl_table *table = PROC_I(inode)->sysctl_entry;
  if (IS_ERR(head)) return (int)PTR_ERR(head);
  // The event count at open is kept in private_data, so poll reports only changes made after open.
  if (table->poll) filp->private_data = reinterpret_cast<void *>((unsigned long)atomic_read(&table->poll->event));
  sysctl_head_finish(head);
  return 0;
}

unsigned int proc_sys_poll(struct file *filp, poll_table *wait) {
  struct inode *inode = file_inode(filp);
  struct ctl_table_header *head = grab_header(inode);
  struct ctl_table *table = PROC_I(inode)->sysctl_entry;
  unsigned int ret = SYSCTL_POLL_DEFAULT;
  // A header that is going away reports GONE at once.
  if (IS_ERR(head)) return SYSCTL_POLL_GONE;
  if (table->proc_handler && table->poll) {
    unsigned long event = reinterpret_cast<unsigned long>(filp->private_data);
    poll_wait(filp, &table->poll->wait, wait);
    unsigned long now = (unsigned long)atomic_read(&table->poll->event);
    // A change in the event count since open or the last poll is reported once, and then the new
    // count is remembered.
    if (event != now) {
      filp->private_data = reinterpret_cast<void *>(now);
      ret = SYSCTL_POLL_CHANGED;
    }
  }
  sysctl_head_finish(head);
  return ret;
}

// Emits one entry through the dentry cache, making its dentry and inode as lookup does.
bool proc_sys_fill_cache(struct file *file, struct dir_context *ctx, struct ctl_table_header *head,
                         struct ctl_table *table) {
  struct dentry *dir = file->f_path.dentry;
  struct qstr qname = QSTR_INIT(table->procname, (u32)strlen(table->procname));
  // The hash must be the one d_lookup expects for this directory.
  qname.hash = full_name_hash(dir, table->procname, qname.len);
  struct dentry *child = d_lookup(dir, &qname);
  if (!child) {
    DECLARE_WAIT_QUEUE_HEAD(wq);
    // d_alloc_parallel returns either an existing dentry or a new one still in lookup; only the
    // new one is filled here, as proc_sys_lookup would.
    child = d_alloc_parallel(dir, &qname, &wq);
    if (IS_ERR(child)) return false;
    if (d_in_lookup(child)) {
      struct inode *inode = proc_sys_make_inode(dir->d_sb, head, table);
      if (!inode) {
        d_lookup_done(child);
        dput(child);
        return false;
      }
      d_set_d_op(child, &proc_sys_dentry_operations);
      d_add(child, inode);
    }
  }
  struct inode *inode = child->d_inode;
  // A negative dentry stops the listing.
  if (!inode) {
    dput(child);
    return false;
  }
  u64 ino = inode->i_ino;
  // The S_IFMT bits shifted down by 12 give the directory entry type.
  unsigned int type = inode->i_mode >> 12;
  dput(child);
  return dir_emit(ctx, qname.name ? reinterpret_cast<const char *>(qname.name) : "", (int)qname.len, ino, type);
}

bool proc_sys_link_fill_cache(struct file *file, struct dir_context *ctx, struct ctl_table_header *head,
                              struct ctl_table *table) {
  spin_lock(&sysctl_lock);
  bool ok = use_table(head);
  spin_unlock(&sysctl_lock);
  // A link whose header is going away is skipped, and the listing goes on.
  if (!ok) return true;
  bool ret = true;
  // A link that cannot be followed is passed over.
  if (!sysctl_follow_link(&head, &table, current->nsproxy)) ret = proc_sys_fill_cache(file, ctx, head, table);
  // Releases whichever header the follow left used: the target's on success, the link's otherwise.
  sysctl_head_finish(head);
  return ret;
}

bool scan(struct ctl_table_header *head, struct ctl_table *table, unsigned long *pos, struct file *file,
          struct dir_context *ctx) {
  // pos counts every entry met, starting at 2, and entries before ctx->pos were emitted on an
  // earlier call. With ctx->pos 4, the entries at 2 and 3 are skipped and the one at 4 is emitted,
  // which leaves ctx->pos at 5.
  if ((long)(*pos)++ < ctx->pos) return true;
  bool res = S_ISLNK(table->mode) ? proc_sys_link_fill_cache(file, ctx, head, table)
                                  : proc_sys_fill_cache(file, ctx, head, table);
  // ctx->pos advances only past entries actually emitted, so a full buffer resumes at this entry.
  if (res) ctx->pos = (loff_t)*pos;
  return res;
}

int proc_sys_readdir(struct file *file, struct dir_context *ctx) {
  struct ctl_table_header *head = grab_header(file_inode(file));
  if (IS_ERR(head)) return (int)PTR_ERR(head);
  struct ctl_dir *ctl_dir = container_of(head, struct ctl_dir, header);
  if (dir_emit_dots(file, ctx)) {
    unsigned long pos = 2;
    struct ctl_table_header *h;
    struct ctl_table *entry;
    for (first_entry(ctl_dir, &h, &entry); h; next_entry(&h, &entry)) {
      if (!scan(h, entry, &pos, file, ctx)) {
        // The walk ends early with the current header still used, so it is released here.
        sysctl_head_finish(h);
        break;
      }
    }
  }
  sysctl_head_finish(head);
  return 0;
}

int proc_sys_permission(struct inode *inode, int mask) {
  // Nothing under /proc/sys can be executed.
  if ((mask & MAY_EXEC) && S_ISREG(inode->i_mode)) return -EACCES;
  struct ctl_table_header *head = grab_header(inode);
  if (IS_ERR(head)) return (int)PTR_ERR(head);
  struct ctl_table *table = PROC_I(inode)->sysctl_entry;
  int error;
  // The top directory can be read and searched by anyone but never written. For any other entry,
  // MAY_NOT_BLOCK is masked out because it is not an access bit.
  if (!table)  // the top directory
    error = mask & MAY_WRITE ? -EACCES : 0;
  else
    error = sysctl_perm(head, table, mask & ~MAY_NOT_BLOCK);
  sysctl_head_finish(head);
  return error;
}

int proc_sys_setattr(struct dentry *dentry, struct iattr *attr) {
  struct inode *inode = dentry->d_inode;
  // The mode is the table's and the owner is always root.
  if (attr->ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID)) return -EPERM;
  // Other changes, such as times or size, go through the generic checks.
  int error = inode_change_ok(inode, attr);
  if (error) return error;
  setattr_copy(inode, attr);
  mark_inode_dirty(inode);
  return 0;
}

int proc_sys_getattr(struct vfsmount *, struct dentry *dentry, struct kstat *stat) {
  struct inode *inode = dentry->d_inode;
  struct ctl_table_header *head = grab_header(inode);
  struct ctl_table *table = PROC_I(inode)->sysctl_entry;
  if (IS_ERR(head)) return (int)PTR_ERR(head);
  generic_fillattr(inode, stat);
  // The shown mode takes the file type from the inode and the permission bits from the table.
  if (table) stat->mode = (umode_t)((stat->mode & S_IFMT) | table->mode);
  sysctl_head_finish(head);
  return 0;
}

struct ctl_table_header *dentry_header(const struct dentry *dentry) {
  struct inode *inode = READ_ONCE(dentry->d_inode);
  return inode ? READ_ONCE(PROC_I(inode)->sysctl) : nullptr;
}

int proc_sys_revalidate(struct dentry *dentry, unsigned int flags) {
  // In RCU walk mode, -ECHILD asks the caller to retry outside that mode.
  if (flags & LK_RCU) return -ECHILD;
  struct ctl_table_header *head = dentry_header(dentry);
  // A dentry stays valid only while its header is not being unregistered. A dentry without an
  // inode or header is invalid.
  return head && !READ_ONCE(head->unregistering);
}

int proc_sys_delete(const struct dentry *dentry) {
  struct ctl_table_header *head = dentry_header(dentry);
  // Dentries whose header is going away are not kept in the cache once unused.
  return head && READ_ONCE(head->unregistering) != nullptr;
}

int sysctl_is_seen(struct ctl_table_header *p) {
  struct ctl_table_set *set = p->set;
  int res;
  spin_lock(&sysctl_lock);
  // A header that is going away is never seen. Otherwise the set's is_seen hook, if it has one,
  // decides whether this caller sees it.
  if (p->unregistering)
    res = 0;
  else if (!set->is_seen)
    res = 1;
  else
    res = set->is_seen(set);
  spin_unlock(&sysctl_lock);
  return res;
}

int proc_sys_compare(const struct dentry *dentry, unsigned int len, const char *str, const struct qstr *name) {
  if (name->len != len) return 1;
  if (memcmp(name->name, str, len)) return 1;
  struct ctl_table_header *head = dentry_header(dentry);
  // Equal names whose header this caller cannot see count as different, so such a dentry is not
  // reused for that caller.
  return !head || !sysctl_is_seen(head);
}

}  // namespace

constinit const struct file_operations proc_sys_file_operations = {
    .llseek = default_llseek,
    .read = proc_sys_read,
    .write = proc_sys_write,
    .poll = proc_sys_poll,
    .open = proc_sys_open,
};

constinit const struct file_operations proc_sys_dir_file_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_sys_readdir,
};

constinit const struct inode_operations proc_sys_inode_operations = {
    .permission = proc_sys_permission,
    .setattr = proc_sys_setattr,
    .getattr = proc_sys_getattr,
};

constinit const struct inode_operations proc_sys_dir_operations = {
    .lookup = proc_sys_lookup,
    .permission = proc_sys_permission,
    .setattr = proc_sys_setattr,
    .getattr = proc_sys_getattr,
};

constinit const struct dentry_operations proc_sys_dentry_operations = {
    .d_revalidate = proc_sys_revalidate,
    .d_compare = proc_sys_compare,
    .d_delete = proc_sys_delete,
};

void proc_sys_poll_notify(struct ctl_table_poll *poll) {
  // A null poll means the table has no poll support.
  if (!poll) return;
  // Raises the count that open and poll compare, then wakes the pollers.
  atomic_inc(&poll->event);
  wake_up_interruptible(&poll->wait);
}

void sysctl_head_put(struct ctl_table_header *head) {
  spin_lock(&sysctl_lock);
  // Gives back one inode's count; the last one frees the header after a grace period.
  if (!--head->count) kfree_rcu(head, rcu);
  spin_unlock(&sysctl_lock);
}

struct ctl_table_header *__register_sysctl_table(struct ctl_table_set *set, const char *path,
                                                 struct ctl_table *table) {
  if (!table) return nullptr;
  struct ctl_table_root *root = set->dir.header.root;
  size_t nr_entries = 0;
  for (struct ctl_table *entry = table; entry->procname; entry++) nr_entries++;
  // The header and one node per entry share one allocation, and the table stays the caller's.
  auto *header = static_cast<struct ctl_table_header *>(
      kzalloc(sizeof(struct ctl_table_header) + sizeof(struct ctl_node) * nr_entries, GFP_KERNEL));
  if (!header) return nullptr;
  init_header(header, root, set, reinterpret_cast<struct ctl_node *>(header + 1), table);
  // A faulty table is refused before anything is inserted.
  if (sysctl_check_table(path, table)) goto fail;
  {
    spin_lock(&sysctl_lock);
    struct ctl_dir *dir = &set->dir;
    // The walk hands this registration down from directory to directory.
    dir->header.nreg++;
    spin_unlock(&sysctl_lock);
    const char *nextname;
    for (const char *name = path; name; name = nextname) {
      size_t namelen;
      nextname = strchr(name, '/');
      if (nextname) {
        namelen = (size_t)(nextname - name);
        nextname++;
      } else {
        namelen = strlen(name);
      }
      // Empty components from leading, doubled or trailing slashes are skipped, so "net//ipv4/"
      // walks "net" then "ipv4".
      if (namelen == 0) continue;
      // get_subdir drops dir's registration and returns the subdirectory with one, so exactly one
      // is held at each step.
      dir = get_subdir(dir, name, namelen);
      // On failure get_subdir has already dropped the registration that was held.
      if (IS_ERR(dir)) goto fail;
    }
    spin_lock(&sysctl_lock);
    bool failed = insert_header(dir, header) != 0;
    // Ends the walk's hold on the final directory. On success the header holds its own
    // registration, taken by insert_header.
    drop_sysctl_table(&dir->header);
    spin_unlock(&sysctl_lock);
    if (!failed) return header;
  }
fail:
  // Only the header is freed, because it was never inserted.
  kfree(header);
  dump_stack();
  return nullptr;
}

struct ctl_table_header *register_sysctl(const char *path, struct ctl_table *table) {
  return __register_sysctl_table(&sysctl_table_root.default_set, path, table);
}

struct ctl_table_header *__register_sysctl_paths(struct ctl_table_set *set, const struct ctl_path *path,
                                                 struct ctl_table *table) {
  if (!table) return nullptr;
  struct ctl_table *ctl_table_arg = table;
  // Counted on the full table, before the single-directory prefix below is stripped.
  int nr_subheaders = count_subheaders(table);
  struct ctl_table_header *header = nullptr, **subheaders, **subheader;
  auto *new_path = static_cast<char *>(kmalloc(SYSCTL_PATH_MAX, GFP_KERNEL));
  if (!new_path) return nullptr;
  char *pos = new_path;
  pos[0] = 0;
  for (const struct ctl_path *component = path; component->procname; component++) {
    pos = append_path(new_path, pos, component->procname);
    if (!pos) goto out;
  }
  // Leading levels made of one directory entry become path components. net holding only ipv4,
  // which holds files, registers those files at "net/ipv4/".
  while (table->procname && table->child && !table[1].procname) {
    pos = append_path(new_path, pos, table->procname);
    if (!pos) goto out;
    table = table->child;
  }
  if (nr_subheaders == 1) {
    header = __register_sysctl_table(set, new_path, table);
    // The caller's original table is recorded so unregistration can count its sub-headers again.
    if (header) header->ctl_table_arg = ctl_table_arg;
  } else {
    // Otherwise a holder header is followed by the array of sub-header pointers. The holder is
    // never inserted.
    header = static_cast<struct ctl_table_header *>(
        kzalloc(sizeof(*header) + sizeof(*subheaders) * (size_t)nr_subheaders, GFP_KERNEL));
    if (!header) goto out;
    subheaders = reinterpret_cast<struct ctl_table_header **>(header + 1);
    subheader = subheaders;
    header->ctl_table_arg = ctl_table_arg;
    // On failure, the sub-headers made so far are unregistered last first, and their file copies
    // are freed.
    if (register_leaf_sysctl_tables(new_path, pos, &subheader, set, table)) {
      while (subheader > subheaders) {
        struct ctl_table_header *subh = *(--subheader);
        struct ctl_table *copy = subh->ctl_table_arg;
        unregister_sysctl_table(subh);
        kfree(copy);
      }
      kfree(header);
      header = nullptr;
    }
  }
out:
  kfree(new_path);
  return header;
}

struct ctl_table_header *register_sysctl_paths(const struct ctl_path *path, struct ctl_table *table) {
  return __register_sysctl_paths(&sysctl_table_root.default_set, path, table);
}

struct ctl_table_header *register_sysctl_table(struct ctl_table *table) {
  static const struct ctl_path null_path[] = {{}};
  return register_sysctl_paths(null_path, table);
}

void unregister_sysctl_table(struct ctl_table_header *header) {
  if (!header) return;
  // ctl_table_arg decides the shape. A holder's original table counts more than 1; a leaf's file
  // copy, or null, counts 1 and takes the plain path below.
  int nr_subheaders = count_subheaders(header->ctl_table_arg);
  if (nr_subheaders > 1) {
    auto **subhs = reinterpret_cast<struct ctl_table_header **>(header + 1);
    // Sub-headers are taken down in reverse order of registration, like the failure path of
    // registration.
    for (int i = nr_subheaders - 1; i >= 0; i--) {
      struct ctl_table_header *subh = subhs[i];
      struct ctl_table *copy = subh->ctl_table_arg;
      unregister_sysctl_table(subh);
      // The copy is freed only after its sub-header has been unregistered.
      kfree(copy);
    }
    kfree(header);
    return;
  }
  spin_lock(&sysctl_lock);
  drop_sysctl_table(header);
  spin_unlock(&sysctl_lock);
}

void register_sysctl_root(struct ctl_table_root *) {}

void setup_sysctl_set(struct ctl_table_set *set, struct ctl_table_root *root, int (*is_seen)(struct ctl_table_set *)) {
  // Clears the whole set, then gives its top directory root_table and no node array.
  memset(set, 0, sizeof(*set));
  set->is_seen = is_seen;
  init_header(&set->dir.header, root, set, nullptr, root_table);
}

// Warns when any entry is still left in the set's top directory.
void retire_sysctl_set(struct ctl_table_set *set) { WARN_ON(!RB_EMPTY_ROOT(&set->dir.root)); }

int __init proc_sys_init() {
  struct proc_dir_entry *proc_sys_root = proc_mkdir("sys", nullptr);
  if (!proc_sys_root) return -ENOMEM;
  proc_sys_root->proc_iops = &proc_sys_dir_operations;
  proc_sys_root->proc_fops = &proc_sys_dir_file_operations;
  proc_sys_root->nlink = 0;
  return sysctl_init();
}
