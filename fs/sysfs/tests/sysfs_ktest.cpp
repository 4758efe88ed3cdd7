// sysfs with test kobjects under the real /sys hierarchy: attribute files, binary files, groups
// (and the clean-up of failed multi-file calls), modes that survive inode eviction, links,
// notification and the mount.
#include <vorex/errno.h>
#include <vorex/interrupt.h>
#include <vorex/irqflags.h>
#include <vorex/kobject.h>
#include <vorex/ktest.h>
#include <vorex/namei.h>
#include <vorex/seq_file.h>
#include <vorex/sprintf.h>
#include <vorex/stat.h>
#include <vorex/string.h>
#include <vorex/sysfs.h>
#include <vorex/workqueue.h>
#include <vorex/xattr.h>

#include "fs/kernfs/tests/kernfs_fixture.h"
#include "log_scan.h"
#include "wait_until.h"

namespace {

// An attribute whose show writes `fill` bytes of text (or "text\n") and whose store records.
struct test_attr {
  struct attribute attr;
  // When fill is 0, show writes the fixed 21-byte text. Otherwise it writes that many 'x' bytes.
  size_t fill;
};
// Set by test_store: how many stores reached the kobject, and the length of the last one.
int stores;
size_t stored_len;

ssize_t test_show(struct kobject *, struct attribute *attr, char *buf) {
  const struct test_attr *ta = container_of(attr, struct test_attr, attr);
  // strlcpy returns the source length, 20 characters plus the newline, so 21.
  if (!ta->fill) return (ssize_t)strlcpy(buf, "0123456789abcdefghij\n", 4096);
  memset(buf, 'x', ta->fill);
  return (ssize_t)ta->fill;
}

ssize_t test_store(struct kobject *, struct attribute *, const char *, size_t count) {
  stores++;
  stored_len = count;
  return (ssize_t)count;
}

const struct sysfs_ops test_sysfs_ops = {.show = test_show, .store = test_store};
const struct kobj_type test_ktype = {.sysfs_ops = &test_sysfs_ops};

struct test_attr a_text = {{"text", 0644}, 0};
// A fill of 4096 makes show return a whole page, which the read path cuts short and reports.
struct test_attr a_page = {{"page", 0444}, 4096};
struct test_attr a_ro = {{"ro", 0444}, 0};
struct test_attr a_wo = {{"wo", 0200}, 0};

// A kobject with a directory under /sys, removed with it at the end of the case.
struct test_kobj {
  struct kobject kobj = {};
  explicit test_kobj(const char *name, struct kobject *parent = nullptr) {
    kobject_init(&kobj, &test_ktype);
    kobj.name = name;
    kobj.parent = parent;
    // A failed directory creation leaves sd null, which the tests check before going on.
    if (sysfs_create_dir_ns(&kobj, nullptr)) kobj.sd = nullptr;
  }
  // Removing the directory also takes away the files and groups created in it.
  ~test_kobj() { sysfs_remove_dir(&kobj); }
};

// Returns nullptr on any failure. MS_KERNMOUNT makes sysfs_mount skip the namespace permission
// check. Each mount returned must be released with mntput.
struct vfsmount *sysfs_test_mount() {
  struct file_system_type *type = get_fs_type("sysfs");
  if (!type) return nullptr;
  struct vfsmount *mnt = vfs_kern_mount(type, MS_KERNMOUNT, "sysfs", nullptr);
  return IS_ERR(mnt) ? nullptr : mnt;
}

// Opens the file `name` of a kobject's directory.
int open_attr(struct vfsmount *mnt, struct kobject *kobj, const char *name, struct file *file, unsigned int mode) {
  // The node reference is held only while opening. The open file does not depend on it afterwards.
  struct kernfs_node *kn = kernfs_find_and_get(kobj->sd, name);
  if (!kn) return -ENOENT;
  int err = kt_open(mnt, kn, file, mode);
  kernfs_put(kn);
  return err;
}

bool has(struct kobject *kobj, const char *name) {
  struct kernfs_node *kn = kernfs_find_and_get(kobj->sd, name);
  kernfs_put(kn);
  // After the put, kn is only compared against null and not dereferenced.
  return kn != nullptr;
}

// Scans every log record since sequence `from` for the substring `text`.
bool logged_since(u64 from, const char *text) {
  bool found = false;
  log_each_since(from, [&](const char *t, size_t len) {
    if (strnstr(t, text, len)) found = true;
  });
  return found;
}

}  // namespace

