// What the loader's files share: the wait queue of loads, the notifier chain, the address
// bounds, and the steps one file calls in another.
#pragma once

#include <vorex/module.h>
#include <vorex/notifier.h>
#include <vorex/preempt.h>
#include <vorex/wait.h>

// Preemption disabled for a walk, as RCU-sched readers of the module list are.
class preempt_guard {
 public:
  preempt_guard() { preempt_disable(); }
  ~preempt_guard() { preempt_enable(); }
  preempt_guard(const preempt_guard &) = delete;
};

// Woken when a load finishes (or fails) and when a module leaves the list.
extern struct wait_queue_head module_wq;
extern struct blocking_notifier_head module_notify_list;
// Lowest and highest address of any module area ever loaded.
extern unsigned long module_addr_min, module_addr_max;
// The name of the module removed last, empty at start.
extern char last_unloaded_module[MODULE_NAME_LEN + 1];

// A module by name among the first `len` bytes, unformed ones too when asked; caller holds
// module_mutex or has preemption disabled.
struct module *find_module_all(const char *name, size_t len, bool even_unformed);
// Binds one undefined symbol of the loading module: the symbol, null (not found) or an error
// pointer (-EBUSY while the owner is coming). The owner's name goes to ownername.
const struct kernel_symbol *resolve_symbol(struct module *mod, const struct load_info *info, const char *name,
                                           char ownername[]);
// Drops the module's use records and the references they hold.
void module_unload_free(struct module *mod);
// Sets up an empty reference state: count 2 (base and the load's own), empty use lists.
void module_unload_init(struct module *mod);

// /sys/module/<name>: the setup callbacks of the per-module attributes, the directory with its
// files, and its removal.
void setup_modinfo(struct module *mod, const struct load_info *info);
void free_modinfo(struct module *mod);
int mod_sysfs_setup(struct module *mod, const struct load_info *info, struct kernel_param *kparam,
                    unsigned int num_params);
void mod_sysfs_teardown(struct module *mod);

// Loads the image at `image` (kernel memory, copied) with the argument string `args`: the
// load path of init_module for kernel callers. 0 or a negative errno.
int load_module_image(const void *image, unsigned long len, const char *args, int flags);
// delete_module for a name in kernel memory, after the permission checks.
int delete_module_by_name(const char *name);

// Tears a module down completely: sysfs, list, memory.
void free_module(struct module *mod);

// List changes seen by lock-free readers: a node is complete before it is linked, and a removed
// node keeps its forward link for a reader standing on it.
static inline void module_list_add_rcu(struct list_head *n, struct list_head *head) {
  struct list_head *next = head->next;
  n->next = next;
  n->prev = head;
  smp_wmb();
  WRITE_ONCE(head->next, n);
  next->prev = n;
}
static inline void module_list_del_rcu(struct list_head *entry) {
  entry->next->prev = entry->prev;
  WRITE_ONCE(entry->prev->next, entry->next);
  entry->prev = (struct list_head *)LIST_POISON2;
}
