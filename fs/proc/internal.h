// The proc file system's private records: the entry tree's node, the proc inode, the proxy's
// opener record, and the calls the files of this directory share.
#pragma once

#include <vorex/atomic.h>
#include <vorex/fs.h>
#include <vorex/list.h>
#include <vorex/proc_fs.h>
#include <vorex/rbtree.h>
#include <vorex/rwlock.h>
#include <vorex/sched.h>
#include <vorex/spinlock.h>
#include <vorex/uidgid.h>

struct completion;
struct ctl_table_header;
struct ctl_table;
struct pid;
struct proc_ns_operations;
struct pid_namespace;
struct seq_file;

// One node of the /proc tree. A single zeroed allocation holds the record and its name.
struct proc_dir_entry {
  unsigned int low_ino;
  umode_t mode;
  unsigned int nlink;
  kuid_t uid;
  kgid_t gid;
  loff_t size;
  const struct inode_operations *proc_iops;
  const struct file_operations *proc_fops;
  struct proc_dir_entry *parent;
  struct rb_root subdir;  // children, by (name length, bytes)
  struct rb_node subdir_node;
  void *data;  // the creator's; a link's target (owned)
  atomic_t count;  // references: 1 for the registration, 1 per inode, 1 per listing step
  atomic_t in_use;  // callers inside the file operations; BIAS added once removal starts
  struct completion *pde_unload_completion;
  struct list_head pde_openers VX_GUARDED_BY(pde_unload_lock);
  spinlock_t pde_unload_lock;
  u8 namelen;
  const char *name;  // the bytes after the record (the static root's: a literal)
  char inline_name[];
};

// Added to in_use when an entry is run down: every later "use" sees a negative count.
#define PDE_IN_USE_BIAS (-2147483647 - 1)
static_assert(PDE_IN_USE_BIAS == -(1ll << 31));

// Inode numbers: the base of entry numbers and the largest id below it.
#define PROC_DYNAMIC_FIRST 0xF0000000u
#define PROC_DYNAMIC_MAX_ID 0x0FFFFFFFu
static_assert(PROC_DYNAMIC_FIRST == 0xF0000000u && PROC_DYNAMIC_MAX_ID == 0x0FFFFFFFu);
static_assert(PROC_DYNAMIC_FIRST + PROC_DYNAMIC_MAX_ID == 0xFFFFFFFFu, "the last id is the last 32-bit number");

// The root listing: positions below this are the fixed entries, the rest the processes.
#define FIRST_PROCESS_ENTRY 256
static_assert(FIRST_PROCESS_ENTRY == 256);

#define PROC_SUPER_MAGIC 0x9fa0
static_assert(PROC_SUPER_MAGIC == 0x9FA0);

#define PROC_ROOT_INO 1
#define PROC_NAME_MAX 255

// One open file on an entry whose release the proxy still owes.
struct pde_opener {
  struct file *file;
  struct list_head lh;
  int closing;
  struct completion *c;
};

