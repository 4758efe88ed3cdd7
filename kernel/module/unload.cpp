// Module references, removal with delete_module, the final teardown, and the views of the
// loaded modules: /proc/modules and the module list of crash reports.
#include "internal.h"

#include <vorex/async.h>
#include <vorex/bug.h>
#include <vorex/capability.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/init.h>
#include <vorex/moduleparam.h>
#include <vorex/percpu.h>
#include <vorex/preempt.h>
#include <vorex/printk.h>
#include <vorex/proc_fs.h>
#include <vorex/rcupdate.h>
#include <vorex/seq_file.h>
#include <vorex/signal.h>
#include <vorex/slab.h>
#include <vorex/string.h>
#include <vorex/uaccess.h>

// Room for the name, its NUL, and the NUL that ends an empty buffer's print.
char last_unloaded_module[MODULE_NAME_LEN + 1];

// ---- References ----

void module_unload_init(module *mod) {
  INIT_LIST_HEAD(&mod->source_list);
  INIT_LIST_HEAD(&mod->target_list);
  // The base reference, and the load's own until init has finished.
  atomic_set(&mod->refcnt, 1);
  atomic_inc(&mod->refcnt);
}

bool try_module_get(module *mod) {
  if (!mod) return true;
  preempt_disable();
  // Fails once the count reached 0 (removal decided) or the module is going.
  bool ret = READ_ONCE(mod->state) != MODULE_STATE_GOING && atomic_add_unless(&mod->refcnt, 1, 0);
  preempt_enable();
  return ret;
}

void __module_get(module *mod) {
  if (!mod) return;
  preempt_disable();
  atomic_inc(&mod->refcnt);
  preempt_enable();
}

void module_put(module *mod) {
  if (!mod) return;
  preempt_disable();
  int left = atomic_read(&mod->refcnt), old;
  // Never below 0: a put nobody took only warns.
  while (left > 0 && (old = atomic_cmpxchg(&mod->refcnt, left, left - 1)) != left) left = old;
  WARN_ON(left <= 0);
  preempt_enable();
}

int module_refcount(module *mod) { return atomic_read(&mod->refcnt) - 1; }

void __module_put_and_exit(module *mod, long code) {
  module_put(mod);
  do_exit(code);
}

// ---- Removal ----

namespace {

// Drops the base reference: 0 when nobody else holds one (the count stays 0 and every later
// try_module_get fails), -EWOULDBLOCK when references remain.
int try_release_module_ref(module *mod) {
  int ret = atomic_sub_return(1, &mod->refcnt);
  BUG_ON(ret < 0);
  if (ret) ret = atomic_add_unless(&mod->refcnt, 1, 0);
  return ret ? -EWOULDBLOCK : 0;
}

}  // namespace

extern "C" long sys_delete_module(const char *name_user, unsigned int) {
  if (!capable(CAP_SYS_MODULE) || modules_disabled) return -EPERM;
  char name[MODULE_NAME_LEN];
  long copied = strncpy_from_user(name, name_user, MODULE_NAME_LEN - 1);
  if (copied < 0) return -EFAULT;
  name[MODULE_NAME_LEN - 1] = '\0';
  return delete_module_by_name(name);
}

int delete_module_by_name(const char *name) {
  if (mutex_lock_interruptible(&module_mutex)) return -EINTR;
  module *mod = find_module(name);
  int ret = 0;
  if (!mod)
    ret = -ENOENT;
  else if (!list_empty(&mod->source_list))
    ret = -EWOULDBLOCK;
  else if (mod->state != MODULE_STATE_LIVE || (mod->init && !mod->exit))
    ret = -EBUSY;
  else
    ret = try_release_module_ref(mod);
  if (ret) {
    mutex_unlock(&module_mutex);
    return ret;
  }
  mod->state = MODULE_STATE_GOING;
  mutex_unlock(&module_mutex);

  if (mod->exit) mod->exit();
  blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_GOING, mod);
  async_synchronize_full();
  strlcpy(last_unloaded_module, mod->name, sizeof(last_unloaded_module));
  free_module(mod);
  wake_up_all(&module_wq);
  return 0;
}

