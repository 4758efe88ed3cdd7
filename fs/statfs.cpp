// The statfs family and ustat: a file system's figures with the flags of the mount they were
// asked through, in the records of this ABI.
#include <vorex/dcache.h>
#include <vorex/errno.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/mount.h>
#include <vorex/namei.h>
#include <vorex/path.h>
#include <vorex/stat.h>
#include <vorex/statfs.h>
#include <vorex/string.h>
#include <vorex/syscalls.h>
#include <vorex/uaccess.h>

int statfs_by_dentry(struct dentry *dentry, struct kstatfs *buf) {
  // Without a statfs operation the call returns -ENOSYS and buf is left as it was.
  if (!dentry->d_sb->s_op->statfs) return -ENOSYS;
  // Fields the file system does not set read as zero.
  memset(buf, 0, sizeof(*buf));
  int retval = dentry->d_sb->s_op->statfs(dentry, buf);
  // A zero fragment size falls back to the block size: bsize 4096 with frsize 0 reports 4096.
  if (retval == 0 && buf->f_frsize == 0) buf->f_frsize = buf->f_bsize;
  return retval;
}

int vfs_statfs(const struct path *path, struct kstatfs *buf) {
  int error = statfs_by_dentry(path->dentry, buf);
  // Mount flags come from the mount the path went through, so one super block seen through a
  // read-only mount and a writable mount reports ST_RDONLY only for the first.
  if (!error) buf->f_flags = statfs_flags(path->mnt->mnt_flags, path->dentry->d_sb->s_flags);
  return error;
}

int user_statfs(const char *pathname, struct kstatfs *st) {
  unsigned int lookup_flags = LK_FOLLOW | LK_AUTOMOUNT;
  for (;;) {
    struct path path;
    int error = user_path_at(AT_FDCWD, pathname, lookup_flags, &path);
    if (error) return error;
    error = vfs_statfs(&path, st);
    // The path reference is dropped before either the retry or the return; st is already filled by
    // then.
    path_put(&path);
    // A stale handle is worth one walk that revalidates every step.
    if (error == -ESTALE && !(lookup_flags & LK_REVAL)) {
      lookup_flags |= LK_REVAL;
      continue;
    }
    return error;
  }
}

int fd_statfs(int fd, struct kstatfs *st) {
  // Statistics need no I/O on the file: a path-only descriptor will do.
  struct fd f = fdget_raw((unsigned int)fd);
  if (!f.file) return -EBADF;
  int error = vfs_statfs(&f.file->f_path, st);
  fdput(f);
  return error;
}

static long put_native(int error, const struct kstatfs *st, struct statfs_record *buf) {
  // A lookup error passes through unchanged, and st is read only when the lookup returned 0.
  if (error) return error;
  struct statfs_record rec;
  // Fails with -EOVERFLOW when a count or size needs more than 32 bits; nothing is copied then.
  error = statfs_to_record(st, &rec);
  if (error) return error;
  // The record is built on the stack and copied whole; any byte left uncopied makes the call
  // -EFAULT.
  return copy_to_user(buf, &rec, sizeof(rec)) ? -EFAULT : 0;
}

static long put_64(int error, const struct kstatfs *st, struct statfs64_record *buf) {
  if (error) return error;
  struct statfs64_record rec;
  // The 64-bit record holds every count, so conversion cannot fail.
  statfs_to_record64(st, &rec);
  return copy_to_user(buf, &rec, sizeof(rec)) ? -EFAULT : 0;
}

extern "C" long sys_statfs(const char *pathname, struct statfs_record *buf) {
  struct kstatfs st;
  return put_native(user_statfs(pathname, &st), &st, buf);
}

extern "C" long sys_fstatfs(unsigned int fd, struct statfs_record *buf) {
  struct kstatfs st;
  return put_native(fd_statfs((int)fd, &st), &st, buf);
}

// The size argument guards against a caller built for another record layout.
extern "C" long sys_statfs64(const char *pathname, size_t sz, struct statfs64_record *buf) {
  // Checked before any lookup, so a wrong size costs no path walk.
  if (sz != sizeof(*buf)) return -EINVAL;
  struct kstatfs st;
  return put_64(user_statfs(pathname, &st), &st, buf);
}

extern "C" long sys_fstatfs64(unsigned int fd, size_t sz, struct statfs64_record *buf) {
  if (sz != sizeof(*buf)) return -EINVAL;
  struct kstatfs st;
  return put_64(fd_statfs((int)fd, &st), &st, buf);
}

int vfs_ustat(dev_t dev, struct kstatfs *sbuf) {
  // On success the super block comes back with s_umount read-held and a passive reference, both
  // released by drop_super; an unknown device gives -EINVAL.
  struct super_block *s = user_get_super(dev);
  if (!s) return -EINVAL;
  int err = statfs_by_dentry(s->s_root, sbuf);
  drop_super(s);
  return err;
}

extern "C" long sys_ustat(unsigned int dev, struct ustat_record *ubuf) {
  struct kstatfs sbuf;
  // The user's number is decoded with the new device encoding.
  int err = vfs_ustat(new_decode_dev(dev), &sbuf);
  if (err) return err;
  struct ustat_record tmp;
  memset(&tmp, 0, sizeof(tmp));
  // Only free blocks and free inodes are reported, each narrowed to 32 bits; every other field
  // stays zero.
  tmp.f_tfree = (u32)sbuf.f_bfree;
  tmp.f_tinode = (u32)sbuf.f_ffree;
  return copy_to_user(ubuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}
