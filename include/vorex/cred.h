// Task credentials: copy-on-write `cred` records, the per-user accounting record and the
// supplementary group lists.
#pragma once

#include <vorex/atomic.h>
#include <vorex/list.h>
#include <vorex/rcupdate.h>
#include <vorex/uidgid.h>

struct task_struct;
struct key;
struct user_namespace;
struct inode;

typedef struct {
  u32 cap[2];  // bit n is capability n; low word first
} kernel_cap_t;

#define NGROUPS_SMALL 32
#define NGROUPS_PER_BLOCK 1024  // one page of 32-bit ids
#define NGROUPS_MAX 65536

struct group_info {
  atomic_t usage;
  int ngroups;
  int nblocks;
  kgid_t small_block[NGROUPS_SMALL];
  kgid_t *blocks[1];  // nblocks entries
};

#define GROUP_AT(gi, i) ((gi)->blocks[(i) / NGROUPS_PER_BLOCK][(i) % NGROUPS_PER_BLOCK])

struct user_struct {
  atomic_t __count;
  atomic_t processes;
  atomic_t sigpending;
  atomic_long_t locked_vm;
  unsigned long locked_shm;  // pages of locked System V segments charged here (shmlock_user_lock)
  unsigned long unix_inflight;
  atomic_long_t pipe_bufs;
  atomic_long_t epoll_watches;  // event-poll watches held over all instances
  struct key *uid_keyring;
  struct key *session_keyring;
  struct hlist_node uidhash_node;
  kuid_t uid;
};

struct cred {
  atomic_t usage;
  kuid_t uid;   // real
  kgid_t gid;
  kuid_t suid;  // saved
  kgid_t sgid;
  kuid_t euid;  // effective
  kgid_t egid;
  kuid_t fsuid;
  kgid_t fsgid;
  unsigned int securebits;
  kernel_cap_t cap_inheritable;
  kernel_cap_t cap_permitted;
  kernel_cap_t cap_effective;
  kernel_cap_t cap_bset;
  kernel_cap_t cap_ambient;
  unsigned char jit_keyring;
  struct key *session_keyring;
  struct key *process_keyring;
  struct key *thread_keyring;
  struct key *request_key_auth;
  struct user_struct *user;
  struct user_namespace *user_ns;
  struct group_info *group_info;
  struct rcu_head rcu;
};

extern struct cred init_cred;
extern struct user_struct root_user;
extern struct group_info init_groups;
extern struct kmem_cache *cred_jar;

void cred_init();

// The current task's subjective and objective credentials.
const struct cred *current_cred();
const struct cred *current_real_cred();

struct cred *prepare_creds();
struct cred *prepare_exec_creds();
struct cred *prepare_kernel_cred(struct task_struct *daemon);
struct cred *cred_alloc_blank();
int commit_creds(struct cred *new_cred);
void abort_creds(struct cred *new_cred);
const struct cred *override_creds(const struct cred *new_cred);
void revert_creds(const struct cred *old);
void __put_cred(struct cred *cred);
void exit_creds(struct task_struct *tsk);
const struct cred *get_task_cred(struct task_struct *task);
int copy_creds(struct task_struct *p, unsigned long clone_flags);
struct inode;
// Files created under new_cred get the inode's uid and gid (-EINVAL when either is unmapped).
int set_create_files_as(struct cred *new_cred, struct inode *inode);
int set_security_override(struct cred *new_cred, unsigned int secid);
int set_security_override_from_ctx(struct cred *new_cred, const char *secctx);

static inline struct cred *get_new_cred(struct cred *cred) {
  atomic_inc(&cred->usage);
  return cred;
}
static inline const struct cred *get_cred(const struct cred *cred) {
  return get_new_cred(const_cast<struct cred *>(cred));
}
static inline void put_cred(const struct cred *_cred) {
  struct cred *cred = const_cast<struct cred *>(_cred);
  if (atomic_dec_and_test(&cred->usage)) __put_cred(cred);
}

// Per-user records.
// The "uid_cache" cache and the uid hash holding root_user (an initcall).
int uid_cache_init();
struct user_struct *alloc_uid(kuid_t uid);
struct user_struct *find_user(kuid_t uid);
void free_uid(struct user_struct *up);
static inline struct user_struct *get_uid(struct user_struct *u) {
  atomic_inc(&u->__count);
  return u;
}

// Supplementary groups.
struct group_info *groups_alloc(int gidsetsize);
void groups_free(struct group_info *group_info);
static inline struct group_info *get_group_info(struct group_info *gi) {
  atomic_inc(&gi->usage);
  return gi;
}
static inline void put_group_info(struct group_info *gi) {
  if (atomic_dec_and_test(&gi->usage)) groups_free(gi);
}
void groups_sort(struct group_info *group_info);
void set_groups(struct cred *new_cred, struct group_info *group_info);
int set_current_groups(struct group_info *group_info);
int groups_search(const struct group_info *group_info, kgid_t grp);
int in_group_p(kgid_t grp);
int in_egroup_p(kgid_t grp);
bool may_setgroups();
extern "C" long sys_getgroups(int gidsetsize, u32 *grouplist);
extern "C" long sys_setgroups(int gidsetsize, u32 *grouplist);

// Ids without a mapping read back as these (kernel.overflowuid and kernel.overflowgid, 65534).
extern int overflowuid;
extern int overflowgid;
