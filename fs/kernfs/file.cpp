// kernfs files: open, read (record by record or directly), write, mmap and poll, each callback
// of the owner run under an active reference so that removal waits for it and none starts
// after; and change notification, which may come from any context and runs as work.
//
// Lock order: the prealloc mutex, the open file's mutex, the node's active reference;
// kernfs_open_file_mutex before kernfs_open_node_lock.
#include <vorex/bug.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fsnotify.h>
#include <vorex/kernfs.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/poll.h>
#include <vorex/sched.h>
#include <vorex/seq_file.h>
#include <vorex/slab.h>
#include <vorex/string.h>
#include <vorex/uaccess.h>
#include <vorex/workqueue.h>

#include "kernfs-internal.h"

// SEEN is what poll reports when nothing changed since the last read; CHANGED adds error and
// priority bits after a notification or once the node is inactive.
#define KERNFS_POLL_SEEN (POLLIN | POLLOUT | POLLRDNORM)
#define KERNFS_POLL_CHANGED (KERNFS_POLL_SEEN | POLLERR | POLLPRI)
static_assert(KERNFS_POLL_SEEN == 0x45 && KERNFS_POLL_CHANGED == 0x4f);

// Guards each file node's attr.open pointer and its refcount, taken with interrupts off because
// the notification worker and the removal path read attr.open under it.
static DEFINE_SPINLOCK(kernfs_open_node_lock);
// Guards the list of open files of each open node and may sleep, so kernfs_unmap_bin_file walks
// that list under it.
static DEFINE_MUTEX(kernfs_open_file_mutex);

// Nodes waiting for notification, chained through notify_next; the chain ends at the list head's
// own address so that an empty notify_next means "not queued".
static DEFINE_SPINLOCK(kernfs_notify_lock);
static struct kernfs_node *kernfs_notify_list VX_GUARDED_BY(kernfs_notify_lock) =
    reinterpret_cast<struct kernfs_node *>(&kernfs_notify_list);
#define KERNFS_NOTIFY_EOL reinterpret_cast<struct kernfs_node *>(&kernfs_notify_list)

// Every kernfs file goes through seq_open at open, non-seq files too, so private_data is always a
// seq_file whose priv is the open file.
static struct kernfs_open_file *kernfs_of(struct file *file) {
  return static_cast<struct kernfs_open_file *>(static_cast<struct seq_file *>(file->private_data)->priv);
}

static const struct kernfs_ops *kernfs_ops(struct kernfs_node *kn) { return kn->attr.ops; }

// --- record-by-record reading ---

static void *kernfs_seq_start(struct seq_file *sf, loff_t *ppos) {
  // seq_file calls start, show and next, then stop, so the mutex taken here and the active
  // reference taken below cover one whole pass.
  struct kernfs_open_file *of = static_cast<struct kernfs_open_file *>(sf->priv);
  // Held until stop: one open file runs one callback at a time.
  mutex_lock(&of->mutex);
  // The error value makes stop only unlock the mutex, as no active reference was taken.
  if (!kernfs_get_active(of->kn)) return ERR_PTR(-ENODEV);
  const struct kernfs_ops *ops = kernfs_ops(of->kn);
  if (ops->seq_start) {
    void *next = ops->seq_start(sf, ppos);
    // An owner's -ENODEV gets its stop and the reference release here, because kernfs_seq_stop
    // skips both for that value.
    if (next == ERR_PTR(-ENODEV)) {
      if (ops->seq_stop) ops->seq_stop(sf, next);
      kernfs_put_active(of->kn);
    }
    return next;
  }
  // A single record at position 0.
  return *ppos ? nullptr : (void *)1;
}

