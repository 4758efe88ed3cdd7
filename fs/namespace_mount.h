// What the mount, unmount and pivot_root calls share between their files.
#pragma once

#include "mount.h"

// Modes of umount_tree (fs/mount.h).
static_assert(UMOUNT_SYNC == 0x1 && UMOUNT_PROPAGATE == 0x2 && UMOUNT_CONNECTED == 0x4);

// Publishes a change of the namespace's tree at the current `event` (already advanced by the
// caller), waking its pollers once per event. Under namespace_sem and mount_lock.
void __touch_mnt_namespace(struct mnt_namespace *ns);
// May the caller change the mount tree: CAP_SYS_ADMIN in its mount namespace's user namespace.
bool may_mount();
// Attaches the new mount `newmnt` at `path` (moved to the top of what is stacked there) with
// per-mount flags `mnt_flags`: 0 or an error; the caller still holds its reference.
int do_add_mount(struct mount *newmnt, struct path *path, int mnt_flags);
