// What the read and write paths share: the events a transfer reports and the write-freeze
// protection of regular files.
#pragma once

#include <vorex/fs.h>
#include <vorex/fsnotify.h>

// A read: the access event to the file's watchers and its directory's.
static inline void rw_notify_access(struct file *file) {
  if (file->f_mode & FM_NONOTIFY) return;
  struct inode *inode = file_inode(file);
  u32 mask = FS_ACCESS | (S_ISDIR(inode->i_mode) ? FS_ISDIR : 0);
  __fsnotify_parent(&file->f_path, file->f_path.dentry, mask);
  fsnotify(inode, mask, &file->f_path, FSNOTIFY_EVENT_PATH, nullptr, 0);
}

// A write: the modify event.
static inline void rw_notify_modify(struct file *file) {
  if (file->f_mode & FM_NONOTIFY) return;
  struct inode *inode = file_inode(file);
  u32 mask = FS_MODIFY | (S_ISDIR(inode->i_mode) ? FS_ISDIR : 0);
  __fsnotify_parent(&file->f_path, file->f_path.dentry, mask);
  fsnotify(inode, mask, &file->f_path, FSNOTIFY_EVENT_PATH, nullptr, 0);
}

// Writes to a regular file wait while its super block is frozen, and hold the freeze off.
static inline void file_start_write(struct file *file) {
  struct inode *inode = file_inode(file);
  if (S_ISREG(inode->i_mode)) __sb_start_write(inode->i_sb, SB_FREEZE_WRITE, true);
}
static inline void file_end_write(struct file *file) {
  struct inode *inode = file_inode(file);
  if (S_ISREG(inode->i_mode)) __sb_end_write(inode->i_sb, SB_FREEZE_WRITE);
}
