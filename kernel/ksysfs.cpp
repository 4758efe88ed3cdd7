// /sys/kernel: the directory of kernel-wide attributes, with the uevent, capability and RCU
// switches, the image's build-identifier note, and /sys/kernel/mm for the memory code's
// directories.
#include <asm/sections.h>
#include <vorex/capability.h>
#include <vorex/errno.h>
#include <vorex/init.h>
#include <vorex/kobject.h>
#include <vorex/printk.h>
#include <vorex/rcupdate.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <vorex/sysctl.h>
#include <vorex/sysfs.h>

// Set by ksysfs_init and put back to null if any step there fails; mm_sysfs_init later creates the
// "mm" directory under it.
struct kobject *kernel_kobj;
struct kobject *mm_kobj;

static ssize_t uevent_seqnum_show(struct kobject *, struct kobj_attribute *, char *buf) {
  return sprintf(buf, "%llu\n", (unsigned long long)uevent_seqnum);
}

static ssize_t uevent_helper_show(struct kobject *, struct kobj_attribute *, char *buf) {
  return sprintf(buf, "%s\n", uevent_helper);
}

// The helper's path, without a final newline; a path that does not fit is refused whole.
static ssize_t uevent_helper_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count) {
  // The extra byte is for the terminator: if UEVENT_HELPER_PATH_LEN were 256, a 255-byte write
  // would fit and a 256-byte one would get -ENOENT with the old path left as it was.
  if (count + 1 > UEVENT_HELPER_PATH_LEN) return -ENOENT;
  memcpy(uevent_helper, buf, count);
  uevent_helper[count] = '\0';
  // Only one trailing newline is dropped, so "echo /sbin/h" (8 bytes) stores 7 characters. The
  // count test keeps an empty write from indexing before the buffer.
  if (count && uevent_helper[count - 1] == '\n') uevent_helper[count - 1] = '\0';
  // The full count, newline included, is reported as consumed, so the writer does not retry.
  return (ssize_t)count;
}

static ssize_t fscaps_show(struct kobject *, struct kobj_attribute *, char *buf) {
  return sprintf(buf, "%d\n", file_caps_enabled);
}

// These wrappers adapt the kobject attribute signature to the RCU switches, which take only the
// buffer and count.
static ssize_t rcu_expedited_attr_show(struct kobject *, struct kobj_attribute *, char *buf) {
  return rcu_expedited_show(buf);
}
static ssize_t rcu_expedited_attr_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count) {
  return rcu_expedited_store(buf, count);
}
static ssize_t rcu_normal_attr_show(struct kobject *, struct kobj_attribute *, char *buf) { return rcu_normal_show(buf); }
static ssize_t rcu_normal_attr_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count) {
  return rcu_normal_store(buf, count);
}

// Attributes without a store routine are given mode 0444; the writable ones are 0644.
static struct kobj_attribute uevent_seqnum_attr = {{"uevent_seqnum", 0444}, uevent_seqnum_show, nullptr};
static struct kobj_attribute uevent_helper_attr = {{"uevent_helper", 0644}, uevent_helper_show, uevent_helper_store};
static struct kobj_attribute fscaps_attr = {{"fscaps", 0444}, fscaps_show, nullptr};
static struct kobj_attribute rcu_expedited_attr = {{"rcu_expedited", 0644}, rcu_expedited_attr_show,
                                                   rcu_expedited_attr_store};
static struct kobj_attribute rcu_normal_attr = {{"rcu_normal", 0644}, rcu_normal_attr_show, rcu_normal_attr_store};

// The null entry ends the list that sysfs_create_group walks.
static struct attribute *kernel_attrs[] = {
    &uevent_seqnum_attr.attr, &uevent_helper_attr.attr, &fscaps_attr.attr,
    &rcu_expedited_attr.attr, &rcu_normal_attr.attr,    nullptr,
};
static const struct attribute_group kernel_attr_group = {nullptr, nullptr, nullptr, kernel_attrs, nullptr};

// "notes": the image's note section as it was linked (the build identifier), read at any offset;
// sysfs keeps reads within the file's size.
static ssize_t notes_read(struct file *, struct kobject *, struct bin_attribute *, char *buf, loff_t off,
                          size_t count) {
  memcpy(buf, __start_notes + off, count);
  return (ssize_t)count;
}
// The size stays 0 until ksysfs_init measures the note section.
static struct bin_attribute notes_attr = {{"notes", 0444}, 0, nullptr, notes_read, nullptr, nullptr};

static int __init ksysfs_init() {
  kernel_kobj = kobject_create_and_add("kernel", nullptr);
  if (!kernel_kobj) return -ENOMEM;
  int error = sysfs_create_group(kernel_kobj, &kernel_attr_group);
  if (!error) {
    // The size must be set before the file is created, because sysfs uses it to bound reads.
    notes_attr.size = (size_t)(__stop_notes - __start_notes);
    error = sysfs_create_bin_file(kernel_kobj, &notes_attr);
    // Removing the group means a failure leaves no half-built directory behind.
    if (error) sysfs_remove_group(kernel_kobj, &kernel_attr_group);
  }
  if (error) {
    kobject_put(kernel_kobj);
    // Nulling the pointer stops later users from reaching a released kobject.
    kernel_kobj = nullptr;
    return error;
  }
  return 0;
}
core_initcall(ksysfs_init);

static int __init mm_sysfs_init() {
  // This runs at the postcore stage, after ksysfs_init at the core stage, so kernel_kobj is
  // already set unless that step failed.
  mm_kobj = kobject_create_and_add("mm", kernel_kobj);
  return mm_kobj ? 0 : -ENOMEM;
}
postcore_initcall(mm_sysfs_init);
