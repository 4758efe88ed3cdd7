// tmpfs as a file-system type: the "tmpfs" type and its instances (super block, statistics,
// remount), the inode cache, and the internal instance that backs every unlinked tmpfs file.
#include <vorex/shmem_fs.h>

#include <vorex/bootmem.h>
#include <vorex/cred.h>
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/mm.h>
#include <vorex/mount.h>
#include <vorex/printk.h>
#include <vorex/rcupdate.h>
#include <vorex/slab.h>
#include <vorex/spinlock.h>
#include <vorex/statfs.h>
#include <vorex/string.h>

struct vfsmount *shm_mnt;

namespace {

struct kmem_cache *shmem_inode_cachep;

// The generic inode inside each cached object is set up once, when the slab makes the object.
void shmem_init_inode(void *obj) { inode_init_once(&static_cast<struct shmem_inode *>(obj)->vfs_inode); }

struct inode *shmem_alloc_inode(struct super_block *) {
  auto *info = static_cast<struct shmem_inode *>(kmem_cache_alloc(shmem_inode_cachep, GFP_KERNEL));
  return info ? &info->vfs_inode : nullptr;
}

void shmem_destroy_callback(struct rcu_head *head) {
  struct inode *inode = container_of(head, struct inode, i_rcu);
  // A short link's target lives in its own allocation; a long one is in the page cache.
  if (S_ISLNK(inode->i_mode)) kfree(inode->i_link);
  kmem_cache_free(shmem_inode_cachep, SHMEM_I(inode));
}

// Path walks under RCU may still look at the inode: free it after a grace period.
void shmem_destroy_inode(struct inode *inode) { call_rcu_sched(&inode->i_rcu, shmem_destroy_callback); }

int shmem_statfs(struct dentry *dentry, struct kstatfs *buf) {
  struct shmem_sb *sbinfo = SHMEM_SB(dentry->d_sb);
  buf->f_type = TMPFS_MAGIC;
  buf->f_bsize = PAGE_SIZE;
  buf->f_namelen = 255;
  if (sbinfo->max_blocks) {
    s64 used = percpu_counter_sum(&sbinfo->used_blocks);
    buf->f_blocks = sbinfo->max_blocks;
    buf->f_bavail = buf->f_bfree = used < (s64)sbinfo->max_blocks ? sbinfo->max_blocks - used : 0;
  }
  if (sbinfo->max_inodes) {
    buf->f_files = sbinfo->max_inodes;
    spin_lock(&sbinfo->stat_lock);
    buf->f_ffree = sbinfo->free_inodes;
    spin_unlock(&sbinfo->stat_lock);
  }
  // Unlimited values stay 0, as statfs callers of tmpfs expect.
  return 0;
}

int shmem_remount_fs(struct super_block *sb, int *, char *data) {
  struct shmem_sb *sbinfo = SHMEM_SB(sb);
  // Parsed into a copy: a refused option changes nothing. The copy's lock is never taken.
  struct shmem_sb config;
  memcpy(&config, sbinfo, sizeof(config));
  if (shmem_parse_options(data, &config, true)) return -EINVAL;
  unsigned long max_blocks = config.max_blocks, max_inodes = config.max_inodes;

  spin_lock(&sbinfo->stat_lock);
  int error = -EINVAL;
  unsigned long inodes = sbinfo->max_inodes - sbinfo->free_inodes;
  // A new limit of 0 counts as 0 here: nothing was counted while unlimited, so turning a limit
  // on or off with anything in use would leave the counts wrong.
  if (percpu_counter_compare(&sbinfo->used_blocks, (s64)max_blocks) > 0) goto out;
  if (max_inodes < inodes) goto out;
  if (max_blocks && !sbinfo->max_blocks) goto out;
  if (max_inodes && !sbinfo->max_inodes) goto out;
  error = 0;
  sbinfo->max_blocks = max_blocks;
  sbinfo->max_inodes = max_inodes;
  sbinfo->free_inodes = max_inodes - inodes;
out:
  spin_unlock(&sbinfo->stat_lock);
  return error;
}

void shmem_put_super(struct super_block *sb) {
  struct shmem_sb *sbinfo = SHMEM_SB(sb);
  if (!sbinfo) return;
  percpu_counter_destroy(&sbinfo->used_blocks);
  kfree(sbinfo);
  sb->s_fs_info = nullptr;
}

struct dentry *shmem_mount(struct file_system_type *fs_type, int flags, const char *, void *data) {
  return mount_nodev(fs_type, flags, data, shmem_fill_super);
}

struct file_system_type shmem_fs_type = {
    .name = "tmpfs",
    .fs_flags = FS_USERNS_MOUNT,
    .mount = shmem_mount,
    .kill_sb = kill_litter_super,
};

}  // namespace

