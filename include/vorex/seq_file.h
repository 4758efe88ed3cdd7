// Sequential files: a generator (start, next, stop, show) writing records into a buffer.
#pragma once

#include <vorex/compiler.h>
#include <vorex/types.h>

struct seq_file;
struct seq_operations {
  void *(*start)(struct seq_file *m, loff_t *pos);
  void (*stop)(struct seq_file *m, void *v);
  void *(*next)(struct seq_file *m, void *v, loff_t *pos);
  int (*show)(struct seq_file *m, void *v);
};

struct seq_file {
  char *buf;
  size_t size;
  size_t from;
  size_t count;
  loff_t index;
  const struct seq_operations *op;
  void *priv;
};

// Append to the buffer; on overflow count becomes size (the caller retries with a larger one).
void seq_printf(struct seq_file *m, const char *fmt, ...) __printf(2, 3);
void seq_puts(struct seq_file *m, const char *s);
void seq_putc(struct seq_file *m, char c);

struct file;
struct inode;
// A sequential file with one record, printed by show: 0 or an error.
int single_open(struct file *file, int (*show)(struct seq_file *m, void *v), void *data);
