/*
 * Keeps an in-memory file system behind the unpacker's `initramfs_fs_ops` table, so archives can
 * be unpacked and checked without touching the host. Every name lives in the global `tree` under
 * its normalised path, and a directory's contents are simply the keys that start with its name and
 * a slash. Calls that create or remove a name stamp the parent directory with a fixed current
 * time. Writes go through the `files` table of open descriptors, which points at the same nodes.
 * `unpack` resets both maps before each run, so a test sees only what its own archive produced.
 */
#include "memfs.h"

#include <cerrno>
#include <sys/stat.h>
#include <vector>

namespace memfs {

// A hard link is a second name holding the same `shared_ptr`, so a write or chmod through either
// name is seen through both. Directories keep no list of entries; their children are found by key
// prefix.
std::map<std::string, std::shared_ptr<Node>> tree;

struct Open {
  std::shared_ptr<Node> node;
  size_t offset;
};
// Descriptor numbers start at 3 and only grow; `reset` empties `files` but leaves `next_fd`, so
// numbers keep rising across unpacks.
static std::map<int, Open> files;
static int next_fd = 3;

void reset() {
  tree.clear();
  files.clear();
  auto root = std::make_shared<Node>();
  root->mode = S_IFDIR | 0755;
  tree[""] = root;
}

// Leading slashes go first, then "./" prefixes, then trailing slashes: "/./a/b/" becomes "./a/b/",
// then "a/b/", then "a/b". Both "." and "/" become "", the root.
static std::string norm(const char *name) {
  std::string s = name;
  while (!s.empty() && s[0] == '/') s.erase(0, 1);
  while (s.rfind("./", 0) == 0) s.erase(0, 2);
  if (s == ".") s.clear();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// "a/b/c" gives "a/b", and a top-level "a" gives "", so the root is the parent of every top-level
// name.
static std::string parent(const std::string &s) {
  size_t at = s.rfind('/');
  return at == std::string::npos ? "" : s.substr(0, at);
}

static std::shared_ptr<Node> find(const std::string &s) {
  auto it = tree.find(s);
  return it == tree.end() ? nullptr : it->second;
}

// A directory whose entries change gets the current time, as on a real file system: the
// unpacker must set directory times after their contents.
static constexpr long long NOW = 4000000000LL;
static void touch_parent(const std::string &s) {
  if (auto p = find(parent(s))) p->mtime = NOW;
}

// 0 when `s` can be created: its parent is a directory and the name is free.
static int can_create(const std::string &s) {
  if (s.empty()) return -EEXIST;
  auto p = find(parent(s));
  if (!p) return -ENOENT;
  if (!S_ISDIR(p->mode)) return -ENOTDIR;
  if (find(s)) return -EEXIST;
  return 0;
}

// Keys beginning with "d/" sort together, so the first key at or after "d/" is enough. If it
// starts with "d/", the directory has at least one entry.
static bool has_children(const std::string &s) {
  auto it = tree.lower_bound(s + "/");
  return it != tree.end() && it->first.rfind(s + "/", 0) == 0;
}

static int lstat_mode(const char *name, unsigned *mode) {
  auto n = find(norm(name));
  if (!n) return -ENOENT;
  *mode = n->mode;
  return 0;
}

// On any error from `can_create`, the tree and the parent's time are left untouched.
static long make(const char *name, unsigned mode, const std::string &data = "", unsigned rdev = 0) {
  std::string s = norm(name);
  if (int e = can_create(s)) return e;
  auto n = std::make_shared<Node>();
  n->mode = mode;
  n->data = data;
  n->rdev = rdev;
  tree[s] = n;
  touch_parent(s);
  return 0;
}

static long do_mkdir(const char *name, unsigned mode) { return make(name, S_IFDIR | (mode & 07777)); }
static long do_mknod(const char *name, unsigned mode, unsigned dev) {
  if (!S_ISCHR(mode) && !S_ISBLK(mode) && !S_ISFIFO(mode) && !S_ISSOCK(mode)) return -EINVAL;
  return make(name, mode, "", dev);
}
static long do_symlink(const char *target, const char *name) { return make(name, S_IFLNK | 0777, target); }

// The new name shares the old node, so later changes through either name apply to both.
// Directories cannot be linked.
static long do_link(const char *oldname, const char *newname) {
  auto n = find(norm(oldname));
  if (!n) return -ENOENT;
  if (S_ISDIR(n->mode)) return -EPERM;
  std::string s = norm(newname);
  if (int e = can_create(s)) return e;
  tree[s] = n;
  touch_parent(s);
  return 0;
}

static long do_unlink(const char *name) {
  std::string s = norm(name);
  auto n = find(s);
  if (!n) return -ENOENT;
  if (S_ISDIR(n->mode)) return -EISDIR;
  tree.erase(s);
  touch_parent(s);
  return 0;
}

static long do_rmdir(const char *name) {
  std::string s = norm(name);
  auto n = find(s);
  if (!n) return -ENOENT;
  if (!S_ISDIR(n->mode)) return -ENOTDIR;
  if (has_children(s)) return -ENOTEMPTY;
  tree.erase(s);
  touch_parent(s);
  return 0;
}

// With `truncate` false, an existing file keeps its bytes, and since every descriptor starts at
// offset 0, writes overwrite from the start. This is how a hard-linked name without a body leaves
// the first name's contents intact. A new file keeps only the permission bits of `mode`.
static long open_write(const char *name, unsigned mode, bool truncate) {
  std::string s = norm(name);
  auto n = find(s);
  if (n && S_ISDIR(n->mode)) return -EISDIR;
  if (n && !S_ISREG(n->mode)) return -EACCES;
  if (!n) {
    if (int e = can_create(s)) return e;
    n = std::make_shared<Node>();
    n->mode = S_IFREG | (mode & 07777);
    tree[s] = n;
    touch_parent(s);
  } else if (truncate) {
    n->data.clear();
  }
  files[next_fd] = {n, 0};
  return next_fd++;
}

static long do_write(int fd, const char *buf, unsigned long count) {
  auto it = files.find(fd);
  if (it == files.end()) return -EBADF;
  std::string &d = it->second.node->data;
  size_t at = it->second.offset;
  // Growing first lets `replace` write past the old end: at offset 3, a 4-byte write into 5 bytes
  // leaves 7 bytes.
  if (d.size() < at + count) d.resize(at + count);
  d.replace(at, count, buf, count);
  it->second.offset += count;
  return count;
}

static long do_close(int fd) { return files.erase(fd) ? 0 : -EBADF; }
static long do_fchown(int fd, unsigned uid, unsigned gid) {
  auto it = files.find(fd);
  if (it == files.end()) return -EBADF;
  it->second.node->uid = uid;
  it->second.node->gid = gid;
  return 0;
}
static long do_fchmod(int fd, unsigned mode) {
  auto it = files.find(fd);
  if (it == files.end()) return -EBADF;
  auto &n = *it->second.node;
  n.mode = (n.mode & S_IFMT) | (mode & 07777);
  return 0;
}
static long do_ftruncate(int fd, unsigned long length) {
  auto it = files.find(fd);
  if (it == files.end()) return -EBADF;
  it->second.node->data.resize(length);
  return 0;
}
// chown and chmod follow a final symbolic link; the unpacker calls them on directories and
// nodes only.
static long do_chown(const char *name, unsigned uid, unsigned gid) {
  auto n = find(norm(name));
  if (!n) return -ENOENT;
  n->uid = uid;
  n->gid = gid;
  return 0;
}
static long do_chmod(const char *name, unsigned mode) {
  auto n = find(norm(name));
  if (!n) return -ENOENT;
  n->mode = (n->mode & S_IFMT) | (mode & 07777);
  return 0;
}
static long do_utime(const char *name, long long mtime) {
  auto n = find(norm(name));
  if (!n) return -ENOENT;
  n->mtime = n->atime = mtime;
  return 0;
}

// The table is positional, so this order must follow the field order of `initramfs_fs_ops`;
// `do_chown` fills two slots.
static const struct initramfs_fs_ops memfs_ops = {
    lstat_mode, do_mkdir, do_mknod, do_symlink, do_link, do_unlink, do_rmdir, open_write, do_write,
    do_close,   do_fchown, do_fchmod, do_ftruncate, do_chown, do_chmod, do_chown, do_utime,
};

const struct initramfs_fs_ops *ops() { return &memfs_ops; }

std::string unpack(std::string archive) {
  reset();
  // The archive is taken by value, so `data()` stays valid for the whole call; a null message
  // comes back as "".
  const char *m = initramfs_unpack(&memfs_ops, archive.data(), archive.size());
  return m ? m : "";
}

}  // namespace memfs
