// Benchmark ("ktest=bench_vfs", make bench): open and close from user mode, in emulated
// instructions per open-and-close pair beyond two unimplemented rows' round trips (the same
// loop): of a cached testfs file, and of a character-device node reached through the
// device-number map.
#include <vorex/cdev.h>
#include <vorex/fs.h>
#include <vorex/root_dev.h>
#include <vorex/ktest.h>
#include <vorex/printk.h>

#include "namei_fixture.h"
#include "rw_fixture.h"
#include "user_mode.h"

using namespace ktest_user;

#define SNIPPET(name, body) USER_SNIPPET(openbench, name, body)

// Stores the one-letter name `c` at the data page, then 1000 times: v0 = row `nr1` with a0 = the
// name, a1 = a2 = 0; then row `nr2` with a0 = the first call's result.
#define PAIR_LOOP(nr1, nr2)                                                                          \
  "\tlui $17, 0x40\n\tori $17, $17, 0x1000\n\tli $8, 0x63\n\tsb $8, 0($17)\n\tsb $0, 1($17)\n"         \
  "\tli $16, 1000\n1:\tli $2, " #nr1 "\n\tmove $4, $17\n\tmove $5, $0\n\tmove $6, $0\n\tsyscall\n"     \
  "\tmove $4, $2\n\tli $2, " #nr2 "\n\tsyscall\n"                                                     \
  "\taddiu $16, $16, -1\n\tbnez $16, 1b\n\tnop\n\tli $2, 0x7E57\n\tsyscall"

SNIPPET(bench_empty_pair, PAIR_LOOP(4017, 4017))
SNIPPET(bench_open_close, PAIR_LOOP(4005, 4006))

namespace {

int dev_opens;
int bench_dev_open(struct inode *, struct file *) {
  dev_opens++;
  return 0;
}
constinit const struct file_operations bench_dev_fops = {.open = bench_dev_open};

}  // namespace

KTEST_ALONE(bench_vfs, open_and_close_calls) {
  namei_fixture::tree t;
  rw_fixture::table fds;
  KASSERT_TRUE(t.ok && fds.ok);
  struct dentry *dir = t.dir(nullptr, "f");
  struct dentry *devdir = t.dir(nullptr, "dev");
  KASSERT_TRUE(dir && devdir && t.file(dir, "c"));
  struct cdev *cdev = cdev_alloc();
  KASSERT_TRUE(cdev != nullptr);
  cdev->ops = &bench_dev_fops;
  KASSERT_EQ(0, cdev_add(cdev, MKDEV(240, 0), 1));
  KASSERT_TRUE(namei_fixture::tree::keep(testfs_mknod(devdir, "c", S_IFCHR | 0666, MKDEV(240, 0))));

  u32 base = syscall_snippet_instructions(bench_empty_pair, current);
  struct {
    const char *what;
    const char *cwd;
  } runs[] = {{"open + close of a cached testfs file", "/f"}, {"open + close of a character device", "/dev"}};
  for (const auto &r : runs) {
    struct path where;
    KASSERT_EQ(0, namei_fixture::walk(r.cwd, LK_FOLLOW | LK_DIRECTORY, &where));
    set_fs_pwd(current->fs, &where);
    path_put(&where);
    int opens = atomic_read(&testfs_counts.opens) + dev_opens;
    u32 n = syscall_snippet_instructions(bench_open_close, current);
    KEXPECT_TRUE(base && n > base);
    // Every open reached the file's own open, and every close left descriptor 0 free again.
    KEXPECT_EQ(opens + 1000, atomic_read(&testfs_counts.opens) + dev_opens);
    KEXPECT_TRUE(fds.file(0) == nullptr);
    printk("ktest: bench %s: %u instructions per pair beyond two empty calls\n", r.what, (n - base) / 1000);
  }
  cdev_del(cdev);
}
