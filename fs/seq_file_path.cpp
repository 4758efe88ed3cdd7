// Path names in sequential files: the name is built at the end of the free space by the dentry
// cache's path routines, then copied down to the fill level with the escapes applied.
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/seq_file.h>

namespace {

// The free space, or none when the buffer has overflowed.
size_t seq_get_buf(struct seq_file *m, char **bufp) {
  *bufp = m->count < m->size ? m->buf + m->count : nullptr;
  return m->size - m->count;
}

// Keeps num bytes written at the fill level; a negative num marks the overflow.
void seq_commit(struct seq_file *m, int num) {
  if (num < 0)
    m->count = m->size;
  else
    m->count += (size_t)num;
}

// The escaped name's length, or -1, given where the path routine put the name.
int seq_commit_name(struct seq_file *m, char *buf, char *name, const char *esc) {
  int res = -1;
  if (!IS_ERR(name)) {
    char *end = mangle_path(buf, name, esc);
    if (end) res = (int)(end - buf);
  }
  seq_commit(m, res);
  return res;
}

}  // namespace

int seq_path(struct seq_file *m, const struct path *path, const char *esc) {
  char *buf;
  size_t size = seq_get_buf(m, &buf);
  if (!size) return -1;
  return seq_commit_name(m, buf, d_path(path, buf, (int)size), esc);
}

int seq_file_path(struct seq_file *m, struct file *file, const char *esc) {
  return seq_path(m, &file->f_path, esc);
}

int seq_dentry(struct seq_file *m, struct dentry *dentry, const char *esc) {
  char *buf;
  size_t size = seq_get_buf(m, &buf);
  if (!size) return -1;
  return seq_commit_name(m, buf, dentry_path(dentry, buf, (int)size), esc);
}

int seq_path_root(struct seq_file *m, const struct path *path, const struct path *root, const char *esc) {
  char *buf;
  size_t size = seq_get_buf(m, &buf);
  int res = -ENAMETOOLONG;
  if (size) {
    char *p = __d_path(path, root, buf, (int)size);
    if (!p) return SEQ_SKIP_RECORD;  // not below root
    res = (int)PTR_ERR(p);
    if (!IS_ERR(p)) {
      char *end = mangle_path(buf, p, esc);
      res = end ? (int)(end - buf) : -ENAMETOOLONG;
    }
  }
  seq_commit(m, res);
  return res < 0 && res != -ENAMETOOLONG ? res : 0;
}
