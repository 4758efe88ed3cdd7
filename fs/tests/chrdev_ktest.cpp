// Character-device nodes on the running kernel: an open finds its driver through the number map
// (asking for a module when none serves the number), inodes attach to and detach from devices,
// and the tty and serial ranges show in the /proc/devices lines.
#include <vorex/cdev.h>
#include <vorex/errno.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/ktest.h>
#include <vorex/printk.h>
#include <vorex/root_dev.h>
#include <vorex/seq_file.h>
#include <vorex/string.h>
#include <vorex/tty.h>

#include "module_requests.h"
#include "rw_fixture.h"

namespace {

struct driver_log {
  int opens;
  int releases;
  unsigned int last_minor;
  int answer;
} drv;

int drv_open(struct inode *inode, struct file *) {
  drv.opens++;
  drv.last_minor = iminor(inode);
  return drv.answer;
}
int drv_release(struct inode *, struct file *) {
  drv.releases++;
  return 0;
}
constinit const struct file_operations drv_fops = {.open = drv_open, .release = drv_release};

constinit const struct file_operations none_fops = {};

constexpr unsigned int kMajor = 240;

int refs(struct cdev *p) { return atomic_read(&p->kobj.refcount); }

}  // namespace

KTEST_LATE(chrdev, unserved_numbers_ask_for_a_module) {
  rw_fixture::table t;
  KASSERT_TRUE(t.ok);
  struct dentry *d = t.node(S_IFCHR | 0600, 0, MKDEV(kMajor, 3));
  KASSERT_TRUE(d != nullptr);
  KEXPECT_TRUE(d->d_inode->i_fop == &def_chr_fops);
  char alias[64];
  module_requests requests;
  KASSERT_TRUE(requests.armed());
  struct Case {
    int answer;  // of the module request
    int requests;
    const char *last;
  } cases[] = {{-ENOENT, 1, "char-major-240-3"}, {0, 1, "char-major-240-3"}, {1, 2, "char-major-240"}};
  for (const auto &c : cases) {
    requests.answer(c.answer);
    int before = requests.last(alias, sizeof(alias));
    struct file *f = rw_fixture::open_node(t.fs, d, FM_READ);
    KEXPECT_EQ(-ENXIO, PTR_ERR(f));
    KEXPECT_EQ(c.requests, requests.last(alias, sizeof(alias)) - before);
    KEXPECT_EQ(0, strcmp(c.last, alias));
  }
  KEXPECT_TRUE(d->d_inode->i_cdev == nullptr);
  dput(d);
}

KTEST_LATE(chrdev, opens_reach_the_driver_and_attach_the_inode) {
  rw_fixture::table t;
  KASSERT_TRUE(t.ok);
  struct cdev *p = cdev_alloc();
  KASSERT_TRUE(p != nullptr);
  p->ops = &drv_fops;
  KASSERT_EQ(0, cdev_add(p, MKDEV(kMajor, 0), 4));
  drv = {};
  struct dentry *nodes[5];
  for (unsigned int minor = 0; minor < 5; minor++) {
    nodes[minor] = t.node(S_IFCHR | 0600, 0, MKDEV(kMajor, minor));
    KASSERT_TRUE(nodes[minor] != nullptr);
  }
  for (unsigned int minor = 0; minor < 4; minor++) {
    struct file *f = rw_fixture::open_node(t.fs, nodes[minor], FM_READ);
    KASSERT_TRUE(!IS_ERR(f));
    KEXPECT_EQ(minor, drv.last_minor);
    KEXPECT_TRUE(f->f_op == &drv_fops);
    KEXPECT_TRUE(nodes[minor]->d_inode->i_cdev == p);
    __fput_sync(f);
  }
  KEXPECT_EQ(4, drv.opens);
  KEXPECT_EQ(4, drv.releases);
  KEXPECT_EQ(1, refs(p));  // the files gave their references back; the inodes hold none
  // Past the range: nobody serves (240, 4).
  KEXPECT_EQ(-ENXIO, PTR_ERR(rw_fixture::open_node(t.fs, nodes[4], FM_READ)));

  // A failing driver open gives the device reference back.
  drv.answer = -EIO;
  KEXPECT_EQ(-EIO, PTR_ERR(rw_fixture::open_node(t.fs, nodes[0], FM_READ)));
  KEXPECT_EQ(1, refs(p));
  drv.answer = 0;

  // A path-only file on an attached inode holds no device reference and drops none.
  struct file *f = rw_fixture::open_node(t.fs, nodes[1], FM_READ);
  KASSERT_TRUE(!IS_ERR(f));
  KEXPECT_EQ(2, refs(p));
  struct file *path_only = t.fs.open(nodes[1], FM_PATH, &none_fops);
  KASSERT_TRUE(!IS_ERR(path_only));
  __fput_sync(path_only);
  KEXPECT_EQ(2, refs(p));

  // Deleting the device leaves the open file working; the last put detaches every inode.
  cdev_del(p);
  KEXPECT_TRUE(nodes[1]->d_inode->i_cdev == p);
  __fput_sync(f);
  for (auto *n : nodes) {
    KEXPECT_TRUE(n->d_inode->i_cdev == nullptr);
    KEXPECT_TRUE(list_empty(&n->d_inode->i_devices));
    dput(n);
  }
}

