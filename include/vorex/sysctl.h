// Sysctl tables: the entries under /proc/sys, their registration, and the handlers that read and
// write them.
#pragma once

#include <vorex/atomic.h>
#include <vorex/rbtree.h>
#include <vorex/rcupdate.h>
#include <vorex/types.h>
#include <vorex/wait.h>

struct completion;
struct ctl_table;
struct ctl_table_header;
struct ctl_table_root;
struct ctl_table_set;
struct ctl_dir;
struct nsproxy;
struct inode;
struct file;

// Pollers of an entry: the event counter moves on every change, and waiters on the queue are
// woken (poll reports a change when the counter differs from the one seen at open).
struct ctl_table_poll {
  atomic_t event;
  struct wait_queue_head wait;
};
#define __CTL_TABLE_POLL_INITIALIZER(name) {ATOMIC_INIT(0), __WAIT_QUEUE_HEAD_INITIALIZER(name.wait)}
#define DEFINE_CTL_TABLE_POLL(name) struct ctl_table_poll name = __CTL_TABLE_POLL_INITIALIZER(name)
typedef int proc_handler_t(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);

// One entry of a table; an array ends with an entry whose procname is null.
struct ctl_table {
  const char *procname;
  void *data;
  int maxlen;
  unsigned short mode;
  struct ctl_table *child;  // nested registrations only: a directory
  proc_handler_t *proc_handler;
  struct ctl_table_poll *poll;  // pollers of the entry, or NULL
  void *extra1;  // lower bound for the minmax handlers, or NULL
  void *extra2;  // upper bound for the minmax handlers, or NULL
};

// An entry's node in its directory's tree; entry i of a header's table owns node i.
struct ctl_node {
  struct rb_node node;
  struct ctl_table_header *header;
};

// One registered table. used/count/nreg/unregistering are guarded by sysctl_lock.
struct ctl_table_header {
  union {
    struct {
      struct ctl_table *ctl_table;
      int used;  // callers inside the table's operations
      int count;  // references keeping the memory (one per inode)
      int nreg;  // registrations holding it in the tree
    };
    struct rcu_head rcu;  // frees the header once count reaches 0
  };
  struct completion *unregistering;  // null live; the waiter's completion; then a marker
  struct ctl_table *ctl_table_arg;  // the caller's table
  struct ctl_table_root *root;
  struct ctl_table_set *set;
  struct ctl_dir *parent;
  struct ctl_node *node;
};

// A directory: its header's table holds one entry (its own name and mode).
struct ctl_dir {
  struct ctl_table_header header;
  struct rb_root root;
};

struct ctl_table_set {
  int (*is_seen)(struct ctl_table_set *set);  // null: always seen
  struct ctl_dir dir;
};

struct ctl_table_root {
  struct ctl_table_set default_set;
  struct ctl_table_set *(*lookup)(struct ctl_table_root *root, struct nsproxy *namespaces);
  int (*permissions)(struct ctl_table_header *head, struct ctl_table *table);
};

// One component of a path for register_sysctl_paths; the array ends with a null procname.
struct ctl_path {
  const char *procname;
};

// Limits the handlers and the /proc/sys files share.
#define SYSCTL_PATH_MAX 4096  // a registration's path buffer
#define SYSCTL_WRITE_MAX 4095  // bytes of one write that are parsed
#define SYSCTL_NUM_WINDOW 21  // characters looked at for one number
#define SYSCTL_MODE_MASK 0666  // the only mode bits a file entry may carry
static_assert(SYSCTL_PATH_MAX == 4096 && SYSCTL_WRITE_MAX == 4095 && SYSCTL_NUM_WINDOW == 21);
static_assert(SYSCTL_MODE_MASK == 0666);

// Write modes at a non-zero file position (kernel.sysctl_writes_strict).
enum sysctl_writes_mode {
  SYSCTL_WRITES_LEGACY = -1,
  SYSCTL_WRITES_WARN = 0,
  SYSCTL_WRITES_STRICT = 1,
};
extern int sysctl_writes_strict;

// ---- Generic handlers (kernel/sysctl_handlers.cpp; portable) -------------------------------------
// Every handler takes the entry, the direction, a user buffer, the byte count in and out and the
// file position in and out; 0 or a negative errno.

