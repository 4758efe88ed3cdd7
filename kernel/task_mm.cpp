// Address-space references held by tasks: the user count (tasks that keep the mappings alive)
// and the reference count (holders of the record; all users together hold one), the release
// hook a task runs when it lets go of its address space, and the creation step that shares or
// duplicates the creator's space.
#include <vorex/bug.h>
#include <vorex/completion.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/futex.h>
#include <vorex/mutex.h>
#include <vorex/ptrace.h>
#include <vorex/rcupdate.h>
#include <vorex/gfp.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mmzone.h>
#include <vorex/printk.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/sched_mm.h>
#include <vorex/sched_signal.h>
#include <vorex/slab.h>
#include <vorex/smp.h>
#include <vorex/string.h>
#include <vorex/uaccess.h>
#include <vorex/vmstat.h>
#include <asm/mmu_context.h>
#include <asm/pgtable.h>

size_t mm_struct_size() { return sizeof(struct mm_struct); }
size_t vm_area_struct_size() { return sizeof(struct vm_area_struct); }

DEFINE_SPINLOCK(mmlist_lock);

void account_kernel_stack(void *stack, int account) {
  struct zone *zone = page_zone(virt_to_page(stack));
  mod_zone_page_state(zone, NR_KERNEL_STACK_KB, (long)(THREAD_SIZE / 1024) * account);
}

// Zeroed page with the architecture's empty entries, and the kernel half (the upper 2 KB)
// copied from init_mm's directory.
static int mm_alloc_pgd(struct mm_struct *mm) {
  pgd_t *pgd = (pgd_t *)__get_free_page(GFP_KERNEL);
  if (!pgd) return -ENOMEM;
  memset(pgd, 0, PAGE_SIZE);
  pgd_init(pgd);
  memcpy((char *)pgd + PAGE_SIZE / 2, (char *)init_mm.pgd + PAGE_SIZE / 2, PAGE_SIZE / 2);
  mm->pgd = pgd;
  return 0;
}

struct mm_struct *mm_init(struct mm_struct *mm, struct task_struct *p) {
  mm->vma_list = nullptr;
  mm->mm_rb = RB_ROOT;
  mm->map_count = 0;
  mm->pinned_vm = 0;
  mm->locked_vm = 0;
  init_rwsem(&mm->mmap_sem);
  INIT_LIST_HEAD(&mm->mmlist);
  spin_lock_init(&mm->page_table_lock);
  atomic_set(&mm->mm_users, 1);
  atomic_set(&mm->mm_count, 1);
  atomic_long_set(&mm->nr_ptes, 0);
  for (int i = 0; i < NR_MM_COUNTERS; i++) atomic_long_set(&mm->rss_stat[i], 0);
  mm->owner = p;
  mm->exe_file = nullptr;
  if (current->mm) {
    mm->flags = current->mm->flags & 0x7ff;
    mm->def_flags = current->mm->def_flags & 0x40000000;
  } else {
    mm->flags = default_dump_filter;
    mm->def_flags = 0;
  }
  init_new_context(mm);
  if (mm_alloc_pgd(mm)) {
    kmem_cache_free(mm_cachep, mm);
    return nullptr;
  }
  return mm;
}

struct mm_struct *mm_alloc() {
  struct mm_struct *mm = (struct mm_struct *)kmem_cache_zalloc(mm_cachep, GFP_KERNEL);
  if (!mm) return nullptr;
  return mm_init(mm, current);
}

static void check_mm(struct mm_struct *mm) {
  for (int i = 0; i < NR_MM_COUNTERS; i++) {
    long x = atomic_long_read(&mm->rss_stat[i]);
    if (x) printk(KERN_ALERT "BUG: Bad rss-counter state mm:%p idx:%d val:%ld\n", (void *)mm, i, x);
  }
  if (atomic_long_read(&mm->nr_ptes))
    printk(KERN_ALERT "BUG: non-zero nr_ptes on freeing mm: %ld\n", atomic_long_read(&mm->nr_ptes));
}

void __mmdrop(struct mm_struct *mm) {
  BUG_ON(mm == &init_mm);
  free_page((unsigned long)mm->pgd);
  check_mm(mm);
  kmem_cache_free(mm_cachep, mm);
}

void mmgrab(struct mm_struct *mm) { atomic_inc(&mm->mm_count); }

void mmdrop(struct mm_struct *mm) {
  if (atomic_dec_and_test(&mm->mm_count)) __mmdrop(mm);
}

static void __mmput(struct mm_struct *mm) {
  // VX_STANDIN(mm): exit_aio and the module reference arrive with their owners.
  exit_mmap(mm);
  struct file *exe = __atomic_exchange_n(&mm->exe_file, nullptr, __ATOMIC_ACQ_REL);
  if (exe) fput(exe);
  // Swap-off walks the spaces that hold swap entries: this one must leave that list first.
  if (!list_empty(&mm->mmlist)) {
    spin_lock(&mmlist_lock);
    list_del(&mm->mmlist);
    spin_unlock(&mmlist_lock);
  }
  arch_exit_mmap(mm);
  mmdrop(mm);
}

void mmput(struct mm_struct *mm) {
  if (atomic_dec_and_test(&mm->mm_users)) __mmput(mm);
}

static void mmput_async_fn(struct work_struct *work) {
  __mmput(container_of(work, struct mm_struct, async_put_work));
}

