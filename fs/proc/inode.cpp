// Proc inodes: the inode cache, the super-block operations, inodes made from entries, and the
// proxy file operations through which every regular /proc file is reached, so that a subsystem can
// remove its entry while files are open and callers are inside its operations.
#include <vorex/bug.h>
#include <vorex/completion.h>
#include <vorex/dcache.h>
#include <vorex/delayed_call.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/libfs.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/pid.h>
#include <vorex/poll.h>
#include <vorex/rcupdate.h>
#include <vorex/sched.h>
#include <vorex/slab.h>
#include <vorex/timekeeping.h>

#include <vorex/sysctl.h>

#include "internal.h"

namespace {

// A slab cache of proc_inode records, each of which embeds its VFS inode. SLAB_PANIC makes a
// failure to create the cache fatal.
struct kmem_cache *proc_inode_cachep;

#define PROC_INODE_CACHE_FLAGS (SLAB_RECLAIM_ACCOUNT | SLAB_SPREAD_MEMORY | SLAB_CHARGE_MEMCG | SLAB_PANIC)

// The slab runs this constructor when it first builds an object, not on each reuse, so only the
// inode's once-only setup belongs here.
void init_once(void *foo) {
  auto *ei = static_cast<struct proc_inode *>(foo);
  inode_init_once(&ei->vfs_inode);
}

// Every proc field is reset on each allocation, because the constructor does not run again when
// memory is reused.
struct inode *proc_alloc_inode(struct super_block *) {
  auto *ei = static_cast<struct proc_inode *>(kmem_cache_alloc(proc_inode_cachep, GFP_KERNEL));
  if (!ei) return nullptr;
  ei->pid = nullptr;
  ei->fd = 0;
  ei->op.proc_get_link = nullptr;
  ei->pde = nullptr;
  ei->sysctl = nullptr;
  ei->sysctl_entry = nullptr;
  ei->ns_ops = nullptr;
  struct inode *inode = &ei->vfs_inode;
  inode->i_mtime = inode->i_atime = inode->i_ctime = __current_kernel_time();
  return inode;
}

// Runs after an RCU-sched grace period, so lockless walkers still looking at the inode finish
// before its memory returns to the cache.
void proc_i_callback(struct rcu_head *head) {
  struct inode *inode = container_of(head, struct inode, i_rcu);
  kmem_cache_free(proc_inode_cachep, PROC_I(inode));
}

void proc_destroy_inode(struct inode *inode) { call_rcu_sched(&inode->i_rcu, proc_i_callback); }

// Releases what the inode held: its pid reference and the entry reference that proc_get_inode
// handed it. Both fields are then nulled.
void proc_evict_inode(struct inode *inode) {
  truncate_inode_pages_final(&inode->i_data);
  clear_inode(inode);
  put_pid(PROC_I(inode)->pid);
  PROC_I(inode)->pid = nullptr;
  struct proc_dir_entry *de = PROC_I(inode)->pde;
  if (de) pde_put(de);
  PROC_I(inode)->pde = nullptr;
  // A /proc/sys inode keeps its table header's memory until now.
  struct ctl_table_header *head = PROC_I(inode)->sysctl;
  if (head) {
    WRITE_ONCE(PROC_I(inode)->sysctl, nullptr);
    sysctl_head_put(head);
  }
}

}  // namespace

void proc_init_inodecache() {
  proc_inode_cachep = kmem_cache_create("proc_inode_cache", sizeof(struct proc_inode), 0, PROC_INODE_CACHE_FLAGS,
                                        init_once);
}

// generic_delete_inode evicts an inode as soon as its last reference goes, instead of caching it.
constinit const struct super_operations proc_sops = {
    .alloc_inode = proc_alloc_inode,
    .destroy_inode = proc_destroy_inode,
    .drop_inode = generic_delete_inode,
    .evict_inode = proc_evict_inode,
    .statfs = simple_statfs,
    .remount_fs = proc_remount,
    .show_options = proc_show_options,
};

// ---- In-use counting ----------------------------------------------------------------------------

namespace {

// Enters the entry's operations: false once its removal has begun.
bool use_pde(struct proc_dir_entry *pde) {
  // A compare-and-swap loop that increments only while the count is nonnegative. After the bias,
  // two users read as -2147483646, so every new attempt fails.
  int v = atomic_read(&pde->in_use);
  while (v >= 0) {
    int old = atomic_cmpxchg(&pde->in_use, v, v + 1);
    if (old == v) return true;
    v = old;
  }
  return false;
}

// Leaves them; the last caller out of a removed entry wakes the remover.
void unuse_pde(struct proc_dir_entry *pde) {
  // After the bias, in_use is the bias plus the users still inside, so reaching the bias exactly
  // means the last user left. Before removal the count never gets there.
  if (atomic_dec_return(&pde->in_use) == PDE_IN_USE_BIAS) complete(pde->pde_unload_completion);
}

// Calls the owed release of one opener. Entered and left with the unload lock held; the release
// itself runs unlocked. A second closer (close racing with removal) waits for the first.
void close_pdeo(struct proc_dir_entry *pde, struct pde_opener *pdeo) VX_REQUIRES(pde->pde_unload_lock) {
  if (pdeo->closing) {
    struct completion c;
    init_completion(&c);
    pdeo->c = &c;
    spin_unlock(&pde->pde_unload_lock);
    wait_for_completion(&c);
    spin_lock(&pde->pde_unload_lock);
    return;
  }
  // Setting closing under the lock claims the release, so a concurrent closer waits instead of
  // calling it again.
  pdeo->closing = 1;
  spin_unlock(&pde->pde_unload_lock);
  struct file *file = pdeo->file;
  pde->proc_fops->release(file_inode(file), file);
  spin_lock(&pde->pde_unload_lock);
  // The record is unlinked and freed only after the release returns, and a waiting closer is woken
  // at that point.
  list_del(&pdeo->lh);
  if (pdeo->c) complete(pdeo->c);
  kfree(pdeo);
}

}  // namespace

