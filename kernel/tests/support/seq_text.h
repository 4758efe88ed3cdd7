// The text of a sequential file, read as a program reads it: opened on a file record of its
// own, read with seq_read in chunks of a given size (the suites run with the kernel's address
// limit, so the "user" buffer is theirs), released.
#pragma once

#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/seq_file.h>

// Opens over `op`, or as a one-record file over `show`; the text's length with a NUL after it in
// out, or a negative errno (-E2BIG when it would not fit in cap bytes).
inline long seq_text(const struct seq_operations *op, int (*show)(struct seq_file *m, void *v), size_t chunk,
                     char *out, size_t cap) {
  struct file file = {};
  int err = op ? seq_open(&file, op) : single_open(&file, show, nullptr);
  if (err) return err;
  long total = 0;
  for (;;) {
    if ((size_t)total + chunk >= cap) {
      total = -E2BIG;
      break;
    }
    ssize_t n = seq_read(&file, out + total, chunk, &file.f_pos);
    if (n <= 0) {
      if (n < 0) total = n;
      break;
    }
    total += n;
  }
  if (total >= 0) out[total] = '\0';
  if (op)
    seq_release(nullptr, &file);
  else
    single_release(nullptr, &file);
  return total;
}