static void *kernfs_seq_next(struct seq_file *sf, void *v, loff_t *ppos) {
  struct kernfs_open_file *of = static_cast<struct kernfs_open_file *>(sf->priv);
  const struct kernfs_ops *ops = kernfs_ops(of->kn);
  if (ops->seq_next) {
    void *next = ops->seq_next(sf, v, ppos);
    if (next == ERR_PTR(-ENODEV)) {
      if (ops->seq_stop) ops->seq_stop(sf, next);
      kernfs_put_active(of->kn);
    }
    return next;
  }
  // Without seq_next the position moves past 0 and the pass ends, so the single record is shown
  // once per read from the start.
  ++*ppos;
  return nullptr;
}

static void kernfs_seq_stop(struct seq_file *sf, void *v) {
  struct kernfs_open_file *of = static_cast<struct kernfs_open_file *>(sf->priv);
  if (v != ERR_PTR(-ENODEV)) {
    const struct kernfs_ops *ops = kernfs_ops(of->kn);
    if (ops->seq_stop) ops->seq_stop(sf, v);
    kernfs_put_active(of->kn);
  }
  mutex_unlock(&of->mutex);
}

static int kernfs_seq_show(struct seq_file *sf, void *v) {
  struct kernfs_open_file *of = static_cast<struct kernfs_open_file *>(sf->priv);
  // The event seen at read time is what poll compares against, so poll reports a change only after
  // a later notification.
  of->event = atomic_read(&of->kn->attr.open->event);
  return of->kn->attr.ops->seq_show(sf, v);
}

static const struct seq_operations kernfs_seq_ops = {
    .start = kernfs_seq_start,
    .stop = kernfs_seq_stop,
    .next = kernfs_seq_next,
    .show = kernfs_seq_show,
};

// --- direct reading and writing ---

// The buffer of one call: the preallocated one (its mutex taken) or a new one.
static char *kernfs_get_buf(struct kernfs_open_file *of, size_t len) {
  // The preallocated buffer is shared by reads and writes of the open file, so its mutex is held
  // until kernfs_put_buf; it is taken before of->mutex.
  if (of->prealloc_buf) {
    mutex_lock(&of->prealloc_mutex);
    return of->prealloc_buf;
  }
  return static_cast<char *>(kmalloc(len, GFP_KERNEL));
}

static void kernfs_put_buf(struct kernfs_open_file *of, char *buf) {
  if (buf == of->prealloc_buf)
    mutex_unlock(&of->prealloc_mutex);
  else
    kfree(buf);
}

static ssize_t kernfs_file_direct_read(struct kernfs_open_file *of, char *user_buf, size_t count, loff_t *ppos) {
  // At most one page per call; for example a request of 10000 bytes with a 4096-byte page reads
  // 4096 and the caller sees a short read.
  size_t len = count < KERNFS_PAGE ? count : KERNFS_PAGE;
  char *buf = kernfs_get_buf(of, len);
  if (!buf) return -ENOMEM;

  ssize_t len_read;
  {
    mutex_guard g(&of->mutex);
    if (!kernfs_get_active(of->kn)) {
      len_read = -ENODEV;
    } else {
      of->event = atomic_read(&of->kn->attr.open->event);
      const struct kernfs_ops *ops = kernfs_ops(of->kn);
      // The owner runs under of->mutex and an active reference; without a read callback the result
      // is -EINVAL.
      len_read = ops->read ? ops->read(of, buf, len, *ppos) : -EINVAL;
      kernfs_put_active(of->kn);
    }
  }
  if (len_read > 0) {
    // The copy to user space happens after both are dropped; the position advances only by what
    // was copied.
    if (copy_to_user(user_buf, buf, (unsigned long)len_read))
      len_read = -EFAULT;
    else
      *ppos += len_read;
  }
  kernfs_put_buf(of, buf);
  return len_read;
}

static ssize_t kernfs_fop_read(struct file *file, char *user_buf, size_t count, loff_t *ppos) {
  struct kernfs_open_file *of = kernfs_of(file);
  // Files with seq_show are read through kernfs_seq_ops.
  if (of->kn->flags & KERNFS_HAS_SEQ_SHOW) return seq_read(file, user_buf, count, ppos);
  return kernfs_file_direct_read(of, user_buf, count, ppos);
}