void proc_entry_rundown(struct proc_dir_entry *de) {
  // The completion lives on this stack. Only a user already inside can signal it, and the function
  // waits for that before returning.
  struct completion c;
  init_completion(&c);
  de->pde_unload_completion = &c;
  // From here on every "use" fails; wait for those already inside.
  if (atomic_add_return(PDE_IN_USE_BIAS, &de->in_use) != PDE_IN_USE_BIAS) wait_for_completion(&c);

  spin_lock(&de->pde_unload_lock);
  // Each pass takes the head of the list. close_pdeo removes it, or waits until the other closer
  // has, so the loop ends once every owed release has run.
  while (!list_empty(&de->pde_openers)) {
    struct pde_opener *pdeo = list_first_entry(&de->pde_openers, struct pde_opener, lh);
    close_pdeo(de, pdeo);
  }
  spin_unlock(&de->pde_unload_lock);
}

// ---- The proxy ----------------------------------------------------------------------------------

namespace {

// What poll answers for an entry that cannot say: readable and writable.
#define PROC_DEFAULT_POLLMASK (POLLIN | POLLOUT | POLLRDNORM)
static_assert(PROC_DEFAULT_POLLMASK == 0x45);

// Each proxy method brackets the creator's call with use_pde and unuse_pde. After removal begins,
// it returns a fixed answer without touching proc_fops. Here, a missing llseek falls back to
// default_llseek, and a removed entry gives -EINVAL.
loff_t proc_reg_llseek(struct file *file, loff_t offset, int whence) {
  struct proc_dir_entry *pde = PDE(file_inode(file));
  loff_t rv = -EINVAL;
  if (use_pde(pde)) {
    loff_t (*llseek)(struct file *, loff_t, int) = pde->proc_fops->llseek;
    rv = (llseek ? llseek : default_llseek)(file, offset, whence);
    unuse_pde(pde);
  }
  return rv;
}

ssize_t proc_reg_read(struct file *file, char *buf, size_t count, loff_t *ppos) {
  struct proc_dir_entry *pde = PDE(file_inode(file));
  ssize_t rv = -EIO;
  if (use_pde(pde)) {
    if (pde->proc_fops->read) rv = pde->proc_fops->read(file, buf, count, ppos);
    unuse_pde(pde);
  }
  return rv;
}

ssize_t proc_reg_write(struct file *file, const char *buf, size_t count, loff_t *ppos) {
  struct proc_dir_entry *pde = PDE(file_inode(file));
  ssize_t rv = -EIO;
  if (use_pde(pde)) {
    if (pde->proc_fops->write) rv = pde->proc_fops->write(file, buf, count, ppos);
    unuse_pde(pde);
  }
  return rv;
}

unsigned int proc_reg_poll(struct file *file, struct poll_table_struct *pts) {
  struct proc_dir_entry *pde = PDE(file_inode(file));
  // A removed entry, or one without poll, reports the default mask rather than an error.
  unsigned int rv = PROC_DEFAULT_POLLMASK;
  if (use_pde(pde)) {
    if (pde->proc_fops->poll) rv = pde->proc_fops->poll(file, pts);
    unuse_pde(pde);
  }
  return rv;
}

long proc_reg_unlocked_ioctl(struct file *file, unsigned int cmd, unsigned long arg) {
  struct proc_dir_entry *pde = PDE(file_inode(file));
  long rv = -ENOTTY;
  if (use_pde(pde)) {
    if (pde->proc_fops->unlocked_ioctl) rv = pde->proc_fops->unlocked_ioctl(file, cmd, arg);
    unuse_pde(pde);
  }
  return rv;
}

int proc_reg_mmap(struct file *file, struct vm_area_struct *vma) {
  struct proc_dir_entry *pde = PDE(file_inode(file));
  int rv = -EIO;
  if (use_pde(pde)) {
    if (pde->proc_fops->mmap) rv = pde->proc_fops->mmap(file, vma);
    unuse_pde(pde);
  }
  return rv;
}

unsigned long proc_reg_get_unmapped_area(struct file *file, unsigned long orig_addr, unsigned long len,
                                         unsigned long pgoff, unsigned long flags) {
  struct proc_dir_entry *pde = PDE(file_inode(file));
  unsigned long rv = (unsigned long)-EIO;
  if (use_pde(pde)) {
    unsigned long (*get_area)(struct file *, unsigned long, unsigned long, unsigned long, unsigned long) = pde->proc_fops->get_unmapped_area;
    // Without the creator's or the process's get_unmapped_area, the requested address comes back
    // unchanged.
    if (!get_area && current->mm) get_area = current->mm->get_unmapped_area;
    rv = get_area ? get_area(file, orig_addr, len, pgoff, flags) : orig_addr;
    unuse_pde(pde);
  }
  return rv;
}

int proc_reg_open(struct inode *inode, struct file *file) {
  struct proc_dir_entry *pde = PDE(inode);
  // Allocated before entering: the release must be recorded, and a failure here is still clean.
  auto *pdeo = static_cast<struct pde_opener *>(kzalloc(sizeof(struct pde_opener), GFP_KERNEL));
  if (!pdeo) return -ENOMEM;
  if (!use_pde(pde)) {
    kfree(pdeo);
    return -ENOENT;
  }
  int rv = 0;
  int (*open)(struct inode *, struct file *) = pde->proc_fops->open;
  int (*release)(struct inode *, struct file *) = pde->proc_fops->release;
  if (open) rv = open(inode, file);
  // An opener record is kept only when open succeeded and a release exists. Otherwise no release
  // is owed and the record is freed.
  if (rv == 0 && release) {
    pdeo->file = file;
    spin_lock(&pde->pde_unload_lock);
    list_add(&pdeo->lh, &pde->pde_openers);
    spin_unlock(&pde->pde_unload_lock);
  } else {
    kfree(pdeo);
  }
  // unuse_pde comes after the record is listed, so a rundown waiting on this open finds the record
  // and runs its release.
  unuse_pde(pde);
  return rv;
}

int proc_reg_release(struct inode *inode, struct file *file) {
  struct proc_dir_entry *pde = PDE(inode);
  // If rundown already ran this file's release, its record is gone and nothing more is called.
  // close_pdeo may wait for a concurrent closer.
  spin_lock(&pde->pde_unload_lock);
  struct pde_opener *pdeo;
  list_for_each_entry(pdeo, &pde->pde_openers, lh) {
    if (pdeo->file == file) {
      close_pdeo(pde, pdeo);
      break;
    }
  }
  spin_unlock(&pde->pde_unload_lock);
  return 0;
}

}  // namespace