// Plain attributes: the text read in small pieces, a show of a whole page cut with a message
// naming it, an empty write that never reaches store, and open refused by mode even for root.
KTEST_LATE(sysfs, attribute_files) {
  struct vfsmount *mnt = sysfs_test_mount();
  KASSERT_TRUE(mnt);
  test_kobj k("vx_attrs");
  KASSERT_TRUE(k.kobj.sd);
  KASSERT_EQ(0, sysfs_create_file(&k.kobj, &a_text.attr));
  KASSERT_EQ(0, sysfs_create_file(&k.kobj, &a_page.attr));
  KASSERT_EQ(0, sysfs_create_file(&k.kobj, &a_ro.attr));
  KASSERT_EQ(0, sysfs_create_file(&k.kobj, &a_wo.attr));

  static char buf[8192];
  struct file file;
  KASSERT_EQ(0, open_attr(mnt, &k.kobj, "text", &file, FM_READ | FM_WRITE));
  // Reading in 10-byte pieces (10 + 10 + 1) must still yield all 21 bytes of the text.
  KEXPECT_EQ(21L, kt_read_all(&file, buf, sizeof(buf), 10));
  KEXPECT_EQ(0, strcmp("0123456789abcdefghij\n", buf));
  stores = 0;
  // A zero-length write returns 0 without calling store, so the counter stays 0.
  KEXPECT_EQ(0L, (long)file.f_op->write(&file, "", 0, &file.f_pos));
  KEXPECT_EQ(0, stores);
  // Three bytes reach store once, and the write reports all three.
  KEXPECT_EQ(3L, (long)file.f_op->write(&file, "42\n", 3, &file.f_pos));
  KEXPECT_EQ(1, stores);
  testfs_close(&file);

  u64 from = log_seq_now();
  KASSERT_EQ(0, open_attr(mnt, &k.kobj, "page", &file, FM_READ));
  // Show returned 4096 bytes, a full page. The read keeps 4095 and logs a message that names the
  // routine.
  KEXPECT_EQ(4095L, kt_read_all(&file, buf, sizeof(buf), sizeof(buf)));
  testfs_close(&file);
  // The routine is named as the symbol printer names it (its address when there is no table).
  char want[96];
  snprintf(want, sizeof(want), "fill_read_buffer: %pS returned bad count", reinterpret_cast<void *>(test_show));
  KEXPECT_TRUE(logged_since(from, want));

  // "ro" is 0444, so a write open is refused. "wo" is 0200, so a read open is refused.
  KEXPECT_EQ(-EACCES, open_attr(mnt, &k.kobj, "ro", &file, FM_WRITE));
  KEXPECT_EQ(-EACCES, open_attr(mnt, &k.kobj, "wo", &file, FM_READ));
  mntput(mnt);
}

namespace {

char bin_data[100];
// Copies exactly off and count as given. The test below relies on the caller to keep them within
// the 100-byte size.
ssize_t bin_read(struct file *, struct kobject *, struct bin_attribute *, char *buf, loff_t off, size_t count) {
  memcpy(buf, bin_data + off, count);
  return (ssize_t)count;
}
ssize_t bin_write(struct file *, struct kobject *, struct bin_attribute *, char *buf, loff_t off, size_t count) {
  memcpy(bin_data + off, buf, count);
  return (ssize_t)count;
}
struct bin_attribute a_bin = {{"bin", 0644}, 100, nullptr, bin_read, bin_write, nullptr};

}  // namespace

KTEST_LATE(sysfs, binary_attribute_is_bounded_by_its_size) {
  struct vfsmount *mnt = sysfs_test_mount();
  KASSERT_TRUE(mnt);
  test_kobj k("vx_bin");
  KASSERT_EQ(0, sysfs_create_bin_file(&k.kobj, &a_bin));
  struct file file;
  KASSERT_EQ(0, open_attr(mnt, &k.kobj, "bin", &file, FM_READ | FM_WRITE));
  char buf[64];
  loff_t pos = 80;
  // 50 bytes asked at offset 80 of a 100-byte attribute: only 100 - 80 = 20 are returned.
  KEXPECT_EQ(20L, (long)file.f_op->read(&file, buf, 50, &pos));
  pos = 100;
  // A write starting exactly at the size has no room and fails with -EFBIG.
  KEXPECT_EQ(-EFBIG, (long)file.f_op->write(&file, "x", 1, &pos));
  pos = 90;
  // From offset 90, only 10 of the 50 bytes fit.
  KEXPECT_EQ(10L, (long)file.f_op->write(&file, buf, 50, &pos));
  testfs_close(&file);
  mntput(mnt);
}