static ssize_t kernfs_fop_write(struct file *file, const char *user_buf, size_t count, loff_t *ppos) {
  struct kernfs_open_file *of = kernfs_of(file);
  size_t len;
  // With atomic_write_len a write is never split: for example a limit of 4 and a 5-byte write give
  // -E2BIG.
  if (of->atomic_write_len) {
    if (count > of->atomic_write_len) return -E2BIG;
    len = count;
  } else {
    // Longer writes are cut: the caller sees a short write.
    len = count < KERNFS_PAGE ? count : KERNFS_PAGE;
  }
  // One extra byte holds the terminator; open sizes the preallocated buffer the same way.
  char *buf = kernfs_get_buf(of, len + 1);
  if (!buf) return -ENOMEM;
  ssize_t ret;
  if (copy_from_user(buf, user_buf, len)) {
    ret = -EFAULT;
  } else {
    buf[len] = '\0';  // the owner always sees a terminated text
    mutex_guard g(&of->mutex);
    if (!kernfs_get_active(of->kn)) {
      ret = -ENODEV;
    } else {
      const struct kernfs_ops *ops = kernfs_ops(of->kn);
      ret = ops->write ? ops->write(of, buf, len, *ppos) : -EINVAL;
      kernfs_put_active(of->kn);
    }
  }
  // The position advances by what the owner accepted.
  if (ret > 0) *ppos += ret;
  kernfs_put_buf(of, buf);
  return ret;
}

// --- mappings ---

static struct kernfs_open_file *kernfs_vma_of(struct vm_area_struct *vma) { return kernfs_of(vma->vm_file); }

// Each wrapper calls the owner's saved vm_ops only while the node is active; after removal open is
// skipped, faults give SIGBUS and access gives -EINVAL.
static void kernfs_vma_open(struct vm_area_struct *vma) {
  struct kernfs_open_file *of = kernfs_vma_of(vma);
  if (!of->vm_ops || !kernfs_get_active(of->kn)) return;
  if (of->vm_ops->open) of->vm_ops->open(vma);
  kernfs_put_active(of->kn);
}

static int kernfs_vma_fault(struct vm_area_struct *vma, struct vm_fault *vmf) {
  struct kernfs_open_file *of = kernfs_vma_of(vma);
  if (!of->vm_ops || !kernfs_get_active(of->kn)) return VM_FAULT_SIGBUS;
  int ret = of->vm_ops->fault ? of->vm_ops->fault(vma, vmf) : VM_FAULT_SIGBUS;
  kernfs_put_active(of->kn);
  return ret;
}

static int kernfs_vma_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf) {
  struct kernfs_open_file *of = kernfs_vma_of(vma);
  if (!of->vm_ops || !kernfs_get_active(of->kn)) return VM_FAULT_SIGBUS;
  int ret = 0;
  if (of->vm_ops->page_mkwrite)
    ret = of->vm_ops->page_mkwrite(vma, vmf);
  else
    file_update_time(vma->vm_file);
  kernfs_put_active(of->kn);
  return ret;
}

static int kernfs_vma_access(struct vm_area_struct *vma, unsigned long addr, void *buf, int len, int write) {
  struct kernfs_open_file *of = kernfs_vma_of(vma);
  if (!of->vm_ops || !kernfs_get_active(of->kn)) return -EINVAL;
  int ret = of->vm_ops->access ? of->vm_ops->access(vma, addr, buf, len, write) : -EINVAL;
  kernfs_put_active(of->kn);
  return ret;
}

// No close: a close could not be refused once the node is gone, so owners with one are refused.
static const struct vm_operations_struct kernfs_vm_ops = {
    .open = kernfs_vma_open,
    .fault = kernfs_vma_fault,
    .page_mkwrite = kernfs_vma_page_mkwrite,
    .access = kernfs_vma_access,
};

