// Open-file objects: allocation under the system-wide limit, reference counting, and the final
// release, which never runs in an interrupt or a kernel thread's caller: a user task runs it as
// task work on its way back to user mode, everything else through a work item one tick later.
#include <vorex/capability.h>
#include <vorex/cdev.h>
#include <vorex/cred.h>
#include <vorex/dcache.h>
#include <vorex/eventpoll.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fdtable.h>
#include <vorex/fcntl.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/fsnotify.h>
#include <vorex/init.h>
#include <vorex/llist.h>
#include <vorex/module.h>
#include <vorex/mount.h>
#include <vorex/mm.h>
#include <vorex/percpu_counter.h>
#include <vorex/pid.h>
#include <vorex/preempt.h>
#include <vorex/printk.h>
#include <vorex/rcupdate.h>
#include <vorex/sched.h>
#include <vorex/slab.h>
#include <vorex/sysctl.h>
#include <vorex/task_work.h>
#include <vorex/vmstat.h>
#include <vorex/workqueue.h>

// The three words of "file-nr"; the maximum is "file-max".
struct files_stat_struct files_stat = {0, 0, 8192};

static struct kmem_cache *filp_cachep;
static struct percpu_counter nr_files;

// The first word of "file-nr": the approximate count, never negative.
static unsigned long get_nr_files() { return (unsigned long)percpu_counter_read_positive(&nr_files); }

unsigned long get_nr_files_exact() { return (unsigned long)percpu_counter_sum_positive(&nr_files); }

unsigned long get_max_files() { return files_stat.max_files; }

