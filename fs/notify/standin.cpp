// Stand-ins for file-system notification, which is not built yet: nobody can watch anything, so
// every event reaches no one. The events are kept (the last few) so that callers' tests can see
// what they reported.
#include "standin_events.h"

#include <vorex/fsnotify.h>
#include <vorex/spinlock.h>
#include <vorex/standin.h>

namespace {
DEFINE_SPINLOCK(standin_events_lock);
struct fsnotify_standin_event standin_events[FSNOTIFY_STANDIN_EVENTS] VX_GUARDED_BY(standin_events_lock);
unsigned long standin_events_count VX_GUARDED_BY(standin_events_lock);

void standin_record(const struct fsnotify_standin_event &e) {
  spin_lock(&standin_events_lock);
  standin_events[standin_events_count++ % FSNOTIFY_STANDIN_EVENTS] = e;
  spin_unlock(&standin_events_lock);
}
}  // namespace

VX_STANDIN(fs/notify) struct fsnotify_standin_event fsnotify_standin_event(unsigned int back) {
  struct fsnotify_standin_event e = {};
  spin_lock(&standin_events_lock);
  if (back < FSNOTIFY_STANDIN_EVENTS && back < standin_events_count)
    e = standin_events[(standin_events_count - 1 - back) % FSNOTIFY_STANDIN_EVENTS];
  spin_unlock(&standin_events_lock);
  return e;
}

VX_STANDIN(fs/notify) unsigned long fsnotify_standin_count() {
  spin_lock(&standin_events_lock);
  unsigned long n = standin_events_count;
  spin_unlock(&standin_events_lock);
  return n;
}

VX_STANDIN(fs/notify) int fsnotify(struct inode *to_tell, u32 mask, const void *, int, const unsigned char *, u32) {
  standin_record({to_tell, nullptr, mask, false});
  return 0;
}

VX_STANDIN(fs/notify) int __fsnotify_parent(const struct path *, struct dentry *dentry, u32 mask) {
  standin_record({nullptr, dentry, mask, false});
  return 0;
}

VX_STANDIN(fs/notify) void __fsnotify_inode_delete(struct inode *inode) { standin_record({inode, nullptr, 0, true}); }

// One record for the whole super block (no inode named).
VX_STANDIN(fs/notify) void fsnotify_unmount_inodes(struct super_block *) {
  standin_record({nullptr, nullptr, FS_UNMOUNT, false});
}

// No marks can be put on a mount yet.
VX_STANDIN(fs/notify) void __fsnotify_vfsmount_delete(struct vfsmount *) {}