namespace {

// g2's 0666 lies outside the allowed 0664 and is used to test masking.
struct test_attr g1 = {{"g1", 0444}, 0}, g2 = {{"g2", 0666}, 0}, g3 = {{"g3", 0444}, 0};
struct attribute *group_attrs[] = {&g1.attr, &g2.attr, &g3.attr, nullptr};

// n is the attribute's index in group_attrs, so index 1 (g2) gets mode 0 and is left out.
umode_t hide_second(struct kobject *, struct attribute *attr, int n) { return n == 1 ? 0 : attr->mode; }

umode_t mode_of(struct kobject *kobj, const char *name) {
  struct kernfs_node *kn = kernfs_find_and_get(kobj->sd, name);
  umode_t mode = kn ? kn->mode : 0;
  kernfs_put(kn);
  return mode;
}

}  // namespace

KTEST_LATE(sysfs, groups) {
  test_kobj k("vx_groups");
  KASSERT_TRUE(k.kobj.sd);

  // Modes outside 0664 warn and are masked.
  const struct attribute_group plain = {.attrs = group_attrs};
  u64 from = log_seq_now();
  KASSERT_EQ(0, sysfs_create_group(&k.kobj, &plain));
  KEXPECT_TRUE(logged_since(from, "Attribute g2: Invalid permissions 0666"));
  // 0666 & 0664 = 0664: the write bit for others is dropped.
  KEXPECT_EQ((umode_t)(S_IFREG | 0664), mode_of(&k.kobj, "g2"));
  KEXPECT_EQ((umode_t)(S_IFREG | 0444), mode_of(&k.kobj, "g1"));
  sysfs_remove_group(&k.kobj, &plain);
  KEXPECT_TRUE(!has(&k.kobj, "g1") && !has(&k.kobj, "g3"));

  // Visibility leaves the second out; a second creation is a duplicate.
  const struct attribute_group named = {.name = "grp", .is_visible = hide_second, .attrs = group_attrs};
  // A named group gets its own directory "grp" under the kobject.
  KASSERT_EQ(0, sysfs_create_group(&k.kobj, &named));
  struct kernfs_node *dir = kernfs_find_and_get(k.kobj.sd, "grp");
  KASSERT_TRUE(dir);
  struct kernfs_node *f1 = kernfs_find_and_get(dir, "g1"), *f2 = kernfs_find_and_get(dir, "g2"),
                     *f3 = kernfs_find_and_get(dir, "g3");
  KEXPECT_TRUE(f1 && !f2 && f3);
  kernfs_put(f1);
  kernfs_put(f3);
  kernfs_put(dir);
  from = log_seq_now();
  // The directory "grp" already exists, so the second creation fails and logs the full path.
  KEXPECT_EQ(-EEXIST, sysfs_create_group(&k.kobj, &named));
  KEXPECT_TRUE(logged_since(from, "sysfs: cannot create duplicate filename '/vx_groups/grp'"));
  sysfs_remove_group(&k.kobj, &named);
}

// Failed multi-file calls remove only what they created: a file of the same name made earlier
// by another owner stays.
KTEST_LATE(sysfs, failed_calls_keep_other_files) {
  test_kobj k("vx_cleanup");
  KASSERT_TRUE(k.kobj.sd);
  static struct test_attr other_g2 = {{"g2", 0444}, 0}, other_g3 = {{"g3", 0444}, 0};

  KASSERT_EQ(0, sysfs_create_file(&k.kobj, &other_g2.attr));
  const struct attribute *files[] = {&g1.attr, &g2.attr, &g3.attr, nullptr};
  // g1 is made, then g2 clashes with the other owner's g2. g1 is removed and g3 is never tried.
  KEXPECT_EQ(-EEXIST, sysfs_create_files(&k.kobj, files));
  KEXPECT_TRUE(!has(&k.kobj, "g1"));
  KEXPECT_TRUE(has(&k.kobj, "g2"));
  KEXPECT_TRUE(!has(&k.kobj, "g3"));
  sysfs_remove_file(&k.kobj, &other_g2.attr);

  KASSERT_EQ(0, sysfs_create_file(&k.kobj, &other_g3.attr));
  const struct attribute_group plain = {.attrs = group_attrs};
  // g1 and g2 are made and then removed when g3 clashes. The earlier g3 remains.
  KEXPECT_EQ(-EEXIST, sysfs_create_group(&k.kobj, &plain));
  KEXPECT_TRUE(!has(&k.kobj, "g1") && !has(&k.kobj, "g2"));
  KEXPECT_TRUE(has(&k.kobj, "g3"));
}

