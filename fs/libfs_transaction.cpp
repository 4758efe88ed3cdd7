// The simple file-system library's small files: one-shot transaction files (a request written,
// an answer read back, per open) and single-value attribute files.
#include <vorex/bug.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/gfp.h>
#include <vorex/kstrtox.h>
#include <vorex/libfs.h>
#include <vorex/mutex.h>
#include <vorex/slab.h>
#include <vorex/spinlock.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <vorex/uaccess.h>

// Guards only the check-and-attach of a file's transaction page.
static DEFINE_SPINLOCK(simple_transaction_lock);

char *simple_transaction_get(struct file *file, const char *buf, size_t size) {
  if (size > SIMPLE_TRANSACTION_LIMIT - 1) return ERR_PTR(-EFBIG);
  auto *ar = reinterpret_cast<struct simple_transaction_argresp *>(get_zeroed_page(GFP_KERNEL));
  if (!ar) return ERR_PTR(-ENOMEM);
  spin_lock(&simple_transaction_lock);
  // One request per open.
  if (file->private_data) {
    spin_unlock(&simple_transaction_lock);
    free_page((unsigned long)ar);
    return ERR_PTR(-EBUSY);
  }
  file->private_data = ar;
  spin_unlock(&simple_transaction_lock);
  // A failed copy leaves the page attached: the open file has had its one request.
  if (copy_from_user(ar->data, buf, size)) return ERR_PTR(-EFAULT);
  return ar->data;
}

void simple_transaction_set(struct file *file, size_t n) {
  auto *ar = static_cast<struct simple_transaction_argresp *>(file->private_data);
  BUG_ON(n > SIMPLE_TRANSACTION_LIMIT);
  // Readers see a size of 0 until every byte of the answer is in place.
  smp_mb();
  WRITE_ONCE(ar->size, (u32)n);
}

ssize_t simple_transaction_read(struct file *file, char *buf, size_t size, loff_t *pos) {
  auto *ar = static_cast<struct simple_transaction_argresp *>(file->private_data);
  if (!ar) return 0;
  return simple_read_from_buffer(buf, size, pos, ar->data, READ_ONCE(ar->size));
}

int simple_transaction_release(struct inode *, struct file *file) {
  free_page((unsigned long)file->private_data);
  return 0;
}

// An open attribute file.
struct simple_attr {
  int (*get)(void *, u64 *);
  int (*set)(void *, u64);
  char get_buf[SIMPLE_ATTR_BUF];  // the text of the last read from position 0
  char set_buf[SIMPLE_ATTR_BUF];
  void *data;
  const char *fmt;
  struct mutex mutex;  // one read or write at a time
};
static_assert(SIMPLE_ATTR_BUF == 24);

int simple_attr_open(struct inode *inode, struct file *file, int (*get)(void *, u64 *), int (*set)(void *, u64),
                     const char *fmt) {
  auto *attr = static_cast<struct simple_attr *>(kmalloc(sizeof(struct simple_attr), GFP_KERNEL));
  if (!attr) return -ENOMEM;
  attr->get = get;
  attr->set = set;
  attr->get_buf[0] = '\0';
  attr->data = inode->i_private;
  attr->fmt = fmt;
  __mutex_init(&attr->mutex, "&attr->mutex", nullptr);
  file->private_data = attr;
  return nonseekable_open(inode, file);
}

int simple_attr_release(struct inode *, struct file *file) {
  kfree(file->private_data);
  return 0;
}

ssize_t simple_attr_read(struct file *file, char *buf, size_t len, loff_t *ppos) {
  auto *attr = static_cast<struct simple_attr *>(file->private_data);
  if (!attr->get) return -EACCES;
  int err = mutex_lock_interruptible(&attr->mutex);
  if (err) return err;
  ssize_t ret;
  size_t size;
  if (*ppos) {
    // A continued read goes on in the text of the first.
    size = strlen(attr->get_buf);
  } else {
    u64 val;
    ret = attr->get(attr->data, &val);
    if (ret) goto out;
    size = (size_t)scnprintf(attr->get_buf, sizeof(attr->get_buf), attr->fmt, (unsigned long long)val);
  }
  ret = simple_read_from_buffer(buf, len, ppos, attr->get_buf, size);
out:
  mutex_unlock(&attr->mutex);
  return ret;
}

ssize_t simple_attr_write(struct file *file, const char *buf, size_t len, loff_t *) {
  auto *attr = static_cast<struct simple_attr *>(file->private_data);
  if (!attr->set) return -EACCES;
  int err = mutex_lock_interruptible(&attr->mutex);
  if (err) return err;
  ssize_t ret = -EFAULT;
  size_t size = len < sizeof(attr->set_buf) - 1 ? len : sizeof(attr->set_buf) - 1;
  if (!copy_from_user(attr->set_buf, buf, size)) {
    attr->set_buf[size] = '\0';
    long long val = simple_strtoll(attr->set_buf, nullptr, 0);
    ret = attr->set(attr->data, (u64)val);
    // Success claims the whole input, although only the first 23 bytes were read.
    if (ret == 0) ret = (ssize_t)len;
  }
  mutex_unlock(&attr->mutex);
  return ret;
}
