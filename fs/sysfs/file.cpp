// Attribute files: the kernfs callbacks that turn a kobject type's show and store (or a binary
// attribute's read, write and mmap) into file reads, writes and mappings, and the calls that
// create, remove, re-mode and notify them.
#include <vorex/bug.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/kobject.h>
#include <vorex/preempt.h>
#include <vorex/printk.h>
#include <vorex/seq_file.h>
#include <vorex/slab.h>
#include <vorex/string.h>
#include <vorex/workqueue.h>

#include "sysfs.h"

// A file's kobject is its directory's private data (a group directory carries it too).
static struct kobject *sysfs_file_kobj(struct kernfs_node *kn) {
  // A file in a named group's directory resolves to the same kobject, because
  // internal_create_group gives that directory the kobject as its private data.
  return static_cast<struct kobject *>(kn->parent->priv);
}

static const struct sysfs_ops *sysfs_file_ops(struct kernfs_node *kn) {
  struct kobject *kobj = sysfs_file_kobj(kn);
  // A kobject without a type has no callbacks, so the result is null.
  return kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
}

static struct attribute *sysfs_file_attr(struct kernfs_node *kn) {
  return static_cast<struct attribute *>(kn->priv);
}

static int sysfs_kf_seq_show(struct seq_file *sf, void *) {
  struct kernfs_open_file *of = static_cast<struct kernfs_open_file *>(sf->priv);
  const struct sysfs_ops *ops = sysfs_file_ops(of->kn);
  // show writes a whole page: without one free, let the reader retry in a bigger buffer.
  if (sf->size - sf->count < KERNFS_PAGE) {
    // A count equal to size is how seq_file detects an overflow; it then repeats the read with a
    // larger buffer.
    sf->count = sf->size;
    return 0;
  }
  char *buf = sf->buf + sf->count;
  // Zeroing the page means the text show writes is always followed by zero bytes.
  memset(buf, 0, KERNFS_PAGE);
  ssize_t count = 0;
  // With no show callback the file reads as empty.
  if (ops->show) {
    count = ops->show(sysfs_file_kobj(of->kn), sysfs_file_attr(of->kn), buf);
    if (count < 0) return (int)count;
  }
  // A count of a full page or more is clamped to one byte less than a page; with a 4096-byte page,
  // a return of 5000 becomes 4095.
  if (count >= KERNFS_PAGE) {
    printk("fill_read_buffer: %pS returned bad count\n", reinterpret_cast<void *>(ops->show));
    count = KERNFS_PAGE - 1;
  }
  sf->count += (size_t)count;
  return 0;
}

static ssize_t sysfs_kf_read(struct kernfs_open_file *of, char *buf, size_t count, loff_t pos) {
  const struct sysfs_ops *ops = sysfs_file_ops(of->kn);
  // Only the preallocated page is sized for show, so any other buffer is refused and the read
  // returns nothing.
  if (WARN_ON_ONCE(buf != of->prealloc_buf)) return 0;
  // Every read, at any offset, regenerates the whole text; the offset only picks a window within
  // it.
  ssize_t len = ops->show(sysfs_file_kobj(of->kn), sysfs_file_attr(of->kn), buf);
  if (len < 0) return len;
  // For example, show returns 100 bytes, pos is 30 and count is 50: bytes 30 to 99 move to the
  // front, and 50 are returned. With pos 120 the read returns 0.
  if (pos) {
    if (len <= pos) return 0;
    len -= pos;
    memmove(buf, buf + pos, (size_t)len);
  }
  return (size_t)len < count ? len : (ssize_t)count;
}

static ssize_t sysfs_kf_write(struct kernfs_open_file *of, char *buf, size_t count, loff_t) {
  const struct sysfs_ops *ops = sysfs_file_ops(of->kn);
  // A zero-length write returns 0 without calling store.
  if (!count) return 0;
  return ops->store(sysfs_file_kobj(of->kn), sysfs_file_attr(of->kn), buf, count);
}

static struct bin_attribute *sysfs_file_battr(struct kernfs_node *kn) {
  return static_cast<struct bin_attribute *>(kn->priv);
}

