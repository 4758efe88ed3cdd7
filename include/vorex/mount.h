// Mounts: the part of a mount record that other subsystems see, its references, write access to a
// mount, internal mounts of a file-system type, and the questions other subsystems ask of the tree.
#pragma once

struct dentry;
struct super_block;
struct file;
struct path;
struct file_system_type;

// Mount flags.
#define MNT_NOSUID 0x1
#define MNT_NODEV 0x2
#define MNT_NOEXEC 0x4
#define MNT_NOATIME 0x8
#define MNT_NODIRATIME 0x10
#define MNT_RELATIME 0x20
#define MNT_READONLY 0x40
#define MNT_SHRINKABLE 0x100
#define MNT_WRITE_HOLD 0x200
#define MNT_SHARED 0x1000
#define MNT_UNBINDABLE 0x2000
#define MNT_INTERNAL 0x4000
#define MNT_LOCK_ATIME 0x40000
#define MNT_LOCK_NOEXEC 0x80000
#define MNT_LOCK_NOSUID 0x100000
#define MNT_LOCK_NODEV 0x200000
#define MNT_LOCK_READONLY 0x400000
#define MNT_LOCKED 0x800000
#define MNT_DOOMED 0x1000000
#define MNT_SYNC_UMOUNT 0x2000000
#define MNT_MARKED 0x4000000
#define MNT_UMOUNT 0x8000000
#define MNT_ATIME_MASK (MNT_NOATIME | MNT_NODIRATIME | MNT_RELATIME)
// What a caller of mount(2) may not ask for: the flags the kernel keeps for itself.
#define MNT_INTERNAL_FLAGS (MNT_SHARED | MNT_WRITE_HOLD | MNT_INTERNAL | MNT_DOOMED | MNT_SYNC_UMOUNT | MNT_MARKED)
static_assert(MNT_NOSUID == 0x1 && MNT_NODEV == 0x2 && MNT_NOEXEC == 0x4 && MNT_NOATIME == 0x8 &&
              MNT_NODIRATIME == 0x10 && MNT_RELATIME == 0x20 && MNT_READONLY == 0x40 && MNT_SHRINKABLE == 0x100 &&
              MNT_WRITE_HOLD == 0x200 && MNT_SHARED == 0x1000 && MNT_UNBINDABLE == 0x2000 &&
              MNT_INTERNAL == 0x4000 && MNT_LOCK_ATIME == 0x40000 && MNT_LOCK_NOEXEC == 0x80000 &&
              MNT_LOCK_NOSUID == 0x100000 && MNT_LOCK_NODEV == 0x200000 && MNT_LOCK_READONLY == 0x400000 &&
              MNT_LOCKED == 0x800000 && MNT_DOOMED == 0x1000000 && MNT_SYNC_UMOUNT == 0x2000000 &&
              MNT_MARKED == 0x4000000 && MNT_UMOUNT == 0x8000000);
static_assert(MNT_ATIME_MASK == 0x38 && (unsigned)~MNT_INTERNAL_FLAGS == 0xf8ffadffu);

