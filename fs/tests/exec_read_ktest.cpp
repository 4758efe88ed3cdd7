// Whole-file reads into kernel memory (kernel_read_file and its path and descriptor forms), and
// kernel_read's address limit: a read slot that meets a user pointer during a kernel read must
// still have it checked as a user pointer.
#include <asm/thread_info.h>
#include <vorex/binfmts.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/ktest.h>
#include <vorex/libfs.h>
#include <vorex/open.h>
#include <vorex/slab.h>
#include <vorex/string.h>
#include <vorex/syscalls.h>
#include <vorex/uaccess.h>
#include <vorex/uio.h>

#include "fs/tests/exec_fixture.h"
#include "fs/tests/testfs.h"

KTEST_LATE(exec, kernel_read_file_rows) {
  exec_fs fs;
  KASSERT_EQ(0, fs.err);
  static const char data[] = "firmware image bytes";
  KASSERT_EQ(0, fs.make("blob", 0644, data, sizeof(data)));
  KASSERT_EQ(0, fs.make("empty", 0644, nullptr, 0));

  void *buf = nullptr;
  loff_t size = 0;
  KEXPECT_EQ(0, kernel_read_file_from_path("/blob", &buf, &size, 0, READING_FIRMWARE));
  KEXPECT_EQ((loff_t)sizeof(data), size);
  if (buf) KEXPECT_EQ(0, memcmp(data, buf, sizeof(data)));
  vfree(buf);

  static const struct {
    const char *path;
    loff_t max_size;
    bool writer;
    int want;
  } cases[] = {
      {"/empty", 0, false, -EINVAL},
      {"/blob", sizeof(data) - 1, false, -EFBIG},
      {"/blob", sizeof(data), false, 0},
      {"/blob", -1, false, -EINVAL},
      {"/blob", 0, true, -ETXTBSY},
      {"", 0, false, -EINVAL},
      {"/missing", 0, false, -ENOENT},
      {"/", 0, false, -EINVAL},
  };
  for (const auto &c : cases) {
    struct file *w = c.writer ? filp_open(c.path, O_WRONLY, 0) : nullptr;
    KASSERT_TRUE(!IS_ERR(w));
    buf = nullptr;
    int got = kernel_read_file_from_path(c.path, &buf, &size, c.max_size, READING_MODULE);
    KEXPECT_EQ(c.want, got);
    // A failure leaves no buffer behind.
    if (got) KEXPECT_TRUE(buf == nullptr);
    vfree(buf);
    if (w) __fput_sync(w);
  }

  // The descriptor form: a bad descriptor, then a good one.
  KEXPECT_EQ(-EBADF, kernel_read_file_from_fd(999, &buf, &size, 0, READING_MODULE));
  int fd = (int)sys_open("/blob", O_RDONLY, 0);
  KASSERT_TRUE(fd >= 0);
  buf = nullptr;
  KEXPECT_EQ(0, kernel_read_file_from_fd(fd, &buf, &size, 0, READING_MODULE));
  KEXPECT_EQ((loff_t)sizeof(data), size);
  vfree(buf);
  sys_close((unsigned)fd);
}

// A read slot that copies "as to user space" into the iterator's buffer, and records the address
// limit it ran under.
static unsigned long seen_limit;
static ssize_t user_copying_read_iter(struct kiocb *, struct iov_iter *iter) {
  seen_limit = current_addr_limit();
  static const char text[] = "sneaky";
  void *dst = iter->kvec->base;
  if (!access_ok(dst, sizeof(text)) || copy_to_user(dst, text, sizeof(text))) return -EFAULT;
  return sizeof(text);
}
static constinit const struct file_operations user_copying_ops = {
    .read_iter = user_copying_read_iter,
    .open = simple_open,
};

KTEST_LATE(exec, kernel_read_keeps_the_user_address_limit) {
  exec_fs fs;
  KASSERT_EQ(0, fs.err);
  KASSERT_EQ(0, fs.make("odd", 0644, nullptr, 0));
  struct file *f = filp_open("/odd", O_RDONLY, 0);
  KASSERT_TRUE(!IS_ERR(f));
  // The inode's operations are read at open: swap them on the open file.
  f->f_op = &user_copying_ops;

  // As in a user task's exec: the limit is the user one.
  struct thread_info *ti = current_thread_info();
  unsigned long saved = ti->addr_limit;
  ti->addr_limit = USER_DS;
  char buf[16] = {};
  seen_limit = 0;
  int got = kernel_read(f, 0, buf, sizeof(buf));
  ti->addr_limit = saved;

  KEXPECT_EQ(-EFAULT, got);
  KEXPECT_EQ(0x80000000ul, seen_limit);
  KEXPECT_EQ(0, buf[0]);
  fput(f);
}