// HAS_MMAP is set only when the ops have mmap, so the call below is never through a null pointer.
static int kernfs_fop_mmap(struct file *file, struct vm_area_struct *vma) {
  struct kernfs_open_file *of = kernfs_of(file);
  if (!(of->kn->flags & KERNFS_HAS_MMAP)) return -ENODEV;

  mutex_guard g(&of->mutex);
  if (!kernfs_get_active(of->kn)) return -ENODEV;
  int rc = kernfs_ops(of->kn)->mmap(of, vma);
  // An owner that mapped another file keeps its mapping unwrapped.
  if (!rc && vma->vm_file == file) {
    // of->vm_ops holds one set, so every mapping of one open file must come from the same owner
    // ops.
    if (of->mmapped && of->vm_ops != vma->vm_ops) {
      rc = -EINVAL;
    } else if (vma->vm_ops && vma->vm_ops->close) {
      rc = -EINVAL;
    } else {
      of->mmapped = true;
      of->vm_ops = vma->vm_ops;
      vma->vm_ops = &kernfs_vm_ops;
    }
  }
  kernfs_put_active(of->kn);
  return rc;
}

// --- open nodes ---

static int kernfs_get_open_node(struct kernfs_node *kn, struct kernfs_open_file *of) {
  // Allocation can sleep, so it happens outside the locks: a pass that finds no open node
  // allocates one and retries; the retry installs it if still none exists, otherwise frees the
  // spare. refcnt counts the open files plus temporary holders such as kernfs_unmap_bin_file.
  struct kernfs_open_node *on, *new_on = nullptr;
  for (;;) {
    {
      mutex_guard g(&kernfs_open_file_mutex);
      spin_guard_irq sg(&kernfs_open_node_lock);
      if (!kn->attr.open && new_on) {
        kn->attr.open = new_on;
        new_on = nullptr;
      }
      on = kn->attr.open;
      if (on) {
        atomic_inc(&on->refcnt);
        list_add_tail(&of->list, &on->files);
      }
    }
    if (on) {
      kfree(new_on);
      return 0;
    }
    new_on = static_cast<struct kernfs_open_node *>(kzalloc(sizeof(*new_on), GFP_KERNEL));
    if (!new_on) return -ENOMEM;
    atomic_set(&new_on->refcnt, 0);
    // kzalloc leaves an open file's event at 0, so against this 1 a poll before the first read
    // reports a change.
    atomic_set(&new_on->event, 1);
    init_waitqueue_head(&new_on->poll);
    INIT_LIST_HEAD(&new_on->files);
  }
}

// The last reference clears attr.open under both locks and frees the node after them; of is null
// for holders that added no file.
static void kernfs_put_open_node(struct kernfs_node *kn, struct kernfs_open_file *of) {
  struct kernfs_open_node *on = kn->attr.open;
  {
    mutex_guard g(&kernfs_open_file_mutex);
    spin_guard_irq sg(&kernfs_open_node_lock);
    if (of) list_del(&of->list);
    if (atomic_dec_and_test(&on->refcnt))
      kn->attr.open = nullptr;
    else
      on = nullptr;
  }
  kfree(on);
}

