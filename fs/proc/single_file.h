// The one-record /proc files of this directory share one shape: a show routine read through
// single_open. PROC_SINGLE_FILE(name, show) defines `name_proc_fops` over it.
#pragma once

#include <vorex/fs.h>
#include <vorex/seq_file.h>

#define PROC_SINGLE_FILE(prefix, show)                                                       \
  int prefix##_proc_open(struct inode *, struct file *file) { return single_open(file, show, nullptr); } \
  constinit const struct file_operations prefix##_proc_fops = {                              \
      .llseek = seq_lseek,                                                                    \
      .read = seq_read,                                                                       \
      .open = prefix##_proc_open,                                                             \
      .release = single_release,                                                              \
  }