union proc_op {
  int (*proc_get_link)(struct dentry *dentry, struct path *path);
  int (*proc_show)(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
};

// The proc inode: what stands behind each inode of this file system, before the VFS inode.
struct proc_inode {
  struct pid *pid;
  unsigned int fd;
  union proc_op op;
  struct proc_dir_entry *pde;
  struct ctl_table_header *sysctl;
  struct ctl_table *sysctl_entry;
  const struct proc_ns_operations *ns_ops;
  struct inode vfs_inode;
};

static inline struct proc_inode *PROC_I(const struct inode *inode) {
  return (struct proc_inode *)((char *)inode - __builtin_offsetof(struct proc_inode, vfs_inode));
}
static inline struct proc_dir_entry *PDE(const struct inode *inode) { return PROC_I(inode)->pde; }

static inline struct proc_dir_entry *pde_get(struct proc_dir_entry *pde) {
  atomic_inc(&pde->count);
  return pde;
}
void pde_put(struct proc_dir_entry *pde);

static inline bool is_empty_pde(const struct proc_dir_entry *pde) {
  return S_ISDIR(pde->mode) && !pde->proc_iops;
}

extern struct proc_dir_entry proc_root;
extern rwlock_t proc_subdir_lock;

// ---- Names (names.cpp; portable) ---------------------------------------------------------------
// Does `name` (len bytes) read as a process number? Decimal digits only, no leading zero except
// "0", and small enough that it could be one.
bool proc_name_is_number(const char *name, unsigned int len);
// The children's order: length first, then bytes. <0, 0, >0 as memcmp.
int proc_match_order(const char *name, unsigned int len, const struct proc_dir_entry *de);
// The child of `dir` named name[0..len), or null. Caller holds proc_subdir_lock.
struct proc_dir_entry *pde_subdir_find(struct proc_dir_entry *dir, const char *name, unsigned int len);
// Links `de` into dir's children: true, or false when a child of that name is there already.
// Caller holds proc_subdir_lock for writing.
bool pde_subdir_insert(struct proc_dir_entry *dir, struct proc_dir_entry *de);
struct proc_dir_entry *pde_subdir_first(struct proc_dir_entry *dir);
struct proc_dir_entry *pde_subdir_next(struct proc_dir_entry *de);
// May `fn` (len bytes, the last component) be created under `dir`? 0, or -EINVAL after the warning
// that says why (its length, a process number at the root, a permanently empty directory).
int proc_check_new_name(struct proc_dir_entry *dir, const char *fn, unsigned int len);
// Walks the slash-separated components of `name` before the last from `*ret`: 0 with *ret the
// directory and *residual the last component, or -ENOENT (warned "name '%s'"). Caller holds
// proc_subdir_lock.
int xlate_proc_name(const char *name, struct proc_dir_entry **ret, const char **residual);

// ---- Options (options.cpp; portable) -----------------------------------------------------------
// Parses "gid=%u,hidepid=%u" into the namespace: 1 on success, 0 on failure (message printed, the
// namespace unchanged).
int proc_parse_options(char *options, struct pid_namespace *pid);
int proc_show_options(struct seq_file *seq, struct dentry *root);
// The options' text: ",gid=%u" unless the root group, then ",hidepid=%u" unless 0.
void proc_show_pid_options(struct seq_file *seq, const struct pid_namespace *pid);

// ---- Entries and inodes ------------------------------------------------------------------------
extern const struct file_operations proc_reg_file_ops;
extern const struct inode_operations proc_link_inode_operations;
extern const struct inode_operations proc_root_inode_operations;
extern const struct file_operations proc_root_operations;
extern const struct inode_operations proc_self_inode_operations;
extern const struct inode_operations proc_thread_self_inode_operations;
extern const struct super_operations proc_sops;
extern struct file_system_type proc_fs_type;
int proc_remount(struct super_block *sb, int *flags, char *data);

struct inode *proc_get_inode(struct super_block *sb, struct proc_dir_entry *de);
void proc_init_inodecache();
void proc_entry_rundown(struct proc_dir_entry *de);
struct dentry *proc_lookup_de(struct proc_dir_entry *de, struct inode *dir, struct dentry *dentry);
struct dentry *proc_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
int proc_readdir_de(struct proc_dir_entry *de, struct file *file, struct dir_context *ctx);
int proc_readdir(struct file *file, struct dir_context *ctx);
int proc_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat);
int proc_notify_change(struct dentry *dentry, struct iattr *attr);

// /proc/self and /proc/thread-self.
extern unsigned int self_inum;
extern unsigned int thread_self_inum;
void proc_self_init();
void proc_thread_self_init();
int proc_setup_self(struct super_block *sb);
int proc_setup_thread_self(struct super_block *sb);

// The per-process half of the root: lookup (ENOENT when no process matches) and the listing from
// FIRST_PROCESS_ENTRY on.
struct dentry *proc_pid_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
int proc_pid_readdir(struct file *file, struct dir_context *ctx);

