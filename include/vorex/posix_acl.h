// POSIX access-control lists cached on inodes.
#pragma once

struct posix_acl;
// Drops a reference; the last one frees the list after a grace period.
void posix_acl_release(struct posix_acl *acl);

struct inode;
// The two lists an inode may carry.
#define ACL_TYPE_ACCESS 0x8000
#define ACL_TYPE_DEFAULT 0x4000
// The list of `type` read through the file system and cached: a referenced list, null for none,
// or an error pointer.
struct posix_acl *get_acl(struct inode *inode, int type);
// Decides `want` (MAY_ bits) against `acl`: 0 granted, -EACCES refused.
int posix_acl_permission(struct inode *inode, const struct posix_acl *acl, int want);
