// The notification stand-in's record of the events it was given, for tests of its callers.
#pragma once

#include <vorex/types.h>

struct dentry;
struct inode;

struct fsnotify_standin_event {
  struct inode *inode;    // the inode told (fsnotify, __fsnotify_inode_delete)
  struct dentry *dentry;  // the child reported to its parent (__fsnotify_parent)
  u32 mask;
  bool inode_delete;      // an inode's marks were dropped
};

#define FSNOTIFY_STANDIN_EVENTS 8
// The `back`-th most recent event (0: the last); an empty record when there were fewer.
struct fsnotify_standin_event fsnotify_standin_event(unsigned int back);
// The number of events recorded since boot.
unsigned long fsnotify_standin_count();