// A mode change lives on the node: an inode made after eviction shows it. Directories count
// their subdirectories as links.
KTEST_LATE(sysfs, attributes_outlive_inodes) {
  struct vfsmount *mnt = sysfs_test_mount();
  KASSERT_TRUE(mnt);
  test_kobj k("vx_chmod");
  // Three subdirectories, which later raise the directory's link count.
  test_kobj s1("s1", &k.kobj), s2("s2", &k.kobj), s3("s3", &k.kobj);
  KASSERT_EQ(0, sysfs_create_file(&k.kobj, &a_text.attr));
  KASSERT_EQ(0, sysfs_create_file(&k.kobj, &a_ro.attr));

  struct kernfs_node *kn = kernfs_find_and_get(k.kobj.sd, "text");
  KASSERT_TRUE(kn);
  struct dentry *d = kernfs_node_dentry(kn, mnt->mnt_sb);
  KASSERT_TRUE(!IS_ERR(d) && d->d_inode);
  KEXPECT_EQ((umode_t)(S_IFREG | 0644), d->d_inode->i_mode);
  KEXPECT_EQ(0, sysfs_chmod_file(&k.kobj, &a_text.attr, 0600));
  // Invalidating the dentry and shrinking the cache evicts the inode; ilookup returning null
  // proves it. The next dentry then gets a fresh inode built from the node.
  d_invalidate(d);
  dput(d);
  shrink_dcache_sb(mnt->mnt_sb);
  KEXPECT_TRUE(ilookup(mnt->mnt_sb, kn->ino) == nullptr);
  d = kernfs_node_dentry(kn, mnt->mnt_sb);
  KASSERT_TRUE(!IS_ERR(d) && d->d_inode);
  struct kstat st;
  KEXPECT_EQ(0, d->d_inode->i_op->getattr(mnt, d, &st));
  KEXPECT_EQ((umode_t)(S_IFREG | 0600), st.mode);

  dput(d);
  kernfs_put(kn);

  d = kernfs_node_dentry(k.kobj.sd, mnt->mnt_sb);
  KASSERT_TRUE(!IS_ERR(d));
  KEXPECT_EQ(0, d->d_inode->i_op->getattr(mnt, d, &st));
  // Three subdirectories on top of the directory's own two links give 5.
  KEXPECT_EQ(5u, st.nlink);
  dput(d);
  mntput(mnt);
}

namespace {

// The link's text through the VFS.
long link_text(struct vfsmount *mnt, struct kobject *kobj, const char *name, char *buf, int size) {
  struct kernfs_node *kn = kernfs_find_and_get(kobj->sd, name);
  if (!kn) return -ENOENT;
  struct dentry *d = kernfs_node_dentry(kn, mnt->mnt_sb);
  kernfs_put(kn);
  if (IS_ERR(d)) return PTR_ERR(d);
  // One byte is kept back for the terminating NUL written below.
  int n = d->d_inode->i_op->readlink(d, buf, size - 1);
  dput(d);
  if (n >= 0) buf[n] = '\0';
  return n;
}

}  // namespace

KTEST_LATE(sysfs, links_follow_their_target) {
  struct vfsmount *mnt = sysfs_test_mount();
  KASSERT_TRUE(mnt);
  test_kobj a("vx_la"), b("vx_lb"), c("c", &a.kobj), gone("vx_gone");
  KASSERT_EQ(0, sysfs_create_link(&b.kobj, &c.kobj, "to_c"));
  char buf[64];
  // From vx_lb the link climbs one level and enters vx_la/c: "../vx_la/c" is 10 characters.
  KEXPECT_EQ(10L, link_text(mnt, &b.kobj, "to_c", buf, sizeof(buf)));
  KEXPECT_EQ(0, strcmp("../vx_la/c", buf));
  KASSERT_EQ(0, sysfs_move_dir_ns(&c.kobj, &b.kobj, nullptr));
  // After the move, c sits in vx_lb beside the link, so the text shrinks to "c". The link follows
  // its target.
  KEXPECT_EQ(1L, link_text(mnt, &b.kobj, "to_c", buf, sizeof(buf)));
  KEXPECT_EQ(0, strcmp("c", buf));

  // gone's directory is removed, so a link to it finds no target and fails with -ENOENT.
  sysfs_remove_dir(&gone.kobj);
  KEXPECT_EQ(-ENOENT, sysfs_create_link(&b.kobj, &gone.kobj, "to_gone"));
  // The name to_c is taken, so the quiet variant still refuses, whatever the target.
  KEXPECT_EQ(-EEXIST, sysfs_create_link_nowarn(&b.kobj, &a.kobj, "to_c"));
  mntput(mnt);
}