// The active reference covers only open itself and is released on every path.
static int kernfs_fop_open(struct inode *inode, struct file *file) {
  struct kernfs_node *kn = static_cast<struct kernfs_node *>(inode->i_private);
  if (!kernfs_get_active(kn)) return -ENODEV;
  const struct kernfs_ops *ops = kernfs_ops(kn);
  struct kernfs_root *root = kernfs_root(kn);
  // A mapping can both read and write, so mmap counts for both.
  bool has_read = ops->seq_show || ops->read || ops->mmap;
  bool has_write = ops->write || ops->mmap;
  int error = -EACCES;
  struct kernfs_open_file *of = nullptr;

  // sysfs refuses what the mode or the callbacks rule out, even for privileged openers.
  if (root->flags & KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK) {
    if ((file->f_mode & FM_WRITE) && (!(inode->i_mode & 0222) || !has_write)) goto err_out;
    if ((file->f_mode & FM_READ) && (!(inode->i_mode & 0444) || !has_read)) goto err_out;
  }

  error = -ENOMEM;
  of = static_cast<struct kernfs_open_file *>(kzalloc(sizeof(*of), GFP_KERNEL));
  if (!of) goto err_out;
  mutex_init(&of->mutex);
  mutex_init(&of->prealloc_mutex);
  of->kn = kn;
  of->file = file;
  of->atomic_write_len = ops->atomic_write_len;

  error = -EINVAL;
  // Preallocation together with seq_show is refused with -EINVAL.
  if (ops->prealloc && ops->seq_show) goto err_out;
  if (ops->prealloc) {
    // Sized like kernfs_get_buf's callers ask: the write limit or a page, plus the terminator.
    size_t len = of->atomic_write_len ? of->atomic_write_len : KERNFS_PAGE;
    error = -ENOMEM;
    of->prealloc_buf = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
    if (!of->prealloc_buf) goto err_out;
  }

  error = ops->seq_show ? seq_open(file, &kernfs_seq_ops) : seq_open(file, nullptr);
  if (error) goto err_out;
  static_cast<struct seq_file *>(file->private_data)->priv = of;
  // seq_open takes away positioned writes; attribute writes may use them.
  if (file->f_mode & FM_WRITE) file->f_mode |= FM_PWRITE;

  error = kernfs_get_open_node(kn, of);
  // The seq_file is undone here; the open file and its buffer are freed at err_out.
  if (error) {
    seq_release(inode, file);
    goto err_out;
  }
  kernfs_put_active(kn);
  return 0;

err_out:
  if (of) kfree(of->prealloc_buf);
  kfree(of);
  kernfs_put_active(kn);
  return error;
}

static int kernfs_fop_release(struct inode *inode, struct file *file) {
  struct kernfs_open_file *of = kernfs_of(file);
  // Leaving the open node first means unmapping no longer sees this file before its memory goes.
  kernfs_put_open_node(of->kn, of);
  seq_release(inode, file);
  kfree(of->prealloc_buf);
  kfree(of);
  return 0;
}

// Called by __kernfs_remove after draining. The refcount taken under the spinlock keeps the open
// node alive for the list walk under the mutex; unmap_mapping_range with length 0 and a final 1
// unmaps every page to the end, private copies included.
void kernfs_unmap_bin_file(struct kernfs_node *kn) {
  if (!(kn->flags & KERNFS_HAS_MMAP)) return;
  struct kernfs_open_node *on;
  {
    spin_guard_irq sg(&kernfs_open_node_lock);
    on = kn->attr.open;
    if (on) atomic_inc(&on->refcnt);
  }
  if (!on) return;
  {
    mutex_guard g(&kernfs_open_file_mutex);
    struct kernfs_open_file *of;
    list_for_each_entry(of, &on->files, list) {
      struct inode *inode = file_inode(of->file);
      unmap_mapping_range(inode->i_mapping, 0, 0, 1);
    }
  }
  kernfs_put_open_node(kn, nullptr);
}

// --- poll and notification ---

static unsigned int kernfs_fop_poll(struct file *filp, poll_table *wait) {
  // Registering on the open node's queue lets kernfs_notify's worker wake the poller; an inactive
  // node reports a change at once.
  struct kernfs_open_file *of = kernfs_of(filp);
  struct kernfs_node *kn = of->kn;
  struct kernfs_open_node *on = kn->attr.open;
  if (!kernfs_get_active(kn)) return KERNFS_POLL_CHANGED;
  poll_wait(filp, &on->poll, wait);
  kernfs_put_active(kn);
  if (of->event != atomic_read(&on->event)) return KERNFS_POLL_CHANGED;
  return KERNFS_POLL_SEEN;
}

