// POSIX access-control lists cached on inodes.
#pragma once

struct posix_acl;
// Drops a reference; the last one frees the list after a grace period.
void posix_acl_release(struct posix_acl *acl);
