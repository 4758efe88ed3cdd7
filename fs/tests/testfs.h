// testfs: a small in-memory file system of the test image, built from the simple file-system
// library, for suites that need real dentries, inodes and mounts to work on.
//
//   testfs_register();                                 // once per boot; later calls do nothing
//   struct vfsmount *mnt = testfs_mount(nullptr);      // a new instance; its table: "hello" (ino 2)
//   struct dentry *dir = testfs_mkdir(mnt->mnt_root, "d", 0755);
//   struct dentry *f = testfs_create(dir, "f", 0644);  // each returns a referenced dentry or an error
//   testfs_remove(f);                                  // unlink (or rmdir) as the VFS does; drops f
//   dput(dir);
//   mntput(mnt);                                       // the last reference unmounts
//
// An instance is made by mount_nodev and simple_fill_super over a tree_descr table (the mount
// data; null gives the default table). Its root and directories use the library's directory
// operations (cursor reading, negative-dentry lookup, link counts) plus create, mkdir, mknod,
// symlink, link, unlink, rmdir, rename2 (the library's rename, exchange and whiteout) and tmpfile; regular files made by create or mknod keep their data
// in the page cache through the library's page-cache operations (readpage, write_begin,
// write_end; no read or write file operations; eviction truncates what pages are left);
// symlinks keep their target in i_link; device, FIFO and socket inodes go through
// init_special_inode. The file system counts lookups, opens and releases of its files and
// directories, and write_inode calls, in testfs_counts (never reset by testfs itself; a suite
// reads differences).
//
// File records for calling file operations directly: testfs_open fills a zeroed `file` the way
// an open does (path, inode, operations, read/write/seek modes, one reference) and calls the
// open operation; testfs_close calls release and drops the path.
#pragma once

#include <vorex/atomic.h>
#include <vorex/fs.h>
#include <vorex/libfs.h>
#include <vorex/mount.h>

#define TESTFS_MAGIC 0x74657374  // "test"

struct testfs_counters {
  atomic_t lookups;
  atomic_t opens;
  atomic_t releases;
  atomic_t write_inodes;
};
extern struct testfs_counters testfs_counts;
extern struct file_system_type testfs_type;

// 0 once the type is registered (a second call answers 0 as well).
int testfs_register();
// A new instance with `files` as its table (null: the default table): the mount, or an error.
struct vfsmount *testfs_mount(const struct tree_descr *files);
// A new instance mounted with `flags` (not internal unless asked, unlike testfs_mount's, so its
// final put goes through the delayed list as a real mount's does) whose root holds the
// directories `names`: the mount, or an error.
struct vfsmount *testfs_mount_dirs(int flags, const char *const *names, int count);
// How many testfs instances are alive: one goes away when its super block is shut down.
int testfs_live();

// Name operations under a directory, done as the VFS does them (inode lock, lookup, the
// operation): the new dentry with a reference, or an error pointer (-EEXIST for a taken name).
struct dentry *testfs_create(struct dentry *dir, const char *name, umode_t mode);
struct dentry *testfs_mkdir(struct dentry *dir, const char *name, umode_t mode);
struct dentry *testfs_mknod(struct dentry *dir, const char *name, umode_t mode, dev_t dev);
struct dentry *testfs_symlink(struct dentry *dir, const char *name, const char *target);
// Unlinks a file or removes a directory (0 or the operation's error), and drops the caller's
// reference on `dentry` either way.
int testfs_remove(struct dentry *dentry);

// Opens `dentry` on `mnt` into the zeroed record `file` with `mode` (FM_READ/FM_WRITE):
// 0 or the open operation's error (the record then holds no references).
int testfs_open(struct vfsmount *mnt, struct dentry *dentry, struct file *file, unsigned int mode);
void testfs_close(struct file *file);
