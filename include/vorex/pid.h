// Process identifiers: the shared `pid` record, the per-namespace number bitmap and the global
// hash that finds a pid by its number.
#pragma once

#include <vorex/uidgid.h>

#include <vorex/atomic.h>
#include <vorex/list.h>
#include <vorex/rcupdate.h>
#include <vorex/types.h>
#include <vorex/workqueue.h>

struct task_struct;
struct kmem_cache;
struct user_namespace;

enum pid_type { PIDTYPE_PID, PIDTYPE_PGID, PIDTYPE_SID, PIDTYPE_MAX };

struct pid_namespace;

// The number of a pid in one namespace, and its link in the global hash.
struct upid {
  int nr;
  struct pid_namespace *ns;
  struct hlist_node pid_chain;
};

struct pid {
  atomic_t count;
  unsigned int level;
  struct hlist_head tasks[PIDTYPE_MAX];
  struct rcu_head rcu;
  struct upid numbers[1];  // level + 1 entries, root namespace first
};

// One of a task's three pid links (thread id, process group, session).
struct pid_link {
  struct hlist_node node;
  struct pid *pid;
};

#define BITS_PER_PAGE 32768
#define BITS_PER_PAGE_MASK (BITS_PER_PAGE - 1)
#define PID_MAX_DEFAULT 32768
#define PID_MAX_LIMIT 32768
#define PIDMAP_ENTRIES ((PID_MAX_LIMIT + BITS_PER_PAGE - 1) / BITS_PER_PAGE)
#define RESERVED_PIDS 300

struct pidmap {
  atomic_t nr_free;
  void *page;
};

// Bit 31 of a namespace's hashed count: new pids may still be hashed.
#define PIDNS_HASH_ADDING 0x80000000u

struct pid_namespace {
  atomic_t count;
  struct pidmap pidmap[PIDMAP_ENTRIES];
  struct rcu_head rcu;
  int last_pid;
  unsigned int nr_hashed;
  struct task_struct *child_reaper;
  struct kmem_cache *pid_cachep;
  unsigned int level;
  struct pid_namespace *parent;
  void *proc_mnt;
  struct dentry *proc_self;  // the /proc/self and /proc/thread-self dentries of its proc instance
  struct dentry *proc_thread_self;
  struct user_namespace *user_ns;
  unsigned int proc_inum;
  kgid_t pid_gid;  // the proc group ("gid=")
  int hide_pid;    // "hidepid=": 0 to 2
  struct work_struct proc_work;  // unmounts the internal /proc once the last pid is gone
};

extern struct pid_namespace init_pid_ns;
extern struct pid init_struct_pid;

extern int pid_max, pid_max_min, pid_max_max;
extern unsigned int pidhash_shift;

// Start-up: the pid hash (early), then the limits, the first bitmap page and the "pid" cache.
void pidhash_init();
void pidmap_init();

static inline struct pid *get_pid(struct pid *pid) {
  if (pid) atomic_inc(&pid->count);
  return pid;
}
void put_pid(struct pid *pid);

// A new pid in `ns` (and every ancestor), hashed; an error pointer: -ENOMEM, -EAGAIN.
struct pid *alloc_pid(struct pid_namespace *ns);
// Unhashes the pid and frees its numbers; the record goes after a grace period.
void free_pid(struct pid *pid);
void disable_pid_allocation(struct pid_namespace *ns);

// The task links; callers hold tasklist_lock for writing.
void attach_pid(struct task_struct *task, enum pid_type type);
void detach_pid(struct task_struct *task, enum pid_type type);
void change_pid(struct task_struct *task, enum pid_type type, struct pid *pid);
void transfer_pid(struct task_struct *old_task, struct task_struct *new_task, enum pid_type type);

// Lookups; callers hold the RCU read side.
struct task_struct *pid_task(struct pid *pid, enum pid_type type);
struct pid *find_pid_ns(int nr, struct pid_namespace *ns);
struct pid *find_vpid(int nr);
struct pid *find_get_pid(int nr);
struct task_struct *find_task_by_pid_ns(pid_t nr, struct pid_namespace *ns);
struct task_struct *find_task_by_vpid(pid_t nr);
struct pid *get_task_pid(struct task_struct *task, enum pid_type type);
struct task_struct *get_pid_task(struct pid *pid, enum pid_type type);
struct pid *find_ge_pid(int nr, struct pid_namespace *ns);
int next_pidmap(struct pid_namespace *pid_ns, unsigned int last);

pid_t pid_nr_ns(struct pid *pid, struct pid_namespace *ns);
pid_t pid_vnr(struct pid *pid);
static inline pid_t pid_nr(struct pid *pid) { return pid ? pid->numbers[0].nr : 0; }
pid_t __task_pid_nr_ns(struct task_struct *task, enum pid_type type, struct pid_namespace *ns);
pid_t task_tgid_nr_ns(struct task_struct *task, struct pid_namespace *ns);
struct pid_namespace *task_active_pid_ns(struct task_struct *task);
static inline struct pid_namespace *ns_of_pid(struct pid *pid) {
  return pid ? pid->numbers[pid->level].ns : nullptr;
}
static inline bool is_child_reaper(struct pid *pid) { return pid->numbers[pid->level].nr == 1; }

// The pid_max sysctl: min pid_max_min, max pid_max_max. 0 or a negative errno.
int sysctl_pid_max_write(int value);