// poll sees a notification, also one sent from a hard interrupt handler.
KTEST_LATE(sysfs, notify_reaches_pollers) {
  struct vfsmount *mnt = sysfs_test_mount();
  KASSERT_TRUE(mnt);
  test_kobj k("vx_notify");
  KASSERT_EQ(0, sysfs_create_file(&k.kobj, &a_ro.attr));
  struct file file;
  KASSERT_EQ(0, open_attr(mnt, &k.kobj, "ro", &file, FM_READ));
  char buf[64];
  // A full read brings poll back to its quiet value before the notification.
  KEXPECT_EQ(21L, kt_read_all(&file, buf, sizeof(buf), sizeof(buf)));
  KEXPECT_EQ(0x45u, file.f_op->poll(&file, nullptr));
  sysfs_notify(&k.kobj, nullptr, "ro");
  // The change is awaited rather than checked at once.
  KEXPECT_WITHIN(100, file.f_op->poll(&file, nullptr) == 0x4fu);

  KEXPECT_EQ(21L, kt_read_all(&file, buf, sizeof(buf), sizeof(buf)));
  KEXPECT_EQ(0x45u, file.f_op->poll(&file, nullptr));
  {
    unsigned long flags;
    // Interrupts are off and hard-interrupt context is entered, so sysfs_notify runs as it would
    // inside a handler.
    local_irq_save(flags);
    irq_enter();
    sysfs_notify(&k.kobj, nullptr, "ro");
    irq_exit();
    local_irq_restore(flags);
  }
  KEXPECT_WITHIN(100, file.f_op->poll(&file, nullptr) == 0x4fu);
  // The deferred notification holds the kobject until its work is done.
  flush_scheduled_work();
  // Once the work has run, only the test_kobj's own reference is left.
  KEXPECT_EQ(1, atomic_read(&k.kobj.refcount));
  testfs_close(&file);
  mntput(mnt);
}

KTEST_LATE(sysfs, one_super_block_per_namespace) {
  struct vfsmount *m1 = sysfs_test_mount(), *m2 = sysfs_test_mount();
  KASSERT_TRUE(m1 && m2);
  // Two kernel mounts in the same network namespace share one super block.
  KEXPECT_TRUE(m1->mnt_sb == m2->mnt_sb);
  KEXPECT_EQ((unsigned long)SYSFS_MAGIC, m1->mnt_sb->s_magic);
  KEXPECT_TRUE(kernfs_root_from_sb(m1->mnt_sb) != nullptr);
  mntput(m1);
  mntput(m2);
}

// Only the trusted name space is kept (on the node): "user." names are refused, and "security."
// ones are not supported without a security module.
KTEST_LATE(sysfs_xattr, trusted_names_are_kept_and_listed) {
  struct vfsmount *mnt = sysfs_test_mount();
  KASSERT_TRUE(mnt);
  test_kobj k("vx_xattr");
  KASSERT_EQ(0, sysfs_create_file(&k.kobj, &a_text.attr));
  struct kernfs_node *kn = kernfs_find_and_get(k.kobj.sd, "text");
  KASSERT_TRUE(kn);
  struct dentry *d = kernfs_node_dentry(kn, mnt->mnt_sb);
  kernfs_put(kn);
  KASSERT_TRUE(!IS_ERR(d) && d->d_inode);
  const struct inode_operations *iop = d->d_inode->i_op;
  // "user." names are refused outright, while "security." names are unsupported here.
  KEXPECT_EQ(-EINVAL, iop->setxattr(d, "user.x", "1", 1, 0));
  KEXPECT_EQ(-EOPNOTSUPP, iop->setxattr(d, "security.x", "1", 1, 0));
  KEXPECT_EQ(0, iop->setxattr(d, "trusted.x", "1", 1, 0));
  char list[32] = {};
  // "trusted.x" is 9 characters plus its NUL, so the list is 10 bytes.
  KEXPECT_EQ(10L, (long)iop->listxattr(d, list, sizeof(list)));
  KEXPECT_EQ(0, strcmp("trusted.x", list));
  char value[4] = {};
  // Returns the one-byte value stored above.
  KEXPECT_EQ(1L, (long)iop->getxattr(d, "trusted.x", value, sizeof(value)));
  KEXPECT_EQ('1', value[0]);
  dput(d);
  mntput(mnt);
}
