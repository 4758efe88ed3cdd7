// File-system event notification: the hooks the VFS calls on events and when an inode goes.
#pragma once

#include <vorex/types.h>

struct dentry;
struct inode;
struct path;

// Event bits of the masks.
#define FS_ACCESS 0x1u
#define FS_MODIFY 0x2u
#define FS_ATTRIB 0x4u
#define FS_CLOSE_WRITE 0x8u
#define FS_CLOSE_NOWRITE 0x10u
#define FS_OPEN 0x20u
#define FS_CREATE 0x100u
#define FS_DELETE 0x200u
#define FS_DELETE_SELF 0x400u
#define FS_MOVED_FROM 0x40u
#define FS_MOVED_TO 0x80u
#define FS_CREATE 0x100u
#define FS_MOVE_SELF 0x800u
#define FS_DN_RENAME 0x10000000u  // a rename within one directory
#define FS_UNMOUNT 0x2000u
#define FS_EVENT_ON_CHILD 0x08000000u
#define FS_ISDIR 0x40000000u

// Where the data of an event points.
#define FSNOTIFY_EVENT_NONE 0
#define FSNOTIFY_EVENT_PATH 1
#define FSNOTIFY_EVENT_INODE 2

// Reports `mask` on `to_tell` to its watchers: 0 or an error of a watcher.
int fsnotify(struct inode *to_tell, u32 mask, const void *data, int data_is, const unsigned char *name, u32 cookie);
// Reports an event on a child to its parent directory's watchers.
int __fsnotify_parent(const struct path *path, struct dentry *dentry, u32 mask);
// Drops the marks of an inode that is being destroyed.
void __fsnotify_inode_delete(struct inode *inode);
struct vfsmount;
// A mount is going: its marks are dropped.
void __fsnotify_vfsmount_delete(struct vfsmount *mnt);
static inline void fsnotify_vfsmount_delete(struct vfsmount *mnt) { __fsnotify_vfsmount_delete(mnt); }
struct super_block;
// A super block is going: every inode's watchers get the unmount event and lose their marks.
void fsnotify_unmount_inodes(struct super_block *sb);

// The inode lost its last link and its last dentry: tell its watchers, then drop their marks.
static inline void fsnotify_inoderemove(struct inode *inode) {
  fsnotify(inode, FS_DELETE_SELF, inode, FSNOTIFY_EVENT_INODE, nullptr, 0);
  __fsnotify_inode_delete(inode);
}