static ssize_t sysfs_kf_bin_read(struct kernfs_open_file *of, char *buf, size_t count, loff_t pos) {
  struct bin_attribute *battr = sysfs_file_battr(of->kn);
  // i_size is the bin attribute's size given at creation; zero means no bound, and the callback
  // sees the request unchanged.
  loff_t size = file_inode(of->file)->i_size;
  if (!count) return 0;
  if (size) {
    if (pos >= size) return 0;
    // With size 256, pos 200 and count 100, count drops to 56.
    if (pos + (loff_t)count > size) count = (size_t)(size - pos);
  }
  // A table with read can be chosen for an attribute without a read callback (the mmap table), so
  // this check is needed.
  if (!battr->read) return -EIO;
  return battr->read(of->file, sysfs_file_kobj(of->kn), battr, buf, pos, count);
}

static ssize_t sysfs_kf_bin_write(struct kernfs_open_file *of, char *buf, size_t count, loff_t pos) {
  struct bin_attribute *battr = sysfs_file_battr(of->kn);
  loff_t size = file_inode(of->file)->i_size;
  if (size) {
    // Unlike reads, which return 0 at the end, writing at or past the size fails with EFBIG.
    if (pos >= size) return -EFBIG;
    if (pos + (loff_t)count > size) count = (size_t)(size - pos);
  }
  // The count is checked after clamping, so a write clamped to nothing returns 0 without calling
  // the callback.
  if (!count) return 0;
  if (!battr->write) return -EIO;
  return battr->write(of->file, sysfs_file_kobj(of->kn), battr, buf, pos, count);
}

static int sysfs_kf_bin_mmap(struct kernfs_open_file *of, struct vm_area_struct *vma) {
  struct bin_attribute *battr = sysfs_file_battr(of->kn);
  // This table is chosen only when battr->mmap is set, so the callback is present.
  return battr->mmap(of->file, sysfs_file_kobj(of->kn), battr, vma);
}

// Used when there is neither a show nor a store callback: the file exists but has no read or
// write.
static const struct kernfs_ops sysfs_file_kfops_empty = {};
static const struct kernfs_ops sysfs_file_kfops_ro = {.seq_show = sysfs_kf_seq_show};
static const struct kernfs_ops sysfs_file_kfops_wo = {.write = sysfs_kf_write};
static const struct kernfs_ops sysfs_file_kfops_rw = {.seq_show = sysfs_kf_seq_show, .write = sysfs_kf_write};
// Preallocated variants read through sysfs_kf_read instead of seq_file, so show writes straight
// into the open file's own page.
static const struct kernfs_ops sysfs_prealloc_kfops_ro = {.read = sysfs_kf_read, .prealloc = true};
static const struct kernfs_ops sysfs_prealloc_kfops_wo = {.prealloc = true, .write = sysfs_kf_write};
static const struct kernfs_ops sysfs_prealloc_kfops_rw = {
    .read = sysfs_kf_read, .prealloc = true, .write = sysfs_kf_write};
static const struct kernfs_ops sysfs_bin_kfops_ro = {.read = sysfs_kf_bin_read};
static const struct kernfs_ops sysfs_bin_kfops_wo = {.write = sysfs_kf_bin_write};
static const struct kernfs_ops sysfs_bin_kfops_rw = {.read = sysfs_kf_bin_read, .write = sysfs_kf_bin_write};
// The mmap table also carries read and write; for a missing callback they return EIO.
static const struct kernfs_ops sysfs_bin_kfops_mmap = {
    .read = sysfs_kf_bin_read, .write = sysfs_kf_bin_write, .mmap = sysfs_kf_bin_mmap};