// mount(2) flag word. The low bits also serve as super-block flags (s_flags).
#define MS_RDONLY 1
#define MS_NOSUID 0x2
#define MS_NODEV 0x4
#define MS_NOEXEC 0x8
#define MS_SYNCHRONOUS 0x10
#define MS_REMOUNT 0x20
#define MS_MANDLOCK 0x40
#define MS_DIRSYNC 0x80
#define MS_NOATIME 0x400
#define MS_NODIRATIME 0x800
#define MS_BIND 0x1000
#define MS_MOVE 0x2000
#define MS_REC 0x4000
#define MS_SILENT 0x8000
#define MS_POSIXACL 0x10000
#define MS_UNBINDABLE 0x20000
#define MS_PRIVATE 0x40000
#define MS_SLAVE 0x80000
#define MS_SHARED 0x100000
#define MS_RELATIME 0x200000
#define MS_KERNMOUNT 0x400000
#define MS_I_VERSION 0x800000
#define MS_STRICTATIME 0x1000000
#define MS_LAZYTIME 0x2000000
// Super-block-only flags, never part of a request.
#define MS_NOSEC 0x10000000
#define MS_BORN 0x20000000
#define MS_ACTIVE 0x40000000
#define MS_NOUSER 0x80000000ul  // never mountable by users (internal and pseudo instances)
static_assert(MS_RDONLY == 0x1 && MS_NOSUID == 0x2 && MS_NODEV == 0x4 && MS_NOEXEC == 0x8 &&
              MS_SYNCHRONOUS == 0x10 && MS_REMOUNT == 0x20 && MS_MANDLOCK == 0x40 && MS_DIRSYNC == 0x80 &&
              MS_NOATIME == 0x400 && MS_NODIRATIME == 0x800 && MS_BIND == 0x1000 && MS_MOVE == 0x2000 &&
              MS_REC == 0x4000 && MS_SILENT == 0x8000 && MS_POSIXACL == 0x10000 && MS_UNBINDABLE == 0x20000 &&
              MS_PRIVATE == 0x40000 && MS_SLAVE == 0x80000 && MS_SHARED == 0x100000 &&
              MS_RELATIME == 0x200000 && MS_KERNMOUNT == 0x400000 && MS_I_VERSION == 0x800000 &&
              MS_STRICTATIME == 0x1000000 && MS_LAZYTIME == 0x2000000 && MS_NOSEC == 0x10000000 &&
              MS_BORN == 0x20000000 && MS_ACTIVE == 0x40000000 && MS_NOUSER == 0x80000000ul);
// Old callers put this marker in the upper half of the flag word; it is discarded.
#define MS_MGC_VAL 0xC0ED0000ul
#define MS_MGC_MSK 0xffff0000ul
static_assert(MS_MGC_VAL == 0xC0ED0000ul && MS_MGC_MSK == 0xffff0000ul);
// The only flags a remount changes: read-only, synchronous, mandatory locks, i_version, lazytime.
#define MS_RMT_MASK (MS_RDONLY | MS_SYNCHRONOUS | MS_MANDLOCK | MS_I_VERSION | MS_LAZYTIME)
// The atime choices a request may name; a remount naming none keeps the mount's.
#define MS_ATIME_REQ_MASK (MS_NOATIME | MS_NODIRATIME | MS_RELATIME | MS_STRICTATIME)
// What reaches the super block of a new mount, and of a remount.
#define MS_SB_MASK                                                                                           \
  (~(unsigned long)(MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_NOATIME | MS_NODIRATIME | MS_RELATIME |           \
                    MS_KERNMOUNT | MS_STRICTATIME | MS_BORN | MS_ACTIVE) & 0xfffffffful)
#define MS_SB_REMOUNT_MASK (MS_SB_MASK & ~(unsigned long)MS_REMOUNT)
// The propagation requests: exactly one of them selects a propagation change.
#define MS_PROPAGATION_MASK (MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE)
static_assert(MS_RMT_MASK == 0x2800051 && MS_ATIME_REQ_MASK == 0x1200C00 && MS_SB_MASK == 0x9E9FF3F1ul &&
              MS_SB_REMOUNT_MASK == 0x9E9FF3D1ul && MS_PROPAGATION_MASK == 0x1E0000);

// umount2(2) flags.
#define MNT_FORCE 0x1        // abort pending requests first (network file systems)
#define MNT_DETACH 0x2       // lazy: detach now, release when the last user goes
#define MNT_EXPIRE 0x4       // mark for expiry; a second call with no use in between unmounts
#define UMOUNT_NOFOLLOW 0x8  // do not follow a final symbolic link
#define UMOUNT_UNUSED 0x80000000u  // never a valid request flag
static_assert(MNT_FORCE == 0x1 && MNT_DETACH == 0x2 && MNT_EXPIRE == 0x4 && UMOUNT_NOFOLLOW == 0x8);

// The mount(2) work for callers that already hold kernel copies of the arguments: the device
// name, the directory (walked from the caller's root and working directory), the type name, the
// flag word and a 4096-byte data page (its last byte is overwritten with 0). 0 or a negative errno.
long do_mount(const char *dev_name, const char *dir_name, const char *type_page, unsigned long flags,
              void *data_page);

