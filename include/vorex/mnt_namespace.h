// Mount namespaces, as the namespace set holds them.
#pragma once

struct mnt_namespace;
struct user_namespace;
struct fs_struct;

// The namespace a new set gets: a copy of `ns` for CL_NEW_MNT_NS, else `ns` with a reference;
// an error pointer on failure.
struct mnt_namespace *copy_mnt_ns(unsigned long flags, struct mnt_namespace *ns, struct user_namespace *user_ns,
                                  struct fs_struct *new_fs);
// Drops a reference taken by copy_mnt_ns (NULL is allowed).
void put_mnt_ns(struct mnt_namespace *ns);