constinit const struct super_operations shmem_ops = {
    .alloc_inode = shmem_alloc_inode,
    .destroy_inode = shmem_destroy_inode,
    .drop_inode = generic_delete_inode,
    .evict_inode = shmem_evict_inode,
    .put_super = shmem_put_super,
    .statfs = shmem_statfs,
    .remount_fs = shmem_remount_fs,
    .show_options = shmem_show_options,
};

int shmem_fill_super(struct super_block *sb, void *data, int) {
  auto *sbinfo = static_cast<struct shmem_sb *>(kzalloc(SHMEM_SB_ALLOC_SIZE, GFP_KERNEL));
  if (!sbinfo) return -ENOMEM;
  spin_lock_init(&sbinfo->stat_lock);
  sbinfo->mode = SHMEM_DEFAULT_MODE;
  sbinfo->uid = current_cred()->fsuid;
  sbinfo->gid = current_cred()->fsgid;
  sb->s_fs_info = sbinfo;

  if (!(sb->s_flags & MS_KERNMOUNT)) {
    sbinfo->max_blocks = shmem_default_max_blocks();
    sbinfo->max_inodes = shmem_default_max_inodes();
    if (shmem_parse_options(static_cast<char *>(data), sbinfo, false)) {
      shmem_put_super(sb);
      return -EINVAL;
    }
  } else {
    // The internal instance has no limits and no place in anyone's mount tree.
    sb->s_flags |= MS_NOUSER;
  }
  sb->s_export_op = &shmem_export_ops;
  sb->s_flags |= MS_NOSEC | MS_POSIXACL;

  if (percpu_counter_init(&sbinfo->used_blocks, 0, GFP_KERNEL)) {
    kfree(sbinfo);
    sb->s_fs_info = nullptr;
    return -ENOMEM;
  }
  {
    spin_guard guard(&sbinfo->stat_lock);
    sbinfo->free_inodes = sbinfo->max_inodes;
  }

  sb->s_maxbytes = SHMEM_MAX_BYTES;
  sb->s_blocksize = PAGE_SIZE;
  sb->s_blocksize_bits = PAGE_SHIFT;
  sb->s_magic = TMPFS_MAGIC;
  sb->s_op = &shmem_ops;
  sb->s_time_gran = 1;
  sb->s_xattr = shmem_xattr_handlers;

  struct inode *inode = shmem_get_inode(sb, nullptr, (umode_t)(S_IFDIR | sbinfo->mode), 0, SHMEM_NORESERVE);
  if (inode) {
    inode->i_uid = sbinfo->uid;
    inode->i_gid = sbinfo->gid;
  }
  sb->s_root = d_make_root(inode);
  if (!sb->s_root) {
    shmem_put_super(sb);
    return -ENOMEM;
  }
  return 0;
}

int shmem_init() {
  // The initial root's set-up may have run first: then everything is in place.
  if (shmem_inode_cachep) return 0;
  shmem_inode_cachep = kmem_cache_create("shmem_inode_cache", sizeof(struct shmem_inode), 0,
                                         SLAB_PANIC | SLAB_CHARGE_MEMCG, shmem_init_inode);
  int error = register_filesystem(&shmem_fs_type);
  if (error) {
    printk(KERN_ERR "Could not register tmpfs\n");
    goto out_cache;
  }
  shm_mnt = kern_mount_data(&shmem_fs_type, nullptr);
  if (IS_ERR(shm_mnt)) {
    error = (int)PTR_ERR(shm_mnt);
    printk(KERN_ERR "Could not kern_mount tmpfs\n");
    unregister_filesystem(&shmem_fs_type);
    goto out_cache;
  }
  return 0;

out_cache:
  kmem_cache_destroy(shmem_inode_cachep);
  shmem_inode_cachep = nullptr;
  shm_mnt = static_cast<struct vfsmount *>(ERR_PTR(error));
  return error;
}