// For callers that must not sleep in the teardown: the last user's teardown runs on system_wq.
void mmput_async(struct mm_struct *mm) {
  if (atomic_dec_and_test(&mm->mm_users)) {
    INIT_WORK(&mm->async_put_work, mmput_async_fn);
    schedule_work(&mm->async_put_work);
  }
}

struct mm_struct *get_task_mm(struct task_struct *task) {
  task_lock(task);
  struct mm_struct *mm = task->mm;
  if (mm) {
    // A kernel thread may be borrowing it.
    if (task->flags & TF_KTHREAD) mm = nullptr;
    else atomic_inc(&mm->mm_users);
  }
  task_unlock(task);
  return mm;
}

// The address space of a task the caller may trace in `mode`, with a user taken; null for a
// task without one. The credential-guard mutex keeps an exec from changing the answer meanwhile.
struct mm_struct *mm_access(struct task_struct *task, unsigned int mode) {
  int err = mutex_lock_killable(&task->signal->cred_guard_mutex);
  if (err) return (struct mm_struct *)ERR_PTR(err);
  struct mm_struct *mm = get_task_mm(task);
  if (mm && mm != current->mm && !ptrace_may_access(task, mode)) {
    mmput(mm);
    mm = (struct mm_struct *)ERR_PTR(-EACCES);
  }
  mutex_unlock(&task->signal->cred_guard_mutex);
  return mm;
}

// ---- The executable file ----

// Replaces the recorded executable (new_exe may be null); the old file's reference is dropped.
void set_mm_exe_file(struct mm_struct *mm, struct file *new_exe) {
  if (new_exe) get_file(new_exe);
  struct file *old = __atomic_exchange_n(&mm->exe_file, new_exe, __ATOMIC_SEQ_CST);
  if (old) fput(old);
}

// The recorded executable with a reference, or null. A file whose last reference is going away
// (count already 0) is not revived.
struct file *get_mm_exe_file(struct mm_struct *mm) {
  rcu_read_lock();
  struct file *f = rcu_dereference(mm->exe_file);
  if (f) {
    long c = atomic_long_read(&f->f_count);
    while (c && !__atomic_compare_exchange_n(&f->f_count.counter, &c, c + 1, false, __ATOMIC_SEQ_CST,
                                             __ATOMIC_RELAXED)) {
    }
    if (!c) f = nullptr;
  }
  rcu_read_unlock();
  return f;
}

// The task's executable with a reference; null for kernel threads and tasks without a space.
struct file *get_task_exe_file(struct task_struct *task) {
  struct file *f = nullptr;
  task_lock(task);
  struct mm_struct *mm = task->mm;
  if (mm && !(task->flags & TF_KTHREAD)) f = get_mm_exe_file(mm);
  task_unlock(task);
  return f;
}

void mm_release(struct task_struct *tsk, struct mm_struct *mm) {
  // The robust futexes the thread still holds are marked owner-died (one waiter each woken), and
  // the PI futexes it owns pass to their top waiters, at exit and at exec alike.
  if (tsk->robust_list) {
    exit_robust_list(tsk);
    tsk->robust_list = nullptr;
  }
  if (!list_empty(&tsk->pi_state_list)) exit_pi_state_list(tsk);
  if (tsk->clear_child_tid) {
    if (!(tsk->signal->flags & SIGNAL_GROUP_COREDUMP) && mm && atomic_read(&mm->mm_users) > 1) {
      int zero = 0;
      if (access_ok(tsk->clear_child_tid, sizeof(int)) &&
          !copy_to_user(tsk->clear_child_tid, &zero, sizeof(zero)))
        // The thread's joiner waits on that word.
        (void)do_futex((u32 *)tsk->clear_child_tid, FUTEX_WAKE, 1, nullptr, nullptr, 0, 0);
    }
    tsk->clear_child_tid = nullptr;
  }
  if (tsk->vfork_done) {
    task_lock(tsk);
    struct completion *vfork = tsk->vfork_done;
    if (vfork) {
      tsk->vfork_done = nullptr;
      complete(vfork);
    }
    task_unlock(tsk);
  }
}

void mm_update_next_owner(struct mm_struct *mm) {
  struct task_struct *p = current;
  if (mm->owner != p) return;
  if (atomic_read(&mm->mm_users) <= 1) {
    mm->owner = nullptr;
    return;
  }
  struct task_struct *c = nullptr, *g;
  read_lock(&tasklist_lock);
  list_for_each_entry(c, &p->children, sibling) if (c->mm == mm) goto assign;
  list_for_each_entry(c, &p->real_parent->children, sibling) if (c->mm == mm) goto assign;
  for_each_process(g) {
    if (g->flags & TF_KTHREAD) continue;
    // The first thread with an address space tells which one the whole group uses.
    c = g;
    do {
      if (c->mm) {
        if (c->mm == mm) goto assign;
        break;
      }
      c = container_of(READ_ONCE(c->thread_group.next), struct task_struct, thread_group);
    } while (c != g);
  }
  read_unlock(&tasklist_lock);
  mm->owner = nullptr;
  return;
assign:
  BUG_ON(c == p);
  get_task_struct(c);
  task_lock(c);
  read_unlock(&tasklist_lock);
  if (c->mm == mm) mm->owner = c;
  task_unlock(c);
  put_task_struct(c);
}