int sysfs_add_file_mode_ns(struct kernfs_node *parent, const struct attribute *attr, bool is_bin, umode_t mode,
                           const void *ns) {
  const struct kernfs_ops *ops;
  loff_t size;
  if (!is_bin) {
    // The parent directory's private data is the kobject that sysfs_create_dir_ns or
    // internal_create_group stored there.
    struct kobject *kobj = static_cast<struct kobject *>(parent->priv);
    const struct sysfs_ops *sysfs_ops = kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
    if (!sysfs_ops) {
      pr_err("%s:%d: missing sysfs attribute operations for kobject: %s\n", __FILE__, __LINE__,
             kobject_name(kobj));
      return -EINVAL;
    }
    // The type's callbacks choose the table; the mode alone decides who may open for what.
    bool prealloc = mode & SYSFS_PREALLOC;
    if (sysfs_ops->show && sysfs_ops->store)
      ops = prealloc ? &sysfs_prealloc_kfops_rw : &sysfs_file_kfops_rw;
    else if (sysfs_ops->show)
      ops = prealloc ? &sysfs_prealloc_kfops_ro : &sysfs_file_kfops_ro;
    else if (sysfs_ops->store)
      ops = prealloc ? &sysfs_prealloc_kfops_wo : &sysfs_file_kfops_wo;
    else
      ops = &sysfs_file_kfops_empty;
    // A text attribute never holds more than one page.
    size = KERNFS_PAGE;
  } else {
    const struct bin_attribute *battr = reinterpret_cast<const struct bin_attribute *>(attr);
    if (battr->mmap)
      ops = &sysfs_bin_kfops_mmap;
    else if (battr->read && battr->write)
      ops = &sysfs_bin_kfops_rw;
    else if (battr->read)
      ops = &sysfs_bin_kfops_ro;
    else if (battr->write)
      ops = &sysfs_bin_kfops_wo;
    else
      ops = &sysfs_file_kfops_empty;
    // For a bin attribute, the declared size becomes the inode's i_size, which bounds reads and
    // writes.
    size = (loff_t)battr->size;
  }
  // Only the permission bits reach kernfs, so SYSFS_PREALLOC is removed here. The attribute itself
  // becomes the node's private data, which sysfs_file_attr and sysfs_remove_own read back.
  struct kernfs_node *kn = __kernfs_create_file(parent, attr->name, mode & 0777, size, ops,
                                                const_cast<struct attribute *>(attr), ns, nullptr);
  if (IS_ERR(kn)) {
    if (PTR_ERR(kn) == -EEXIST) sysfs_warn_dup(parent, attr->name);
    return (int)PTR_ERR(kn);
  }
  return 0;
}

int sysfs_add_file(struct kernfs_node *parent, const struct attribute *attr, bool is_bin) {
  // Uses the attribute's own mode and no namespace.
  return sysfs_add_file_mode_ns(parent, attr, is_bin, attr->mode, nullptr);
}

int sysfs_create_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns) {
  // These cases are warned about and refused before anything is looked up.
  if (WARN_ON(!kobj || !kobj->sd || !attr)) return -EINVAL;
  return sysfs_add_file_mode_ns(kobj->sd, attr, false, attr->mode, ns);
}

int sysfs_create_files(struct kobject *kobj, const struct attribute **ptr) {
  int err = 0;
  int i;
  // The loop stops after the first error with i one past the failed index. For example, if entries
  // 0, 1 and 2 succeed and 3 fails, i is 4, so i -= 2 gives 2 and entries 2, 1 and 0 are removed.
  for (i = 0; ptr[i] && !err; i++) err = sysfs_create_file(kobj, ptr[i]);
  if (err) {
    // Only what this call created goes: the failed name may belong to another file.
    for (i -= 2; i >= 0; i--) sysfs_remove_file(kobj, ptr[i]);
  }
  return err;
}

// The group's directory (or the kobject's own), referenced, or null.
static struct kernfs_node *sysfs_group_dir(struct kobject *kobj, const char *group) {
  // Both branches hand back a referenced node, so callers always drop it with kernfs_put.
  if (group) return kernfs_find_and_get(kobj->sd, group);
  kernfs_get(kobj->sd);
  return kobj->sd;
}

int sysfs_add_file_to_group(struct kobject *kobj, const struct attribute *attr, const char *group) {
  struct kernfs_node *parent = sysfs_group_dir(kobj, group);
  if (!parent) return -ENOENT;
  int error = sysfs_add_file(parent, attr, false);
  kernfs_put(parent);
  return error;
}

int sysfs_chmod_file(struct kobject *kobj, const struct attribute *attr, umode_t mode) {
  struct kernfs_node *kn = kernfs_find_and_get(kobj->sd, attr->name);
  if (!kn) return -ENOENT;
  struct iattr newattrs = {};
  // Only the permission bits are replaced; the file-type bits of the node's mode are kept. For
  // example, S_IFREG|0444 with a new mode of 0644 becomes S_IFREG|0644.
  newattrs.ia_mode = (umode_t)((mode & 07777) | (kn->mode & ~07777));
  newattrs.ia_valid = ATTR_MODE;
  int rc = kernfs_setattr(kn, &newattrs);
  kernfs_put(kn);
  return rc;
}

void sysfs_remove_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns) {
  kernfs_remove_by_name_ns(kobj->sd, attr->name, ns);
}