// A NUL-terminated string of at most maxlen bytes (NUL included).
int proc_dostring(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
// Integer vectors (maxlen / 4 elements) as decimal text separated by tabs; the minmax form refuses
// values outside [*extra1, *extra2] (int *) with -EINVAL.
int proc_dointvec(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_douintvec(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_dointvec_minmax(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
// Seconds, clock ticks and milliseconds over values kept in jiffies.
int proc_dointvec_jiffies(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_dointvec_userhz_jiffies(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_dointvec_ms_jiffies(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
// Unsigned-long vectors; numbers outside [*extra1, *extra2] (unsigned long *) are skipped.
int proc_doulongvec_minmax(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_doulongvec_ms_jiffies_minmax(struct ctl_table *table, int write, void *buffer, size_t *lenp,
                                      loff_t *ppos);
// A bitmap (data points to the bitmap pointer, maxlen is its size in bits) as "a-b,c" lists.
int proc_do_large_bitmap(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);

// The integer engine over another vector and conversion, for handlers built on it (the taint
// flags, the binary interface). conv turns text to a stored value (write) or back (read): 0 or
// -EINVAL to refuse.
typedef int sysctl_int_conv_t(bool *negp, unsigned long *lvalp, int *valp, int write, void *data);
int do_proc_dointvec(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos,
                     sysctl_int_conv_t *conv, void *data);
int do_proc_doulongvec_minmax(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos,
                              unsigned long convmul, unsigned long convdiv);

// ---- Private handlers of the base tables (kernel/sysctl.cpp) -------------------------------------
int proc_dostring_coredump(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_dointvec_minmax_coredump(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_dointvec_minmax_sysadmin(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_taint(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_do_cad_pid(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int sysrq_sysctl_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);

// Registers the base tree ("kernel", "vm", "fs", "debug", "dev"); called by proc_sys_init.
int sysctl_init();

// ---- Registration and /proc/sys (fs/proc/proc_sysctl.cpp) ----------------------------------------

// Counts a change of the entry and wakes its pollers; NULL does nothing.
void proc_sys_poll_notify(struct ctl_table_poll *poll);

// A flat table (files only) under a slash-separated path: the header, or null (messages printed).
struct ctl_table_header *__register_sysctl_table(struct ctl_table_set *set, const char *path,
                                                 struct ctl_table *table);
struct ctl_table_header *register_sysctl(const char *path, struct ctl_table *table);
// Nested tables (entries with a child are directories) under path components.
struct ctl_table_header *__register_sysctl_paths(struct ctl_table_set *set, const struct ctl_path *path,
                                                 struct ctl_table *table);
struct ctl_table_header *register_sysctl_paths(const struct ctl_path *path, struct ctl_table *table);
struct ctl_table_header *register_sysctl_table(struct ctl_table *table);
// Takes the registration down, waiting for callers inside its handlers; null is ignored.
void unregister_sysctl_table(struct ctl_table_header *header);

void register_sysctl_root(struct ctl_table_root *root);
void setup_sysctl_set(struct ctl_table_set *set, struct ctl_table_root *root,
                      int (*is_seen)(struct ctl_table_set *));
void retire_sysctl_set(struct ctl_table_set *set);

// Registering this (empty) table makes a permanently empty directory.
extern struct ctl_table sysctl_mount_point[];
extern struct ctl_table_root sysctl_table_root;

// Drops an inode's reference on its header (the proc inode's eviction).
void sysctl_head_put(struct ctl_table_header *head);

// ---- Tunables of the base tree whose owners are not built yet -----------------------------------
// Their storage is a stand-in in the owner's directory until the owner lands; the names are the
// owners'.
struct pid;
extern int core_uses_pid;
extern char core_pattern[128];
extern int core_pipe_limit;
extern int real_root_dev;
extern int C_A_D;
extern char poweroff_cmd[256];
extern struct pid *cad_pid;
extern char modprobe_path[256];
extern struct ctl_table usermodehelper_table[];
int proc_cap_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
extern int modules_disabled;
extern char uevent_helper[256];
extern int sg_big_buff;
extern struct ctl_table random_table[];
int proc_do_entropy(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_do_uuid(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
extern int fs_overflowuid, fs_overflowgid;
extern int max_lock_depth;
extern struct ctl_table key_sysctls[];
extern int sysctl_panic_on_oom, sysctl_oom_kill_allocating_task, sysctl_oom_dump_tasks;
extern int dirty_background_ratio, vm_dirty_ratio;
extern unsigned long dirty_background_bytes, vm_dirty_bytes;
int dirty_background_ratio_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int dirty_background_bytes_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int dirty_ratio_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int dirty_bytes_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int dirty_writeback_centisecs_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
extern int leases_enable, lease_break_time, dir_notify_enable;
extern unsigned long aio_nr, aio_max_nr;
extern unsigned int pipe_max_size;
extern unsigned long pipe_user_pages_hard, pipe_user_pages_soft;
int pipe_proc_fn(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
extern struct ctl_table inotify_table[];
extern struct ctl_table epoll_table[];
void sysrq_toggle_support(int enable_mask);

// The real-time bandwidth and round-robin slice handlers (kernel/sched/rt_sysctl.cpp).
int sched_rt_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int sched_rr_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
