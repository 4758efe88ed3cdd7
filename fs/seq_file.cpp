// Sequential files: opening, reading, seeking and releasing. A read asks the owner's iterator for
// just enough records to fill the request, keeps the rest of the last record for the next read,
// and doubles the buffer until the largest record fits. read_pos follows the file position, so
// a sequential reader never rebuilds its state; any other position is found again by producing
// the records from the start (traverse).
#include <vorex/bug.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/gfp.h>
#include <vorex/kernel.h>
#include <vorex/seq_file.h>
#include <vorex/slab.h>
#include <vorex/uaccess.h>

namespace {

// The first buffer is one page; each growth doubles it.
constexpr size_t kFirstBufSize = 4096;

// Up to a page: an ordinary allocation. Larger: a quiet attempt, then virtually contiguous
// memory. Both kinds go back through kvfree.
char *seq_buf_alloc(size_t size) {
  if (size <= kFirstBufSize) return static_cast<char *>(kmalloc(size, GFP_KERNEL));
  void *buf = kmalloc(size, GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN);
  if (!buf) buf = vmalloc(size);
  return static_cast<char *>(buf);
}

bool seq_has_overflowed(const struct seq_file *m) { return m->count == m->size; }

// Drops the buffer and allocates one of twice the size (none when that fails).
void seq_buf_grow(struct seq_file *m) {
  kvfree(m->buf);
  m->count = 0;
  m->size <<= 1;
  m->buf = seq_buf_alloc(m->size);
}

// Rebuilds the buffer state for file position `offset` by producing the records from the first:
// on return the unread rest of the record holding offset is at buf + from (count bytes), and
// index is that record's. -EAGAIN when the buffer was doubled and the caller must try again;
// -ENOMEM, or the iterator's error. Records ending before offset leave the buffer empty.
int traverse(struct seq_file *m, loff_t offset) {
  loff_t pos = 0, index = 0;
  int error = 0;
  m->version = 0;
  m->count = m->from = 0;
  if (!offset) {
    m->index = index;
    return 0;
  }
  if (!m->buf) {
    m->size = kFirstBufSize;
    m->buf = seq_buf_alloc(m->size);
    if (!m->buf) return -ENOMEM;
  }
  void *p = m->op->start(m, &index);
  while (p) {
    if (IS_ERR(p)) {
      error = (int)PTR_ERR(p);
      break;
    }
    error = m->op->show(m, p);
    if (error < 0) break;
    if (error) {  // a skipped record
      error = 0;
      m->count = 0;
    }
    if (seq_has_overflowed(m)) {
      m->op->stop(m, p);
      seq_buf_grow(m);
      return m->buf ? -EAGAIN : -ENOMEM;
    }
    if (pos + (loff_t)m->count > offset) {
      m->from = (size_t)(offset - pos);
      m->count -= m->from;
      m->index = index;
      break;
    }
    pos += m->count;
    m->count = 0;
    if (pos == offset) {
      index++;
      m->index = index;
      break;
    }
    p = m->op->next(m, p, &index);
  }
  m->op->stop(m, p);
  m->index = index;
  return error;
}

int traverse_until_fits(struct seq_file *m, loff_t offset) {
  int err;
  while ((err = traverse(m, offset)) == -EAGAIN) {
  }
  return err;
}

// Forgets where the reader was: the next read at position 0 starts afresh.
void seq_reset(struct seq_file *m) {
  m->read_pos = 0;
  m->version = 0;
  m->index = 0;
  m->count = 0;
}

void *single_start(struct seq_file *, loff_t *pos) { return *pos ? nullptr : SEQ_HEADER_TOKEN; }
void *single_next(struct seq_file *, void *, loff_t *pos) {
  ++*pos;
  return nullptr;
}
void single_stop(struct seq_file *, void *) {}

}  // namespace

// Zero or -ENOMEM. A file whose private data is already set is a caller's mistake: warned about,
// then overwritten.
int seq_open(struct file *file, const struct seq_operations *op) {
  if (file->private_data) warn_slowpath_null("fs/seq_file", 65);
  auto *m = static_cast<struct seq_file *>(kzalloc(sizeof(struct seq_file), GFP_KERNEL));
  if (!m) return -ENOMEM;
  file->private_data = m;
  mutex_init(&m->lock);
  m->op = op;
  m->file = file;
  file->f_version = 0;
  // The text is produced, not stored: positional reads make sense, positional writes do not.
  file->f_mode &= ~FM_PWRITE;
  return 0;
}