constinit const struct file_operations proc_reg_file_ops = {
    .llseek = proc_reg_llseek,
    .read = proc_reg_read,
    .write = proc_reg_write,
    .poll = proc_reg_poll,
    .unlocked_ioctl = proc_reg_unlocked_ioctl,
    .mmap = proc_reg_mmap,
    .open = proc_reg_open,
    .release = proc_reg_release,
    .get_unmapped_area = proc_reg_get_unmapped_area,
};

// ---- Entry symbolic links -----------------------------------------------------------------------

namespace {

void proc_put_link(void *p) { unuse_pde(static_cast<struct proc_dir_entry *>(p)); }

// The entry stays in use while the VFS holds the returned target. The delayed call ends that use.
// A removed entry gives -EINVAL.
const char *proc_get_link(struct dentry *, struct inode *inode, struct delayed_call *done) {
  struct proc_dir_entry *pde = PDE(inode);
  if (!use_pde(pde)) return ERR_PTR(-EINVAL);
  set_delayed_call(done, proc_put_link, pde);
  return static_cast<const char *>(pde->data);
}

}  // namespace

constinit const struct inode_operations proc_link_inode_operations = {
    .get_link = proc_get_link,
    .readlink = generic_readlink,
};

// ---- Inodes from entries ------------------------------------------------------------------------

struct inode *proc_get_inode(struct super_block *sb, struct proc_dir_entry *de) {
  // Consumes the caller's entry reference: it is dropped here if no inode can be made, and
  // otherwise kept in the proc inode until eviction.
  struct inode *inode = new_inode_pseudo(sb);
  if (!inode) {
    pde_put(de);
    return nullptr;
  }
  inode->i_ino = de->low_ino;
  inode->i_mtime = inode->i_atime = inode->i_ctime = __current_kernel_time();
  PROC_I(inode)->pde = de;

  if (is_empty_pde(de)) {
    make_empty_dir_inode(inode);
    return inode;
  }
  // Each field is copied only when it is set, so zero values leave new_inode_pseudo's defaults in
  // place.
  if (de->mode) {
    inode->i_mode = de->mode;
    inode->i_uid = de->uid;
    inode->i_gid = de->gid;
  }
  if (de->size) inode->i_size = de->size;
  if (de->nlink) set_nlink(inode, de->nlink);
  WARN_ON(!de->proc_iops);
  inode->i_op = de->proc_iops;
  // Regular files get the proxy so that removal can fence their operations. Other types use the
  // creator's operations directly.
  if (de->proc_fops) inode->i_fop = S_ISREG(inode->i_mode) ? &proc_reg_file_ops : de->proc_fops;
  return inode;
}
