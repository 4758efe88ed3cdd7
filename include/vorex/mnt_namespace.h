// Mount namespaces, as the namespace set holds them.
#pragma once

struct mnt_namespace;
struct user_namespace;
struct fs_struct;
struct path;
struct vfsmount;
struct dentry;

// The namespace a new set gets: a copy of `ns` for CL_NEW_MNT_NS, else `ns` with a reference;
// an error pointer on failure.
struct mnt_namespace *copy_mnt_ns(unsigned long flags, struct mnt_namespace *ns, struct user_namespace *user_ns,
                                  struct fs_struct *new_fs);
// Drops a reference taken by copy_mnt_ns (NULL is allowed).
void put_mnt_ns(struct mnt_namespace *ns);

// Private copies of mounts, outside any namespace. collect_mounts: the subtree below `path`,
// everything copied (mounts of namespace files and unbindable ones too), or an error pointer;
// drop_collected_mounts unmounts such a copy. iterate_mounts calls `f` for the copy's root and
// every mount of it until one answers non-zero, which is returned.
struct vfsmount *collect_mounts(struct path *path);
void drop_collected_mounts(struct vfsmount *mnt);
int iterate_mounts(int (*f)(struct vfsmount *, void *), void *arg, struct vfsmount *root);
// One mount at `path`: a private copy (-EINVAL for an unbindable mount), or one marked internal.
struct vfsmount *clone_private_mount(struct path *path);
struct vfsmount *mnt_clone_internal(struct path *path);
// The dentry of `name` inside `mnt` (consumed: it is unmounted on the way), with its super block
// active and s_umount held for writing; or an error pointer.
struct dentry *mount_subtree(struct vfsmount *mnt, const char *name);