// Reads at *ppos. Bytes copied, 0 at the end, or a negative errno when nothing was copied (an
// error after some bytes is dropped; the caller sees it on its next read). Takes m->lock; sleeps.
ssize_t seq_read(struct file *file, char *ubuf, size_t size, loff_t *ppos) {
  auto *m = static_cast<struct seq_file *>(file->private_data);
  size_t copied = 0;
  long err = 0;
  loff_t pos;
  void *p;
  mutex_guard guard(&m->lock);

  m->version = file->f_version;
  // Not where the last read ended (pread, or a seek elsewhere): produce up to that position.
  if (*ppos != m->read_pos) {
    err = traverse_until_fits(m, *ppos);
    if (err) {
      seq_reset(m);
      goto done;
    }
    m->read_pos = *ppos;
  }
  if (!m->buf) {
    m->size = kFirstBufSize;
    m->buf = seq_buf_alloc(m->size);
    if (!m->buf) {
      err = -ENOMEM;
      goto done;
    }
  }
  // Text left over from the last read goes first.
  if (m->count) {
    size_t n = min(m->count, size);
    if (copy_to_user(ubuf, m->buf + m->from, n)) {
      err = -EFAULT;
      goto done;
    }
    m->count -= n;
    m->from += n;
    size -= n;
    ubuf += n;
    copied += n;
    if (!m->count) {
      m->from = 0;
      m->index++;
    }
    if (!size) goto done;
  }
  // The first record that is not empty, in a buffer large enough for it.
  pos = m->index;
  p = m->op->start(m, &pos);
  for (;;) {
    if (!p || IS_ERR(p)) {
      err = PTR_ERR(p);
      m->op->stop(m, p);
      m->count = 0;
      goto done;
    }
    err = m->op->show(m, p);
    if (err < 0) {
      m->op->stop(m, p);
      m->count = 0;
      goto done;
    }
    if (err) m->count = 0;
    if (!m->count) {
      p = m->op->next(m, p, &pos);
      m->index = pos;
      continue;
    }
    if (m->count < m->size) break;
    // It did not fit: every start is paired with its stop before the buffer changes.
    m->op->stop(m, p);
    seq_buf_grow(m);
    if (!m->buf) {
      err = -ENOMEM;
      goto done;
    }
    m->version = 0;
    pos = m->index;
    p = m->op->start(m, &pos);
  }
  // More records while the request is not covered; one that overflows stays for the next read.
  while (m->count < size) {
    size_t offs = m->count;
    loff_t next = pos;
    p = m->op->next(m, p, &next);
    if (!p || IS_ERR(p)) {
      err = PTR_ERR(p);
      break;
    }
    err = m->op->show(m, p);
    if (seq_has_overflowed(m) || err) {
      m->count = offs;
      if (err <= 0) break;
    }
    pos = next;
  }
  m->op->stop(m, p);
  {
    size_t n = min(m->count, size);
    if (copy_to_user(ubuf, m->buf, n)) {
      // The text stays for the next read; it ends with record pos, so the next record to
      // produce once it is consumed is the one after pos, not after the first one in it.
      m->index = pos;
      err = -EFAULT;
      goto done;
    }
    copied += n;
    m->count -= n;
    if (m->count)
      m->from = n;
    else
      pos++;
    m->index = pos;
  }
done:
  file->f_version = m->version;
  if (!copied) return err;
  *ppos += (loff_t)copied;
  m->read_pos += (loff_t)copied;
  return (ssize_t)copied;
}

// Whence 0 (SEEK_SET) or 1 (SEEK_CUR); the new position, or -EINVAL for another whence or a
// negative (or unrepresentable) result, or the iterator's error, which leaves the file at 0.
loff_t seq_lseek(struct file *file, loff_t offset, int whence) {
  auto *m = static_cast<struct seq_file *>(file->private_data);
  loff_t retval = -EINVAL;
  mutex_guard guard(&m->lock);
  m->version = file->f_version;
  if (whence == 1 && __builtin_add_overflow(offset, file->f_pos, &offset)) whence = -1;
  if ((whence == 0 || whence == 1) && offset >= 0) {
    if (offset == m->read_pos) {
      file->f_pos = retval = offset;
    } else {
      retval = traverse_until_fits(m, offset);
      if (retval) {
        file->f_pos = 0;
        seq_reset(m);
      } else {
        m->read_pos = offset;
        file->f_pos = retval = offset;
      }
    }
  }
  file->f_version = m->version;
  return retval;
}

int seq_release(struct inode *, struct file *file) {
  auto *m = static_cast<struct seq_file *>(file->private_data);
  kvfree(m->buf);
  kfree(m);
  return 0;
}

int single_open(struct file *file, int (*show)(struct seq_file *m, void *v), void *data) {
  auto *op = static_cast<struct seq_operations *>(kmalloc(sizeof(struct seq_operations), GFP_KERNEL));
  if (!op) return -ENOMEM;
  op->start = single_start;
  op->stop = single_stop;
  op->next = single_next;
  op->show = show;
  int res = seq_open(file, op);
  if (res) {
    kfree(op);
    return res;
  }
  static_cast<struct seq_file *>(file->private_data)->priv = data;
  return 0;
}

int single_open_size(struct file *file, int (*show)(struct seq_file *m, void *v), void *data, size_t size) {
  char *buf = seq_buf_alloc(size);
  if (!buf) return -ENOMEM;
  int res = single_open(file, show, data);
  if (res) {
    kvfree(buf);
    return res;
  }
  auto *m = static_cast<struct seq_file *>(file->private_data);
  m->buf = buf;
  m->size = size;
  return 0;
}

int single_release(struct inode *inode, struct file *file) {
  const struct seq_operations *op = static_cast<struct seq_file *>(file->private_data)->op;
  int res = seq_release(inode, file);
  kfree(op);
  return res;
}

void *__seq_open_private(struct file *file, const struct seq_operations *op, int psize) {
  void *priv = kzalloc((size_t)psize, GFP_KERNEL);
  if (!priv) return nullptr;
  if (seq_open(file, op)) {
    kfree(priv);
    return nullptr;
  }
  static_cast<struct seq_file *>(file->private_data)->priv = priv;
  return priv;
}

int seq_open_private(struct file *file, const struct seq_operations *op, int psize) {
  return __seq_open_private(file, op, psize) ? 0 : -ENOMEM;
}

int seq_release_private(struct inode *inode, struct file *file) {
  auto *m = static_cast<struct seq_file *>(file->private_data);
  kfree(m->priv);
  m->priv = nullptr;
  return seq_release(inode, file);
}