bool sysfs_remove_file_self(struct kobject *kobj, const struct attribute *attr) {
  struct kernfs_node *kn = kernfs_find_and_get(kobj->sd, attr->name);
  // A missing file is warned about once and reported as false.
  if (WARN_ON_ONCE(!kn)) return false;
  bool ret = kernfs_remove_self(kn);
  kernfs_put(kn);
  return ret;
}

void sysfs_remove_files(struct kobject *kobj, const struct attribute **ptr) {
  // The array ends at its first null entry.
  for (int i = 0; ptr[i]; i++) sysfs_remove_file(kobj, ptr[i]);
}

void sysfs_remove_file_from_group(struct kobject *kobj, const struct attribute *attr, const char *group) {
  struct kernfs_node *parent = sysfs_group_dir(kobj, group);
  if (!parent) return;
  // A missing group directory is not an error: there is nothing to remove.
  kernfs_remove_by_name_ns(parent, attr->name, nullptr);
  kernfs_put(parent);
}

int sysfs_create_bin_file(struct kobject *kobj, const struct bin_attribute *attr) {
  if (WARN_ON(!kobj || !kobj->sd || !attr)) return -EINVAL;
  // sysfs_add_file_mode_ns turns this embedded attribute back into its bin_attribute with a plain
  // cast, because is_bin is true.
  return sysfs_add_file(kobj->sd, &attr->attr, true);
}

void sysfs_remove_bin_file(struct kobject *kobj, const struct bin_attribute *attr) {
  kernfs_remove_by_name_ns(kobj->sd, attr->attr.name, nullptr);
}

static void sysfs_notify_now(struct kobject *kobj, const char *dir, const char *attr) {
  struct kernfs_node *kn = kobj->sd;
  // The starting node gets its own reference, because each step of the walk puts the node it
  // leaves.
  kernfs_get(kn);
  const char *names[] = {dir, attr};
  // The walk descends to dir, then to attr, and skips either one when it is null. For example, a
  // null dir and an attr of "x" notify kobj's own "x".
  for (const char *name : names) {
    // Once a look-up fails, kn stays null and the remaining names are skipped.
    if (!kn || !name) continue;
    struct kernfs_node *tmp = kernfs_find_and_get(kn, name);
    kernfs_put(kn);
    kn = tmp;
  }
  // Only a node that was actually found gets the notification.
  if (kn) {
    kernfs_notify(kn);
    kernfs_put(kn);
  }
}

// A notification from interrupt context: the look-up sleeps, so it runs as work on copies of
// the names, with the kobject held.
struct sysfs_notify_req {
  struct work_struct work;
  // Held with kobject_get until the work has run, so the kobject outlives the request.
  struct kobject *kobj;
  // Copies of the caller's names, freed by the worker; either may be null.
  char *dir;
  char *attr;
};

static void sysfs_notify_workfn(struct work_struct *work) {
  struct sysfs_notify_req *req = container_of(work, struct sysfs_notify_req, work);
  // The notification happens before the reference is dropped, since the walk starts from kobj->sd.
  sysfs_notify_now(req->kobj, req->dir, req->attr);
  kobject_put(req->kobj);
  kfree(req->dir);
  kfree(req->attr);
  kfree(req);
}

void sysfs_notify(struct kobject *kobj, const char *dir, const char *attr) {
  // Outside interrupt context the look-up may sleep, so it runs right away.
  if (!in_interrupt()) {
    sysfs_notify_now(kobj, dir, attr);
    return;
  }
  // Allocations here must not sleep; if any fails, the notification is dropped without an error.
  auto *req = static_cast<struct sysfs_notify_req *>(kzalloc(sizeof(struct sysfs_notify_req), GFP_ATOMIC));
  if (!req) return;
  req->dir = dir ? kstrdup(dir, GFP_ATOMIC) : nullptr;
  req->attr = attr ? kstrdup(attr, GFP_ATOMIC) : nullptr;
  // A copy is missing only if a name was given and its copy failed; names that were null stay null
  // and are not an error.
  if ((dir && !req->dir) || (attr && !req->attr)) {
    kfree(req->dir);
    kfree(req->attr);
    kfree(req);
    return;
  }
  // The reference is taken only after every allocation has succeeded, so the failure path above
  // has nothing to put.
  req->kobj = kobject_get(kobj);
  INIT_WORK(&req->work, sysfs_notify_workfn);
  schedule_work(&req->work);
}
