// /proc/locks, every granted lock with the requests waiting on it, and the lock lines of a file's
// fdinfo.
#include "locks_internal.h"

#include <vorex/fdtable.h>
#include <vorex/init.h>
#include <vorex/proc_fs.h>
#include <vorex/seq_file.h>

namespace {

// The walk's cursor: li_cpu is the CPU whose list is being read, li_pos the number printed for the
// current lock.
struct locks_iterator {
  int li_cpu;
  loff_t li_pos;
};

// From start to stop every insertion, removal and waiter change is held off, so a buffer-full of
// lines is one consistent picture.
void *locks_start(struct seq_file *f, loff_t *pos) VX_NO_THREAD_SAFETY_ANALYSIS {
  auto *iter = static_cast<struct locks_iterator *>(f->priv);
  // Numbers start at 1: a read from position 0 shows its first lock as 1.
  iter->li_pos = *pos + 1;
  lg_global_lock(&file_lock_lglock);
  // Taken after every part of the lglock; locks_stop releases the two in the reverse order.
  spin_lock(&blocked_lock_lock);
  return seq_hlist_start_percpu(&file_lock_list, &iter->li_cpu, *pos);
}

void *locks_next(struct seq_file *f, void *v, loff_t *pos) {
  auto *iter = static_cast<struct locks_iterator *>(f->priv);
  // Each step to the next lock raises the number, so a lock and its waiters share one number.
  ++iter->li_pos;
  return seq_hlist_next_percpu(v, &file_lock_list, &iter->li_cpu, pos);
}

void locks_stop(struct seq_file *, void *) VX_NO_THREAD_SAFETY_ANALYSIS {
  spin_unlock(&blocked_lock_lock);
  lg_global_unlock(&file_lock_lglock);
}

// The lock, then its waiters under it with the same number.
int locks_show(struct seq_file *f, void *v) {
  auto *iter = static_cast<struct locks_iterator *>(f->priv);
  struct file_lock *fl = hlist_entry(static_cast<struct hlist_node *>(v), struct file_lock, fl_link);
  lock_get_status(f, fl, iter->li_pos, "");
  struct file_lock *bfl;
  // The waiter list is safe to walk only because locks_start holds blocked_lock_lock.
  list_for_each_entry(bfl, &fl->fl_block, fl_block) lock_get_status(f, bfl, iter->li_pos, " ->");
  return 0;
}

constinit const struct seq_operations locks_seq_operations = {
    .start = locks_start,
    .stop = locks_stop,
    .next = locks_next,
    .show = locks_show,
};

int locks_open(struct inode *, struct file *filp) {
  // The iterator is allocated as f->priv here and freed by seq_release_private on close.
  return seq_open_private(filp, &locks_seq_operations, sizeof(struct locks_iterator));
}

constinit const struct file_operations proc_locks_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = locks_open,
    .release = seq_release_private,
};

int __init proc_locks_init() {
  proc_create("locks", 0, nullptr, &proc_locks_operations);
  return 0;
}

void show_fd_list(struct seq_file *f, struct list_head *head, struct file *filp, struct files_struct *files,
                  int *id) {
  struct file_lock *fl;
  list_for_each_entry(fl, head, fl_list) {
    // Only locks set through this open file, and held either by the given descriptor table or by
    // the file itself, are listed.
    if (fl->fl_file != filp) continue;
    if (fl->fl_owner != files && fl->fl_owner != filp) continue;
    (*id)++;
    seq_puts(f, "lock:\t");
    lock_get_status(f, fl, *id, "");
  }
}

}  // namespace

fs_initcall(proc_locks_init);

void show_fd_locks(struct seq_file *f, struct file *filp, struct files_struct *files) {
  struct file_lock_context *ctx = locks_inode_context(file_inode(filp));
  // With no lock context the inode has never held a lock, so nothing is printed.
  if (!ctx) return;
  int id = 0;
  spin_lock(&ctx->flc_lock);
  show_fd_list(f, &ctx->flc_flock, filp, files, &id);
  show_fd_list(f, &ctx->flc_posix, filp, files, &id);
  show_fd_list(f, &ctx->flc_lease, filp, files, &id);
  spin_unlock(&ctx->flc_lock);
}