// Pops one node at a time under the notify lock and clears its link so kernfs_notify can queue it
// again. Each pop bumps the event and wakes pollers, then sends a modify event to the file and its
// parent in every superblock that has their inodes cached, and finally drops the count taken when
// queuing. It returns once the list is back at its end mark.
static void kernfs_notify_workfn(struct work_struct *) {
  for (;;) {
    struct kernfs_node *kn;
    {
      spin_guard_irq g(&kernfs_notify_lock);
      kn = kernfs_notify_list;
      if (kn == KERNFS_NOTIFY_EOL) return;
      kernfs_notify_list = kn->attr.notify_next;
      kn->attr.notify_next = nullptr;
    }
    {
      spin_guard_irq g(&kernfs_open_node_lock);
      struct kernfs_open_node *on = kn->attr.open;
      if (on) {
        atomic_inc(&on->event);
        wake_up_interruptible(&on->poll);
      }
    }
    {
      mutex_guard g(&kernfs_mutex);
      struct kernfs_super_info *info;
      list_for_each_entry(info, &kernfs_root(kn)->supers, node) {
        // ilookup finds only cached inodes; without one there is nothing to notify in that
        // superblock.
        struct inode *inode = ilookup(info->sb, kn->ino);
        if (!inode) continue;
        const auto *name = reinterpret_cast<const unsigned char *>(kn->name);
        // kernfs_get_parent takes its count under kernfs_rename_lock, so a concurrent rename
        // cannot free the parent under us.
        struct kernfs_node *parent = kernfs_get_parent(kn);
        if (parent) {
          struct inode *p_inode = ilookup(info->sb, parent->ino);
          if (p_inode) {
            fsnotify(p_inode, FS_MODIFY | FS_EVENT_ON_CHILD, inode, FSNOTIFY_EVENT_INODE, name, 0);
            iput(p_inode);
          }
          kernfs_put(parent);
        }
        fsnotify(inode, FS_MODIFY, inode, FSNOTIFY_EVENT_INODE, name, 0);
        iput(inode);
      }
    }
    kernfs_put(kn);
  }
}
static DECLARE_WORK(kernfs_notify_work, kernfs_notify_workfn);

// Usable with interrupts off. A node whose link is already set is queued; a repeat call adds
// nothing. The count taken keeps the node until the worker. New nodes go to the front, so the
// worker handles the latest first. Only files are accepted.
void kernfs_notify(struct kernfs_node *kn) {
  if (WARN_ON(kernfs_type(kn) != KERNFS_FILE)) return;
  spin_guard_irqsave g(&kernfs_notify_lock);
  if (!kn->attr.notify_next) {
    kernfs_get(kn);
    kn->attr.notify_next = kernfs_notify_list;
    kernfs_notify_list = kn;
    schedule_work(&kernfs_notify_work);
  }
}

const struct file_operations kernfs_file_fops = {
    .llseek = generic_file_llseek,
    .read = kernfs_fop_read,
    .write = kernfs_fop_write,
    .poll = kernfs_fop_poll,
    .mmap = kernfs_fop_mmap,
    .open = kernfs_fop_open,
    .release = kernfs_fop_release,
};

// The mode keeps only permission bits plus S_IFREG; the HAS flags record which ops exist so read
// and mmap dispatch on the node's flags. Success and failure follow the reference rules of
// kernfs_create_dir_ns.
struct kernfs_node *__kernfs_create_file(struct kernfs_node *parent, const char *name, umode_t mode, loff_t size,
                                         const struct kernfs_ops *ops, void *priv, const void *ns,
                                         struct lock_class_key *) {
  unsigned flags = KERNFS_FILE;
  struct kernfs_node *kn = kernfs_new_node(parent, name, (mode & 07777) | S_IFREG, flags);
  if (!kn) return static_cast<struct kernfs_node *>(ERR_PTR(-ENOMEM));
  kn->attr.ops = ops;
  kn->attr.size = size;
  kn->ns = ns;
  kn->priv = priv;
  if (ops->seq_show) kn->flags |= KERNFS_HAS_SEQ_SHOW;
  if (ops->mmap) kn->flags |= KERNFS_HAS_MMAP;
  int rc = kernfs_add_one(kn);
  if (!rc) return kn;
  kernfs_put(kn);
  return static_cast<struct kernfs_node *>(ERR_PTR(rc));
}
