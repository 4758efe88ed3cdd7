// Whether a name exists under a private sysfs mount, for suites that check where objects appear.
#pragma once

#include <vorex/mount.h>
#include <vorex/namei.h>
#include <vorex/path.h>
#include <vorex/syscalls.h>

// Mounts sysfs on /ktsys for the scope of the object.
struct sysfs_view {
  bool ok;
  sysfs_view() {
    sys_mkdir("/ktsys", 0755);
    ok = do_mount("sysfs", "/ktsys", "sysfs", 0, nullptr) == 0;
  }
  ~sysfs_view() {
    sys_umount("/ktsys", 0);
    sys_rmdir("/ktsys");
  }
  // Whether /ktsys/<name> exists (name without the leading /sys).
  bool has(const char *name) const {
    char full[256] = "/ktsys";
    strlcat(full, name, sizeof(full));
    struct path path;
    if (kern_path(full, 0, &path)) return false;
    path_put(&path);
    return true;
  }
};
