// Sequential files: read-only text produced record by record by an owner's iterator (start, next,
// stop, show) into a buffer that grows until the largest record fits, with the read and seek
// semantics of a regular file, and the output routines show callbacks append with.
#pragma once

#include <stdarg.h>

#include <vorex/compiler.h>
#include <vorex/mutex.h>
#include <vorex/types.h>

struct dentry;
struct file;
struct hlist_head;
struct hlist_node;
struct inode;
struct list_head;
struct path;
struct seq_file;

// The iterator. start positions at record *pos (it may change *pos) and returns the record, NULL
// at the end or an error pointer; stop follows every start with the last value start or next
// returned; next returns the record after v and advances *pos; show appends the text of v and
// returns 0, a negative errno, or SEQ_SKIP_RECORD to drop what it appended.
struct seq_operations {
  void *(*start)(struct seq_file *m, loff_t *pos);
  void (*stop)(struct seq_file *m, void *v);
  void *(*next)(struct seq_file *m, void *v, loff_t *pos);
  int (*show)(struct seq_file *m, void *v);
};

// One per open file, in its private data.
struct seq_file {
  char *buf;        // absent until the first read, seek or a sized open
  size_t size;      // capacity of buf
  size_t from;      // offset in buf of the first byte not yet handed out
  size_t count;     // bytes held from `from` on; equal to size: the last record overflowed
  size_t pad_to;    // fill level seq_pad pads up to
  loff_t index;     // record index of the next record to produce
  loff_t read_pos;  // the file position the buffer state corresponds to
  u64 version;      // mirror of the file's version word
  struct mutex lock;  // serialises read and seek
  const struct seq_operations *op;
  int poll_event;  // event number last reported by poll
  struct file *file;
  void *priv;  // the owner's data ("private" is a keyword here)
};

#define SEQ_SKIP_RECORD 1
#define SEQ_HEADER_TOKEN_VALUE 1  // the record pointer value of a header line
#define SEQ_HEADER_TOKEN ((void *)SEQ_HEADER_TOKEN_VALUE)
static_assert(SEQ_SKIP_RECORD == 1 && SEQ_HEADER_TOKEN_VALUE == 1);

// Opening and releasing. All return 0 or a negative errno (-ENOMEM) unless said otherwise.
int seq_open(struct file *file, const struct seq_operations *op);
int single_open(struct file *file, int (*show)(struct seq_file *m, void *v), void *data);
// As single_open, with a buffer of `size` bytes installed first: no growth up to that size.
int single_open_size(struct file *file, int (*show)(struct seq_file *m, void *v), void *data, size_t size);
// The zeroed private area of psize bytes (also in m->priv), or NULL.
void *__seq_open_private(struct file *file, const struct seq_operations *op, int psize);
int seq_open_private(struct file *file, const struct seq_operations *op, int psize);
int seq_release(struct inode *inode, struct file *file);
int single_release(struct inode *inode, struct file *file);
int seq_release_private(struct inode *inode, struct file *file);

// The file operations: bytes copied (0 at the end) or a negative errno; the new position or a
// negative errno.
ssize_t seq_read(struct file *file, char *ubuf, size_t size, loff_t *ppos);
loff_t seq_lseek(struct file *file, loff_t offset, int whence);

// Output, for show callbacks: each appends at count and never past size; a shortage sets count
// to size, which makes the reader retry the record in a doubled buffer.
void seq_vprintf(struct seq_file *m, const char *fmt, va_list args) __printf(2, 0);
void seq_printf(struct seq_file *m, const char *fmt, ...) __printf(2, 3);
void seq_puts(struct seq_file *m, const char *s);
void seq_putc(struct seq_file *m, char c);
// 0, or -1 on overflow.
int seq_write(struct seq_file *m, const void *data, size_t len);
void seq_pad(struct seq_file *m, char c);
void seq_put_decimal_ull(struct seq_file *m, char delimiter, unsigned long long num);
void seq_put_decimal_ll(struct seq_file *m, char delimiter, long long num);
// s with every character of esc written as a backslash and three octal digits.
void seq_escape(struct seq_file *m, const char *s, const char *esc);
void seq_hex_dump(struct seq_file *m, const char *prefix_str, int prefix_type, int rowsize, int groupsize,
                  const void *buf, size_t len, bool ascii);

// Copies the string at s down to d (s at or after d in one buffer), escaping the characters of
// esc in octal. The position after the last character written, or NULL when s lies before d or
// an escape would overtake the unread source.
char *mangle_path(char *d, const char *s, const char *esc);
// Path names, escaped: the length appended or -1 (overflow).
int seq_path(struct seq_file *m, const struct path *path, const char *esc);
int seq_file_path(struct seq_file *m, struct file *file, const char *esc);
int seq_dentry(struct seq_file *m, struct dentry *dentry, const char *esc);
// 0, SEQ_SKIP_RECORD when the path is not reachable from root, or a negative errno.
int seq_path_root(struct seq_file *m, const struct path *path, const struct path *root, const char *esc);

// Iterators over linked lists: a position is a record index.
struct list_head *seq_list_start(struct list_head *head, loff_t pos);
struct list_head *seq_list_start_head(struct list_head *head, loff_t pos);
struct list_head *seq_list_next(void *v, struct list_head *head, loff_t *ppos);

struct hlist_node *seq_hlist_start(struct hlist_head *head, loff_t pos);
struct hlist_node *seq_hlist_start_head(struct hlist_head *head, loff_t pos);
struct hlist_node *seq_hlist_next(void *v, struct hlist_head *head, loff_t *ppos);
// The same walks with RCU-safe loads; the caller holds the RCU read lock from start to stop.
struct hlist_node *seq_hlist_start_rcu(struct hlist_head *head, loff_t pos);
struct hlist_node *seq_hlist_start_head_rcu(struct hlist_head *head, loff_t pos);
struct hlist_node *seq_hlist_next_rcu(void *v, struct hlist_head *head, loff_t *ppos);
// Over one chain per possible CPU, in CPU order; *cpu is the cursor.
struct hlist_node *seq_hlist_start_percpu(struct hlist_head *head, int *cpu, loff_t pos);
struct hlist_node *seq_hlist_next_percpu(void *v, struct hlist_head *head, int *cpu, loff_t *pos);
