// The cursors of the directory-reading calls and their actors, which pack each entry into the
// caller's buffer.
#pragma once

#include <vorex/dirent.h>
#include <vorex/fs.h>

struct readdir_callback {
  struct dir_context ctx;
  struct readdir_record *dirent;
  int result;  // 0 before the first entry, then 1, or an error
};

struct getdents_callback {
  struct dir_context ctx;
  struct getdents_record *current_dir;
  struct getdents_record *previous;  // null before the first record
  int count;                      // bytes left
  int error;
};

struct getdents_callback64 {
  struct dir_context ctx;
  struct getdents64_record *current_dir;
  struct getdents64_record *previous;
  int count;
  int error;
};

// The actors (dir_context.actor): 0 to go on, or the error that stops the walk.
int fillonedir(struct dir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino, unsigned int d_type);
int filldir(struct dir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino, unsigned int d_type);
int filldir64(struct dir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino, unsigned int d_type);
