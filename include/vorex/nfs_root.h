// The NFS client's root file system: what the root mount asks it for.
#pragma once

// Gives the device name ("/dev/root" form of the server path) and the mount data of the NFS root:
// 0 when there is a root to mount, else a negative errno.
int nfs_root_data(char **root_device, char **root_data);