KTEST_LATE(chrdev, registered_drivers_get_their_own_device) {
  rw_fixture::table t;
  KASSERT_TRUE(t.ok);
  int major = __register_chrdev(0, 0, 2, "vxdyn", &drv_fops);
  KASSERT_TRUE(major > 0);
  KEXPECT_EQ(-EBUSY, __register_chrdev((unsigned)major, 1, 1, "clash", &drv_fops));
  struct dentry *d = t.node(S_IFCHR | 0600, 0, MKDEV(major, 1));
  KASSERT_TRUE(d != nullptr);
  drv = {};
  struct file *f = rw_fixture::open_node(t.fs, d, FM_READ);
  KASSERT_TRUE(!IS_ERR(f));
  KEXPECT_EQ(1, drv.opens);
  __fput_sync(f);
  __unregister_chrdev((unsigned)major, 0, 2, "vxdyn");
  KEXPECT_EQ(-ENXIO, PTR_ERR(rw_fixture::open_node(t.fs, d, FM_READ)));
  KEXPECT_TRUE(d->d_inode->i_cdev == nullptr);
  dput(d);
}

namespace {

int show_devices(struct seq_file *m, void *) {
  seq_puts(m, "Character devices:\n");
  for (off_t i = 0; i < CHRDEV_MAJOR_HASH_SIZE; i++) chrdev_show(m, i);
  return 0;
}

}  // namespace

KTEST_LATE(chrdev, proc_devices_lines_and_the_console_nodes) {
  struct file seq = {};
  KASSERT_EQ(0, single_open(&seq, show_devices, nullptr));
  static char text[2048];
  ssize_t n = seq_read(&seq, text, sizeof(text) - 1, &seq.f_pos);
  single_release(nullptr, &seq);
  KASSERT_TRUE(n > 0);
  text[n] = 0;
  KEXPECT_TRUE(strncmp(text, "Character devices:\n", 19) == 0);
  KEXPECT_TRUE(strstr(text, "\n  4 ttyS\n") != nullptr);
  // Major 5 has two ranges, each on its own line, in minor order.
  KEXPECT_TRUE(strstr(text, "\n  5 /dev/tty\n  5 /dev/console\n") != nullptr);
  if (!strstr(text, "\n  5 /dev/console\n")) printk(KERN_INFO "chrdev: /proc/devices reads:\n%s", text);

  // The console's nodes reach the tty layer's operations.
  rw_fixture::table t;
  KASSERT_TRUE(t.ok);
  struct dentry *tty = t.node(S_IFCHR | 0666, 0, MKDEV(5, 0));
  struct dentry *console = t.node(S_IFCHR | 0600, 0, MKDEV(5, 1));
  KASSERT_TRUE(tty && console);
  struct file *f = rw_fixture::open_node(t.fs, console, FM_READ | FM_WRITE);
  KASSERT_TRUE(!IS_ERR(f));
  KEXPECT_TRUE(f->f_op == &console_fops);
  static const char hello[] = "chrdev: console reached\n";
  KEXPECT_EQ((ssize_t)(sizeof(hello) - 1), __kernel_write(f, hello, sizeof(hello) - 1, &f->f_pos));
  __fput_sync(f);
  // /dev/tty needs a controlling terminal, which a kernel thread has not: its open is the tty's.
  const struct file_operations *reached = nullptr;
  f = rw_fixture::open_node(t.fs, tty, FM_READ | FM_WRITE, &reached);
  KEXPECT_TRUE(reached == &tty_fops);
  if (!IS_ERR(f)) __fput_sync(f);
  dput(tty);
  dput(console);
}
