// The read and write paths' checks on what user space hands them, and the seek library that
// file systems and drivers put into their llseek slot.
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/stat.h>
#include <vorex/slab.h>
#include <vorex/uaccess.h>
#include <vorex/uio.h>

// A user I/O vector: copied into the fast array or an allocated one (the out pointer names which,
// even on failure, so the caller frees what was allocated), each segment checked, and the total
// cut to the largest transfer one call may make.
ssize_t rw_copy_check_uvector(int type, const struct iovec *uvector, unsigned long nr_segs,
                              unsigned long fast_segs, struct iovec *fast_pointer,
                              struct iovec **ret_pointer) {
  struct iovec *iov = fast_pointer;
  ssize_t ret = 0;
  if (nr_segs == 0) goto out;
  if (nr_segs > UIO_MAXIOV) {
    ret = -EINVAL;
    goto out;
  }
  if (nr_segs > fast_segs) {
    iov = static_cast<struct iovec *>(kmalloc_array(nr_segs, sizeof(struct iovec), GFP_KERNEL));
    if (!iov) {
      ret = -ENOMEM;
      goto out;
    }
  }
  if (copy_from_user(iov, uvector, nr_segs * sizeof(*uvector))) {
    ret = -EFAULT;
    goto out;
  }
  for (unsigned long seg = 0; seg < nr_segs; seg++) {
    u32 len = iov[seg].len;
    if ((s32)len < 0) {
      ret = -EINVAL;
      goto out;
    }
    if (type >= 0 && !access_ok(iov[seg].base, len)) {
      ret = -EFAULT;
      goto out;
    }
    if (len > MAX_RW_COUNT - ret) {
      len = (u32)(MAX_RW_COUNT - ret);
      iov[seg].len = len;
    }
    ret += len;
  }
out:
  *ret_pointer = iov;
  return ret;
}

// The segments that carry the first `to` bytes: the last one kept is cut to end at `to`.
unsigned long iov_shorten(struct iovec *iov, unsigned long nr_segs, size_t to) {
  size_t len = 0;
  for (unsigned long seg = 0; seg < nr_segs; seg++) {
    if (len + iov[seg].len >= to) {
      iov[seg].len = (u32)(to - len);
      return seg + 1;
    }
    len += iov[seg].len;
  }
  return nr_segs;
}

int rw_verify_area(int read_write, struct file *file, const loff_t *ppos, size_t count) {
  struct inode *inode = file_inode(file);
  loff_t pos = *ppos;
  if ((s32)count < 0) return -EINVAL;
  if (pos < 0) {
    if (!(file->f_mode & FM_UNSIGNED_OFFSET)) return -EINVAL;
    // An unsigned offset may look negative, but the range must not wrap past the top.
    if ((u64)count >= -(u64)pos) return -EOVERFLOW;
  } else if ((loff_t)((u64)pos + count) < pos && !(file->f_mode & FM_UNSIGNED_OFFSET)) {
    return -EINVAL;
  }
  if (inode->i_flctx && (inode->i_sb->s_flags & MS_MANDLOCK) && (inode->i_mode & (S_ISGID | S_IXGRP)) == S_ISGID) {
    int ret = locks_mandatory_area(inode, file, pos, pos + (loff_t)count - 1, read_write == READ ? F_RDLCK : F_WRLCK);
    if (ret < 0) return ret;
  }
  return 0;
}

// ---- The seek library ------------------------------------------------------------------------

loff_t vfs_setpos(struct file *file, loff_t offset, loff_t maxsize) {
  if (offset < 0 && !(file->f_mode & FM_UNSIGNED_OFFSET)) return -EINVAL;
  if (offset > maxsize) return -EINVAL;
  if (offset != file->f_pos) {
    file->f_pos = offset;
    file->f_version = 0;
  }
  return offset;
}

