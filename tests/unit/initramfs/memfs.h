// An in-memory tree behind the unpacker's file-system calls, with the errors a real file
// system gives (missing parent, existing name, non-empty directory...).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "init/initramfs.h"

namespace memfs {

struct Node {
  unsigned mode = 0;  // type and permission bits
  unsigned uid = 0, gid = 0;
  long long mtime = -1, atime = -1;
  unsigned rdev = 0;  // as mknod got it
  std::string data;   // a file's bytes or a link's target
};

// Names are normalised (no leading "/" or "./"); the root "" always exists.
extern std::map<std::string, std::shared_ptr<Node>> tree;

void reset();
const struct initramfs_fs_ops *ops();
// Unpacks `archive` into the tree (after reset()) and returns the message (empty when none).
std::string unpack(std::string archive);

}  // namespace memfs
