// Stand-ins for file-system notification, which is not built yet: nothing is delivered, but the
// last events are recorded so that callers' tests can see what was sent.
#include <vorex/fsnotify.h>
#include <vorex/spinlock.h>
#include <vorex/standin.h>

VX_STANDIN(fs/notify) struct fsnotify_standin_record fsnotify_standin_events[FSNOTIFY_STANDIN_EVENTS];
VX_STANDIN(fs/notify) unsigned int fsnotify_standin_count;
static DEFINE_SPINLOCK(fsnotify_standin_lock);

static void fsnotify_standin_record(const void *object, u32 mask) {
  spin_lock(&fsnotify_standin_lock);
  fsnotify_standin_events[fsnotify_standin_count % FSNOTIFY_STANDIN_EVENTS] = {object, mask};
  fsnotify_standin_count++;
  spin_unlock(&fsnotify_standin_lock);
}

VX_STANDIN(fs/notify) int fsnotify(struct inode *to_tell, u32 mask, const void *, int, const unsigned char *, u32) {
  fsnotify_standin_record(to_tell, mask);
  return 0;
}
VX_STANDIN(fs/notify) int __fsnotify_parent(const struct path *, struct dentry *dentry, u32 mask) {
  fsnotify_standin_record(dentry, mask);
  return 0;
}
// Recorded with the mask 0.
VX_STANDIN(fs/notify) void __fsnotify_inode_delete(struct inode *inode) { fsnotify_standin_record(inode, 0); }