void proc_tty_init();
// The "net" entries of the root, and the "sys" tree.
int proc_net_init();
int proc_sys_init();

// ---- Per-process directories (base*.cpp) -------------------------------------------------------
// One row of a per-process directory: a name, a mode, and the operations of what it makes.
struct pid_table_entry {
  const char *name;
  unsigned int len;
  umode_t mode;
  const struct inode_operations *iop;
  const struct file_operations *fop;
  union proc_op op;
};

// The root listing: "self" at FIRST_PROCESS_ENTRY, "thread-self" after it, then thread group n at
// n + TGID_OFFSET, up to the end position.
#define TGID_OFFSET (FIRST_PROCESS_ENTRY + 2)
#define PROC_PID_READDIR_END (32768 + TGID_OFFSET)
static_assert(TGID_OFFSET == 258 && PROC_PID_READDIR_END == 33026);
// Room for "%d" of any number: ten digits, a sign, a NUL and one spare.
#define PROC_NUMBUF 13
static_assert(PROC_NUMBUF == 13);

// A process or descriptor number from a /proc name (portable, base_names.cpp): the number, or
// PROC_NAME_NOT_NUMBER for a name with a leading zero (other than "0"), a non-digit, or more than
// fits. The empty name gives 0, which names nothing.
#define PROC_NAME_NOT_NUMBER (~0u)
unsigned int proc_name_to_int(const char *name, unsigned int len);

static inline struct pid *proc_pid(const struct inode *inode) { return PROC_I(inode)->pid; }
// The task behind a per-process inode, referenced, or null once it is gone.
struct task_struct *get_proc_task(const struct inode *inode);

// Builds the inode of `dentry` in dir for one task (and the row or descriptor `ptr` names).
typedef int instantiate_t(struct inode *dir, struct dentry *dentry, struct task_struct *task, const void *ptr);
// Emits `name` in a per-process listing, instantiating its dentry when it is not cached: whether
// the caller's buffer took it. Can sleep.
bool proc_fill_cache(struct file *file, struct dir_context *ctx, const char *name, int len, instantiate_t instantiate,
                     struct task_struct *task, const void *ptr);
struct inode *proc_pid_make_inode(struct super_block *sb, struct task_struct *task, umode_t mode);
// The owner of a per-process inode of `mode`: the task's effective ids when it is dumpable or the
// inode is a process or thread directory, else root.
void task_dump_owner(struct task_struct *task, umode_t mode, kuid_t *ruid, kgid_t *rgid);
// May the caller see `task` at hide level `hide_pid_min` of the mount's namespace?
bool has_pid_permissions(struct pid_namespace *ns, struct task_struct *task, int hide_pid_min);
// Has the caller ptrace read access to the inode's task (none counts as no)?
bool proc_fd_access_allowed(struct inode *inode);
int pid_revalidate(struct dentry *dentry, unsigned int flags);
int pid_delete_dentry(const struct dentry *dentry);
int pid_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat);
int proc_setattr(struct dentry *dentry, struct iattr *attr);
extern const struct dentry_operations pid_dentry_operations;
// The common end of every instantiation: the dentry gets `ops` and the inode, and is revalidated
// once; a task that has gone by now makes it no entry (-ENOENT).
int proc_finish_instantiate(struct dentry *dentry, struct inode *inode, const struct dentry_operations *ops);
// A lookup's answer for an instantiation's result: null (the dentry was filled) or the error.
struct dentry *proc_lookup_result(int error);
// The per-process links: follow (after the ptrace read check, through op.proc_get_link) and read.
const char *proc_pid_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done);
int proc_pid_readlink(struct dentry *dentry, char *buffer, int buflen);
extern const struct inode_operations proc_pid_link_inode_operations;
extern const struct file_operations proc_single_file_operations;