void free_module(module *mod) {
  mod_sysfs_teardown(mod);

  // Invisible to lookups from here, but still in the list so that a new load of the same name
  // waits until it is gone.
  mutex_lock(&module_mutex);
  WRITE_ONCE(mod->state, MODULE_STATE_UNFORMED);
  mutex_unlock(&module_mutex);

  module_arch_cleanup(mod);
  module_unload_free(mod);
  destroy_params(mod->kp, mod->num_kp);

  mutex_lock(&module_mutex);
  module_list_del_rcu(&mod->list);
  // Lock-free readers may still stand on it.
  synchronize_sched();
  mutex_unlock(&module_mutex);

  module_arch_freeing_init(mod);
  module_memfree(mod->init_layout.base);
  kfree(mod->args);
  free_percpu(mod->percpu);
  // The record itself lives in the core area.
  module_memfree(mod->core_layout.base);
}

// ---- Views ----

char *module_flags(module *mod, char *buf) {
  BUG_ON(mod->state == MODULE_STATE_UNFORMED);
  int bx = 0;
  if (mod->taints || mod->state == MODULE_STATE_GOING || mod->state == MODULE_STATE_COMING) {
    buf[bx++] = '(';
    if (mod->taints & (1ul << TAINT_OUT_OF_TREE)) buf[bx++] = 'O';
    if (mod->taints & (1ul << TAINT_FORCED_MODULE)) buf[bx++] = 'F';
    if (mod->taints & (1ul << TAINT_STAGING)) buf[bx++] = 'C';
    if (mod->state == MODULE_STATE_GOING) buf[bx++] = '-';
    if (mod->state == MODULE_STATE_COMING) buf[bx++] = '+';
    buf[bx++] = ')';
  }
  buf[bx] = '\0';
  return buf;
}

void print_modules() {
  char buf[8];
  printk(KERN_DEFAULT "Modules linked in:");
  preempt_disable();
  for (module &mod : list_entries(&modules, module, list)) {
    if (READ_ONCE(mod.state) == MODULE_STATE_UNFORMED) continue;
    pr_cont(" %s%s", mod.name, module_flags(&mod, buf));
  }
  preempt_enable();
  if (last_unloaded_module[0]) pr_cont(" [last unloaded: %s]", last_unloaded_module);
  pr_cont("\n");
}

namespace {

void *m_start(seq_file *, loff_t *pos) VX_NO_THREAD_SAFETY_ANALYSIS {
  mutex_lock(&module_mutex);
  return seq_list_start(&modules, *pos);
}

void *m_next(seq_file *, void *p, loff_t *pos) { return seq_list_next(p, &modules, pos); }

void m_stop(seq_file *, void *) VX_NO_THREAD_SAFETY_ANALYSIS { mutex_unlock(&module_mutex); }

int m_show(seq_file *m, void *p) {
  module *mod = list_entry(static_cast<list_head *>(p), module, list);
  char buf[8];
  if (mod->state == MODULE_STATE_UNFORMED) return 0;
  seq_printf(m, "%s %u", mod->name, mod->init_layout.size + mod->core_layout.size);
  seq_printf(m, " %i ", module_refcount(mod));
  bool printed = false;
  for (module_use &use : list_entries(&mod->source_list, module_use, source_list)) {
    seq_printf(m, "%s,", use.source->name);
    printed = true;
  }
  if (mod->init && !mod->exit) {
    seq_puts(m, "[permanent],");
    printed = true;
  }
  if (!printed) seq_puts(m, "-");
  seq_puts(m, mod->state == MODULE_STATE_GOING ? " Unloading"
              : mod->state == MODULE_STATE_COMING ? " Loading"
                                                   : " Live");
  seq_printf(m, " 0x%pK", mod->core_layout.base);
  if (mod->taints) seq_printf(m, " %s", module_flags(mod, buf));
  seq_puts(m, "\n");
  return 0;
}

constinit const seq_operations modules_op = {
    .start = m_start,
    .stop = m_stop,
    .next = m_next,
    .show = m_show,
};

int modules_open(inode *, file *file) { return seq_open(file, &modules_op); }

constinit const file_operations proc_modules_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = modules_open,
    .release = seq_release,
};

int __init proc_modules_init() {
  proc_create("modules", 0, nullptr, &proc_modules_operations);
  return 0;
}

}  // namespace

device_initcall(proc_modules_init);