int proc_nr_files(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos) {
  files_stat.nr_files = get_nr_files();
  return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

static void file_free_rcu(struct rcu_head *head) {
  struct file *f = container_of(head, struct file, f_u.fu_rcuhead);
  put_cred(f->f_cred);
  kmem_cache_free(filp_cachep, f);
}

static void file_free(struct file *f) {
  percpu_counter_dec(&nr_files);
  call_rcu(&f->f_u.fu_rcuhead, file_free_rcu);
}

struct file *get_empty_filp() {
  // The count recorded at the last report: a steady overload reports once.
  static unsigned long old_max;

  if (get_nr_files() >= files_stat.max_files && !capable(CAP_SYS_ADMIN)) {
    // The approximate count may be ahead of the truth by the per-CPU batches: sum it exactly
    // before refusing.
    if (get_nr_files_exact() >= files_stat.max_files) {
      unsigned long nr = get_nr_files();
      if (nr > old_max) {
        pr_info("VFS: file-max limit %lu reached\n", get_max_files());
        old_max = nr;
      }
      return ERR_PTR(-ENFILE);
    }
  }

  struct file *f = static_cast<struct file *>(kmem_cache_zalloc(filp_cachep, GFP_KERNEL));
  if (!f) return ERR_PTR(-ENOMEM);
  percpu_counter_inc(&nr_files);
  f->f_cred = get_cred(current_cred());
  atomic_long_set(&f->f_count, 1);
  rwlock_init(&f->f_owner.lock);
  spin_lock_init(&f->f_lock);
  mutex_init(&f->f_pos_lock);
  INIT_LIST_HEAD(&f->f_ep_links);
  INIT_LIST_HEAD(&f->f_tfile_llink);
  return f;
}

struct file *alloc_file(const struct path *path, unsigned int mode, const struct file_operations *fop) {
  struct file *file = get_empty_filp();
  if (IS_ERR(file)) return file;
  file->f_path = *path;
  file->f_inode = path->dentry->d_inode;
  file->f_mapping = path->dentry->d_inode->i_mapping;
  if ((mode & FM_READ) && (fop->read || fop->read_iter)) mode |= FM_CAN_READ;
  if ((mode & FM_WRITE) && (fop->write || fop->write_iter)) mode |= FM_CAN_WRITE;
  file->f_mode = mode;
  file->f_op = fop;
  return file;
}

// The close event: written-to or not, and whether it was a directory.
static void fsnotify_close(struct file *file) {
  if (file->f_mode & FM_NONOTIFY) return;
  struct inode *inode = file_inode(file);
  u32 mask = (file->f_mode & FM_WRITE) ? FS_CLOSE_WRITE : FS_CLOSE_NOWRITE;
  if (S_ISDIR(inode->i_mode)) mask |= FS_ISDIR;
  __fsnotify_parent(&file->f_path, file->f_path.dentry, mask);
  fsnotify(inode, mask, &file->f_path, FSNOTIFY_EVENT_PATH, nullptr, 0);
}

// The release of a file whose last reference is gone. Runs in process context, may sleep.
static void __fput(struct file *file) {
  struct dentry *dentry = file->f_path.dentry;
  struct vfsmount *mnt = file->f_path.mnt;
  struct inode *inode = file->f_inode;

  fsnotify_close(file);
  if (!list_empty(&file->f_ep_links)) eventpoll_release_file(file);
  locks_remove_file(file);
  const struct file_operations *fop = file->f_op;
  if ((file->f_flags & FASYNC) && fop && fop->fasync) fop->fasync(-1, file, 0);
  if (fop && fop->release) fop->release(inode, file);
  if (S_ISCHR(inode->i_mode) && inode->i_cdev && !(file->f_mode & FM_PATH)) cdev_put(inode->i_cdev);
  if (fop) module_put(fop->owner);
  put_pid(file->f_owner.pid);
  if (file->f_mode & FM_WRITER) {
    atomic_dec(&inode->i_writecount);
    __mnt_drop_write(mnt);
  }
  file->f_path.dentry = nullptr;
  file->f_path.mnt = nullptr;
  file->f_inode = nullptr;
  file_free(file);
  dput(dentry);
  mntput(mnt);
}

static struct llist_head delayed_fput_list = LLIST_HEAD_INIT(delayed_fput_list);
static struct delayed_work delayed_fput_work;

// Takes the whole list at once and releases in list order: the latest queued first.
static void delayed_fput(struct work_struct *) {
  struct llist_node *node = llist_del_all(&delayed_fput_list);
  while (node) {
    struct llist_node *next = node->next;
    __fput(llist_entry(node, struct file, f_u.fu_llist));
    node = next;
  }
}

// Releases what is queued, then waits for a release the work item already took off the list on
// another CPU: afterwards no file put before the call is still being released.
void flush_delayed_fput() {
  delayed_fput(nullptr);
  flush_delayed_work(&delayed_fput_work);
}

static void ____fput(struct rcu_head *work) { __fput(container_of(work, struct file, f_u.fu_rcuhead)); }

void fput(struct file *file) {
  if (atomic_long_add_return(-1, &file->f_count) != 0) return;
  struct task_struct *task = current;
  if (!in_interrupt() && !task_is_kthread(task)) {
    file->f_u.fu_rcuhead.func = ____fput;
    if (!task_work_add(task, &file->f_u.fu_rcuhead, true)) return;
    // The task is past its last task work (it is exiting): the workqueue releases the file.
  }
  // Only the push onto an empty list schedules; the pending bit keeps a second schedule out.
  if (llist_add(&file->f_u.fu_llist, &delayed_fput_list)) schedule_delayed_work(&delayed_fput_work, 1);
}

void __fput_sync(struct file *file) {
  if (atomic_long_add_return(-1, &file->f_count) != 0) return;
  VX_ASSERT(task_is_kthread(current));
  __fput(file);
}

void put_filp(struct file *file) {
  if (atomic_long_add_return(-1, &file->f_count) == 0) file_free(file);
}

static unsigned long file_max_min, file_max_max = ~0ul;
static int nr_open_min = 32;
static int nr_open_max = (int)NR_OPEN_MAX;

struct ctl_table files_sysctls[] = {
    {.procname = "file-nr", .data = &files_stat, .maxlen = sizeof(files_stat), .mode = 0444,
     .proc_handler = proc_nr_files},
    {.procname = "file-max", .data = &files_stat.max_files, .maxlen = sizeof(files_stat.max_files),
     .mode = 0644, .proc_handler = proc_doulongvec_minmax, .extra1 = &file_max_min, .extra2 = &file_max_max},
    {.procname = "nr_open", .data = &sysctl_nr_open, .maxlen = sizeof(unsigned int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &nr_open_min, .extra2 = &nr_open_max},
    {},
};

void __init files_init() {
  filp_cachep = kmem_cache_create("filp", sizeof(struct file), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  percpu_counter_init(&nr_files, 0, GFP_KERNEL);
  INIT_DELAYED_WORK(&delayed_fput_work, delayed_fput);
}

void __init files_maxfiles_init() {
  unsigned long pages = totalram_pages;
  unsigned long used = pages - global_page_state(NR_FREE_PAGES);
  unsigned long reserve = used * 3 / 2;
  if (reserve > pages - 1) reserve = pages - 1;
  unsigned long n = (pages - reserve) * 4 / 10;
  files_stat.max_files = n > 8192 ? n : 8192;
}
