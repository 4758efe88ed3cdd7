// File-system notification: the calls the VFS makes when files change.
#pragma once

#include <vorex/types.h>

struct inode;
struct path;
struct dentry;

// Event bits.
#define FS_DELETE 0x200u
#define FS_DELETE_SELF 0x400u
#define FS_EVENT_ON_CHILD 0x08000000u
#define FS_ISDIR 0x40000000u

// What `data` of fsnotify points to.
#define FSNOTIFY_EVENT_PATH 1
#define FSNOTIFY_EVENT_INODE 2

int fsnotify(struct inode *to_tell, u32 mask, const void *data, int data_is, const unsigned char *name, u32 cookie);
int __fsnotify_parent(const struct path *path, struct dentry *dentry, u32 mask);
// Drops every notification mark of the inode.
void __fsnotify_inode_delete(struct inode *inode);

// The inode lost its last link and its last dentry: tell its watchers, then drop their marks.
static inline void fsnotify_inoderemove(struct inode *inode) {
  fsnotify(inode, FS_DELETE_SELF, inode, FSNOTIFY_EVENT_INODE, nullptr, 0);
  __fsnotify_inode_delete(inode);
}

// Until notification is built, the last events sent (inode or dentry, mask; mask 0 for
// __fsnotify_inode_delete), for tests of the callers.
#define FSNOTIFY_STANDIN_EVENTS 8
struct fsnotify_standin_record {
  const void *object;
  u32 mask;
};
extern struct fsnotify_standin_record fsnotify_standin_events[FSNOTIFY_STANDIN_EVENTS];
extern unsigned int fsnotify_standin_count;