// The size of the inode, read whole: on a 32-bit CPU a 64-bit load is two, and i_lock keeps a
// concurrent size change from being seen half done by those who take it too.
static loff_t llseek_i_size(struct inode *inode) {
  spin_lock(&inode->i_lock);
  loff_t size = inode->i_size;
  spin_unlock(&inode->i_lock);
  return size;
}

// SEEK_CUR under the file's lock, so that two relative seeks on one shared file both count.
loff_t generic_file_llseek_size(struct file *file, loff_t offset, int whence, loff_t maxsize, loff_t eof) {
  switch (whence) {
    case SEEK_END:
      offset += eof;
      break;
    case SEEK_CUR: {
      if (offset == 0) return file->f_pos;
      spin_lock(&file->f_lock);
      loff_t ret = vfs_setpos(file, file->f_pos + offset, maxsize);
      spin_unlock(&file->f_lock);
      return ret;
    }
    case SEEK_DATA:
      // The whole file is data: the next data is where we are, if that is inside the file.
      if ((u64)offset >= (u64)eof) return -ENXIO;
      break;
    case SEEK_HOLE:
      // The only hole is the one past the end.
      if ((u64)offset >= (u64)eof) return -ENXIO;
      offset = eof;
      break;
  }
  return vfs_setpos(file, offset, maxsize);
}

loff_t generic_file_llseek(struct file *file, loff_t offset, int whence) {
  struct inode *inode = file->f_mapping ? file->f_mapping->host : file_inode(file);
  return generic_file_llseek_size(file, offset, whence, inode->i_sb->s_maxbytes, llseek_i_size(inode));
}

loff_t fixed_size_llseek(struct file *file, loff_t offset, int whence, loff_t size) {
  switch (whence) {
    case SEEK_SET:
    case SEEK_CUR:
    case SEEK_END:
      return generic_file_llseek_size(file, offset, whence, size, size);
    default:
      return -EINVAL;
  }
}

loff_t no_seek_end_llseek(struct file *file, loff_t offset, int whence) {
  switch (whence) {
    case SEEK_SET:
    case SEEK_CUR:
      return generic_file_llseek_size(file, offset, whence, OFFSET_MAX, 0);
    default:
      return -EINVAL;
  }
}

loff_t no_seek_end_llseek_size(struct file *file, loff_t offset, int whence, loff_t size) {
  switch (whence) {
    case SEEK_SET:
    case SEEK_CUR:
      return generic_file_llseek_size(file, offset, whence, size, 0);
    default:
      return -EINVAL;
  }
}

loff_t noop_llseek(struct file *file, loff_t, int) { return file->f_pos; }

loff_t no_llseek(struct file *, loff_t, int) { return -ESPIPE; }

// Takes the inode lock, so a seek to the end sees a size no writer is changing.
loff_t default_llseek(struct file *file, loff_t offset, int whence) {
  struct inode *inode = file_inode(file);
  loff_t retval;
  inode_lock(inode);
  switch (whence) {
    case SEEK_END:
      offset += inode->i_size;
      break;
    case SEEK_CUR:
      if (offset == 0) {
        retval = file->f_pos;
        goto out;
      }
      offset += file->f_pos;
      break;
    case SEEK_DATA:
      if (offset >= inode->i_size) {
        retval = -ENXIO;
        goto out;
      }
      break;
    case SEEK_HOLE:
      if (offset >= inode->i_size) {
        retval = -ENXIO;
        goto out;
      }
      offset = inode->i_size;
      break;
  }
  retval = -EINVAL;
  if (offset >= 0 || (file->f_mode & FM_UNSIGNED_OFFSET)) {
    if (offset != file->f_pos) {
      file->f_pos = offset;
      file->f_version = 0;
    }
    retval = offset;
  }
out:
  inode_unlock(inode);
  return retval;
}

loff_t vfs_llseek(struct file *file, loff_t offset, int whence) {
  loff_t (*fn)(struct file *, loff_t, int) = no_llseek;
  if ((file->f_mode & FM_LSEEK) && file->f_op && file->f_op->llseek) fn = file->f_op->llseek;
  return fn(file, offset, whence);
}
