// Benchmarks ("ktest=bench_kernfs", make bench), in emulated instructions per operation (Count
// runs at half the instruction rate): open, read and close of a one-page sysfs attribute; one
// directory entry per listing call in a 1,000-entry directory; a name look-up among 1,000
// children.
#include <asm/mipsregs.h>
#include <vorex/kobject.h>
#include <vorex/ktest.h>
#include <vorex/printk.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <vorex/sysfs.h>

#include "fs/kernfs/tests/kernfs_fixture.h"

namespace {

// Writes 4000 bytes, so each timed read below expects exactly 4000 bytes back.
ssize_t page_show(struct kobject *, struct attribute *, char *buf) {
  memset(buf, 'p', 4000);
  return 4000;
}
const struct sysfs_ops page_ops = {.show = page_show};
const struct kobj_type page_ktype = {.sysfs_ops = &page_ops};
struct attribute page_attr = {"page", 0444};

int one_show(struct seq_file *, void *) { return 0; }
const struct kernfs_ops one_ops = {.seq_show = one_show};

constexpr u32 kRuns = 50;
constexpr int kChildren = 1000;

// A 1,000-child directory in a hierarchy of its own.
struct big_dir {
  kt_hier h;
  // Children are named child0000 to child0999, the same zero-padded names the look-up benchmark
  // rebuilds. Each is a read-only file whose show writes nothing.
  big_dir() {
    char name[16];
    for (int i = 0; i < kChildren; i++) {
      snprintf(name, sizeof(name), "child%04d", i);
      __kernfs_create_file(h.top(), name, 0444, 0, &one_ops, nullptr, nullptr, nullptr);
    }
  }
};

}  // namespace

KTEST_ALONE(bench_kernfs, attribute_open_read_close) {
  struct file_system_type *type = get_fs_type("sysfs");
  KASSERT_TRUE(type);
  struct vfsmount *mnt = vfs_kern_mount(type, MS_KERNMOUNT, "sysfs", nullptr);
  KASSERT_TRUE(!IS_ERR(mnt));
  // The static object is reset to zero at the start of each run, so no field carries over from an
  // earlier run.
  static struct kobject kobj;
  kobj = {};
  kobj.name = "vx_bench";
  kobj.ktype = &page_ktype;
  KASSERT_EQ(0, sysfs_create_dir_ns(&kobj, nullptr));
  KASSERT_EQ(0, sysfs_create_file(&kobj, &page_attr));
  struct kernfs_node *kn = kernfs_find_and_get(kobj.sd, "page");
  static char buf[8192];
  u32 failures = 0;
  u32 c0 = read_c0_count();
  for (u32 i = 0; i < kRuns; i++) {
    struct file file;
    // A failed open or a short read is counted, not fatal, so the loop always runs kRuns times. An
    // open that fails skips the read and close for that run.
    if (kt_open(mnt, kn, &file, FM_READ)) {
      failures++;
      continue;
    }
    if (kt_read_all(&file, buf, sizeof(buf), sizeof(buf)) != 4000) failures++;
    testfs_close(&file);
  }
  // Count ticks once per two instructions, hence the doubling. For example, 100,000 ticks over 50
  // runs give 200,000 / 50 = 4,000 instructions per operation. Unsigned subtraction gives the
  // right difference across one wrap of the counter.
  u32 per_op = (read_c0_count() - c0) * 2 / kRuns;
  KEXPECT_EQ(0u, failures);
  printk("ktest: bench open, read and close of a one-page sysfs attribute %u instructions per operation\n", per_op);
  // Teardown runs in reverse order of setup: the node reference, then the kobject's directory,
  // then the mount.
  kernfs_put(kn);
  sysfs_remove_dir(&kobj);
  mntput(mnt);
}

KTEST_ALONE(bench_kernfs, listing_one_entry_per_call) {
  big_dir d;
  KASSERT_TRUE(d.h.ok());
  struct file dir;
  KASSERT_EQ(0, kt_open(d.h.mnt, d.h.top(), &dir, FM_READ));
  static struct kt_listing l;
  int entries = 0;
  u32 c0 = read_c0_count();
  for (;;) {
    l.n = 0;  // only the count matters here
    if (!kt_list_one(&dir, &l)) break;
    entries++;
  }
  // Each call yields one entry, so the time is divided by the entries counted. The expected 1,002
  // are the 1,000 children plus two more entries the listing returns.
  u32 per_op = (read_c0_count() - c0) * 2 / (u32)entries;
  KEXPECT_EQ(kChildren + 2, entries);
  printk("ktest: bench listing of a 1000-entry kernfs directory, one entry per call %u instructions per entry\n",
         per_op);
  testfs_close(&dir);
}

KTEST_ALONE(bench_kernfs, find_among_1000_children) {
  big_dir d;
  KASSERT_TRUE(d.h.ok());
  char name[16];
  u32 misses = 0;
  u32 c0 = read_c0_count();
  for (int i = 0; i < kChildren; i++) {
    snprintf(name, sizeof(name), "child%04d", i);
    // kernfs_mutex is taken and released around each look-up, so its cost is part of every
    // measured operation.
    mutex_guard g(&kernfs_mutex);
    if (!kernfs_find_ns(d.h.top(), name, nullptr)) misses++;
  }
  u32 per_op = (read_c0_count() - c0) * 2 / kChildren;
  KEXPECT_EQ(0u, misses);
  printk("ktest: bench kernfs_find_ns in a 1000-child directory %u instructions per look-up\n", per_op);
}