struct vfsmount {
  struct dentry *mnt_root;
  struct super_block *mnt_sb;
  int mnt_flags;
};
static_assert(sizeof(void *) != 4 || sizeof(struct vfsmount) == 12);

// References. mntget takes one on this CPU (none: nothing) and returns its argument; mntput
// clears the expiry mark and drops one. The last reference of a mount outside any namespace
// tears it down: at once for an internal mount, else on the caller's way back to user space or,
// for a kernel thread, from the system workqueue a tick later. May sleep for internal mounts.
struct vfsmount *mntget(struct vfsmount *mnt);
void mntput(struct vfsmount *mnt);
// Attaches the new mount `m` an automount operation made on `path` (m carries two references,
// the caller's and the tree's): 0 with m attached as a shrinkable mount and the caller's
// reference left to it; else both references are dropped and the error returned: -EBUSY when
// someone else mounted there first, -ELOOP for a mount of the point's own dentry, or lock_mount's.
int finish_automount(struct vfsmount *m, struct path *path);
// Expiry of automounts: mnt_set_expiry puts a mount at the tail of a file system's expiry list;
// each mark_mounts_for_expiry pass marks the mounts on the list and unmounts those it had marked
// on the previous pass and that nobody used since. Both take namespace_sem; may sleep.
struct list_head;
void mnt_set_expiry(struct vfsmount *mnt, struct list_head *expiry_list);
void mark_mounts_for_expiry(struct list_head *mounts);
// Busy checks for automounters: may_umount_tree answers true when no mount of mnt's tree holds
// more than its two normal references; may_umount when neither mnt nor its propagated copies do.
bool may_umount_tree(struct vfsmount *mnt);
bool may_umount(struct vfsmount *mnt);
// The mount stacked directly on `path` with a reference, or null. Lock-free.
struct vfsmount *lookup_mnt(struct path *path);

// Write access. mnt_want_write also enters the super block's first freeze level (may sleep);
// 0 or -EROFS. mnt_clone_write adds a writer to a mount that has one already.
bool __mnt_is_readonly(struct vfsmount *mnt);
int mnt_want_write(struct vfsmount *mnt);
int __mnt_want_write(struct vfsmount *mnt);
int mnt_clone_write(struct vfsmount *mnt);
void mnt_drop_write(struct vfsmount *mnt);
void __mnt_drop_write(struct vfsmount *mnt);
int mnt_want_write_file(struct file *file);
int __mnt_want_write_file(struct file *file);
void mnt_drop_write_file(struct file *file);
void __mnt_drop_write_file(struct file *file);
// Remounting read-only: 0, or -EBUSY while any mount of `sb` has a writer or files unlinked but
// open remain. On 0 the super block refuses new writers until the remount ends.
int sb_prepare_remount_readonly(struct super_block *sb);

// Internal mounts. vfs_kern_mount: a new unattached mount of `type` (flags are super-block
// flags; MS_KERNMOUNT makes it internal), or an error pointer (-ENODEV, -ENOMEM, the type's).
// kern_mount_data: a long-term internal mount that puts never tear down; kern_unmount releases
// it (null and error pointers are ignored). Both may sleep.
struct vfsmount *vfs_kern_mount(struct file_system_type *type, int flags, const char *name, void *data);
struct vfsmount *kern_mount_data(struct file_system_type *type, void *data);
static inline struct vfsmount *kern_mount(struct file_system_type *type) { return kern_mount_data(type, nullptr); }
void kern_unmount(struct vfsmount *mnt);

// Questions about the tree. path_is_under: whether path1 lies at or below path2 across mounts.
// mnt_may_suid: set-id bits count on this mount for the caller. our_mnt: the mount is in the
// caller's namespace. current_chrooted: the caller's root is not its namespace's root.
bool path_is_under(struct path *path1, struct path *path2);
bool mnt_may_suid(struct vfsmount *mnt);
bool our_mnt(struct vfsmount *mnt);
bool current_chrooted();