// ---- Status files (array*.cpp, task_mmu.cpp) ---------------------------------------------------
// The state names, and the index of a task's state in them (portable, array_format.cpp).
#define TASK_STATE_NAMES 7
extern const char *const task_state_array[TASK_STATE_NAMES];
unsigned int task_state_index(long state, int exit_state);
// "<header>" then the 128 signals of `set` as 32 hex digits (signals 128..125 first), newline.
void render_sigset_t(struct seq_file *m, const char *header, const kernel_sigset_t *set);

int proc_tid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_tgid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_pid_status(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_pid_statm(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);

struct mm_struct;
void task_mem(struct seq_file *m, struct mm_struct *mm);
unsigned long task_vsize(struct mm_struct *mm);
// Page counts: the result is the size; shared, text, data and resident are set.
unsigned long task_statm(struct mm_struct *mm, unsigned long *shared, unsigned long *text, unsigned long *data,
                         unsigned long *resident);

// ---- Descriptor directories (fd.cpp) ------------------------------------------------------------
// The size an fd link reports.
#define PROC_FD_LINK_SIZE 64
extern const struct inode_operations proc_fd_inode_operations;
extern const struct file_operations proc_fd_operations;
extern const struct inode_operations proc_fdinfo_inode_operations;
extern const struct file_operations proc_fdinfo_operations;

// ---- Per-process files (base_files.cpp) ---------------------------------------------------------
// The memory map of the inode's task for a file that shows it, after the ptrace check in `mode`
// (PTRACE_MODE_READ or _ATTACH, with file-system credentials): the record referenced but not its
// mappings (mmdrop it), null for a task without one, or an error pointer (-ESRCH, -EACCES).
struct mm_struct *proc_mem_open(struct inode *inode, unsigned int mode);
// A user reference on an opened map while it still has users (pair with mmput): false once the
// process is gone.
bool proc_mm_get_user(struct mm_struct *mm);
// Reads or writes the memory of the map a mem file opened at *ppos: the bytes moved, -EIO when
// none could be, -EFAULT, -ENOMEM.
ssize_t mem_rw(struct file *file, char *buf, size_t count, loff_t *ppos, int write);
// Seeks of files whose position is an address: from the start or the current position, no
// bound; any other whence is -EINVAL.
loff_t mem_lseek(struct file *file, loff_t offset, int whence);

// ---- Rows built by other files ------------------------------------------------------------------
int proc_pid_auxv(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_pid_personality(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_pid_limits(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_pid_syscall(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_pid_wchan(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_oom_score(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_cwd_link(struct dentry *dentry, struct path *path);
int proc_root_link(struct dentry *dentry, struct path *path);
int proc_exe_link(struct dentry *dentry, struct path *path);
int proc_tid_comm_permission(struct inode *inode, int mask);
extern const struct file_operations proc_environ_operations;
extern const struct file_operations proc_pid_set_comm_operations;
extern const struct file_operations proc_pid_cmdline_ops;
extern const struct file_operations proc_mem_operations;
extern const struct file_operations proc_oom_adj_operations;
extern const struct file_operations proc_oom_score_adj_operations;
extern const struct file_operations proc_coredump_filter_operations;
extern const struct file_operations proc_pid_set_timerslack_ns_operations;
extern const struct inode_operations proc_map_files_inode_operations;
extern const struct file_operations proc_map_files_operations;
extern const struct file_operations proc_pid_maps_operations;
extern const struct file_operations proc_tid_maps_operations;
extern const struct file_operations proc_pid_smaps_operations;
extern const struct file_operations proc_tid_smaps_operations;
extern const struct file_operations proc_clear_refs_operations;
extern const struct file_operations proc_pagemap_operations;
extern const struct inode_operations proc_ns_dir_inode_operations;
extern const struct file_operations proc_ns_dir_operations;
extern const struct inode_operations proc_net_inode_operations;
extern const struct file_operations proc_net_operations;
// The mount tables.
extern const struct file_operations proc_mounts_operations;
extern const struct file_operations proc_mountinfo_operations;
extern const struct file_operations proc_mountstats_operations;
