// Task credentials. A `cred` is never changed once others can see it: a task copies its own
// (prepare_creds), changes the copy and installs it (commit_creds). Readers on other CPUs see
// the old or the new record; old records go after an RCU grace period.
#include <vorex/bug.h>
#include <vorex/capability.h>
#include <vorex/binfmts.h>
#include <vorex/cred.h>
#include <vorex/fs.h>
#include <vorex/errno.h>
#include <vorex/init.h>
#include <vorex/key.h>
#include <vorex/kernel.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/slab.h>
#include <vorex/string.h>

// Slab cache from which every cred in this file is allocated and to which put_cred_rcu returns it;
// cred_init must fill it before prepare_creds, prepare_kernel_cred or cred_alloc_blank runs.
struct kmem_cache *cred_jar;

struct group_info init_groups = {.usage = ATOMIC_INIT(2), .ngroups = 0, .nblocks = 0, .small_block = {},
                                 .blocks = {nullptr}};

// Capabilities 0 to 37.
#define CAP_FULL_SET {{0xffffffffu, 0x3fu}}

// Root record with all ids zero, full permitted, effective and bounding sets and no keyrings;
// prepare_kernel_cred copies it when given no daemon.
struct cred init_cred = {
    .usage = ATOMIC_INIT(4),
    .uid = {0}, .gid = {0}, .suid = {0}, .sgid = {0}, .euid = {0}, .egid = {0}, .fsuid = {0}, .fsgid = {0},
    .securebits = 0,
    .cap_inheritable = {{0, 0}},
    .cap_permitted = CAP_FULL_SET,
    .cap_effective = CAP_FULL_SET,
    .cap_bset = CAP_FULL_SET,
    .cap_ambient = {{0, 0}},
    .jit_keyring = 0,
    .session_keyring = nullptr, .process_keyring = nullptr, .thread_keyring = nullptr,
    .request_key_auth = nullptr,
    .user = &root_user,
    .user_ns = &init_user_ns,
    .group_info = &init_groups,
    .rcu = {},
};

const struct cred *current_cred() { return current->cred; }
const struct cred *current_real_cred() { return current->real_cred; }

// Runs once a grace period has passed, so no RCU reader can still hold the record; it drops the
// references that get_cred_refs took and panics if the usage count was raised again meanwhile.
static void put_cred_rcu(struct rcu_head *rcu) {
  struct cred *cred = container_of(rcu, struct cred, rcu);
  if (atomic_read(&cred->usage) != 0)
    panic("CRED: put_cred_rcu() sees %p with usage %d\n", (void *)cred, atomic_read(&cred->usage));
  key_put(cred->session_keyring);
  key_put(cred->process_keyring);
  key_put(cred->thread_keyring);
  key_put(cred->request_key_auth);
  if (cred->group_info) put_group_info(cred->group_info);
  free_uid(cred->user);
  kmem_cache_free(cred_jar, cred);
}

// Reached only at usage zero; it refuses a record still installed on current and defers the free
// so lock-free readers of the old pointer stay valid.
void __put_cred(struct cred *cred) {
  BUG_ON(atomic_read(&cred->usage) != 0);
  BUG_ON(cred == current->cred || cred == current->real_cred);
  call_rcu_sched(&cred->rcu, put_cred_rcu);
}

// Each pointer is cleared before its reference is dropped, and both are put because each pointer
// holds its own reference even when they name the same record.
void exit_creds(struct task_struct *tsk) {
  const struct cred *cred = tsk->real_cred;
  tsk->real_cred = nullptr;
  put_cred(cred);
  cred = tsk->cred;
  tsk->cred = nullptr;
  put_cred(cred);
}

const struct cred *get_task_cred(struct task_struct *task) {
  const struct cred *cred;
  rcu_read_lock();
  do {
    cred = rcu_dereference(task->real_cred);
    BUG_ON(!cred);
  } while (!atomic_inc_not_zero(&const_cast<struct cred *>(cred)->usage));
  rcu_read_unlock();
  return cred;
}

struct cred *cred_alloc_blank() {
  struct cred *new_cred = (struct cred *)kmem_cache_zalloc(cred_jar, GFP_KERNEL);
  if (!new_cred) return nullptr;
  atomic_set(&new_cred->usage, 1);
  return new_cred;
}

static void get_cred_refs(struct cred *new_cred) {
  get_group_info(new_cred->group_info);
  get_uid(new_cred->user);
  key_get(new_cred->session_keyring);
  key_get(new_cred->process_keyring);
  key_get(new_cred->thread_keyring);
  key_get(new_cred->request_key_auth);
}

// Copies the subjective cred, which can be an override rather than real_cred. The memcpy also
// copies the source's usage count, so it is reset to 1, and get_cred_refs takes one reference per
// copied pointer to balance the puts in put_cred_rcu.
struct cred *prepare_creds() {
  struct cred *new_cred = (struct cred *)kmem_cache_alloc(cred_jar, GFP_KERNEL);
  if (!new_cred) return nullptr;
  memcpy(new_cred, current->cred, sizeof(*new_cred));
  atomic_set(&new_cred->usage, 1);
  get_cred_refs(new_cred);
  return new_cred;
}

struct cred *prepare_exec_creds() {
  struct cred *new_cred = prepare_creds();
  if (!new_cred) return nullptr;
  // A new program starts without the thread and process keyrings.
  key_put(new_cred->thread_keyring);
  new_cred->thread_keyring = nullptr;
  key_put(new_cred->process_keyring);
  new_cred->process_keyring = nullptr;
  return new_cred;
}

struct cred *prepare_kernel_cred(struct task_struct *daemon) {
  struct cred *new_cred = (struct cred *)kmem_cache_alloc(cred_jar, GFP_KERNEL);
  if (!new_cred) return nullptr;
  // The extra reference on the source keeps it alive while it is copied and is dropped at the end.
  const struct cred *old = daemon ? get_task_cred(daemon) : get_cred(&init_cred);
  memcpy(new_cred, old, sizeof(*new_cred));
  atomic_set(&new_cred->usage, 1);
  // Only user and group_info need new references, because all four keyring pointers are cleared
  // below.
  get_uid(new_cred->user);
  get_group_info(new_cred->group_info);
  new_cred->session_keyring = nullptr;
  new_cred->process_keyring = nullptr;
  new_cred->thread_keyring = nullptr;
  new_cred->request_key_auth = nullptr;
  new_cred->jit_keyring = 1;  // KEY_REQKEY_DEFL_THREAD_KEYRING
  put_cred(old);
  return new_cred;
}

int copy_creds(struct task_struct *p, unsigned long clone_flags) {
  // A thread made without a thread keyring shares the record: two references are taken, one for
  // each pointer, and the user's process count still rises.
  if ((clone_flags & CL_THREAD) && !p->cred->thread_keyring) {
    p->real_cred = get_cred(p->cred);
    get_cred(p->cred);
    atomic_inc(&p->cred->user->processes);
    return 0;
  }
  struct cred *new_cred = prepare_creds();
  if (!new_cred) return -ENOMEM;
  if (clone_flags & CL_NEW_USER_NS) {
    // No user namespaces in this system.
    abort_creds(new_cred);
    return -EINVAL;
  }
  // A thread keyring is never inherited; only a new thread gets a fresh one of its own.
  if (new_cred->thread_keyring) {
    key_put(new_cred->thread_keyring);
    new_cred->thread_keyring = nullptr;
    if (clone_flags & CL_THREAD) install_thread_keyring_to_cred(new_cred);
  }
  if (!(clone_flags & CL_THREAD)) {
    key_put(new_cred->process_keyring);
    new_cred->process_keyring = nullptr;
  }
  atomic_inc(&new_cred->user->processes);
  p->cred = p->real_cred = get_cred(new_cred);
  return 0;
}

static bool cap_issubset(kernel_cap_t a, kernel_cap_t set) {
  // True when no bit of a lies outside set, across both 32-bit words; for example a {0x5,0}
  // against set {0x4,0} leaves 0x1, so false.
  return !(a.cap[0] & ~set.cap[0]) && !(a.cap[1] & ~set.cap[1]);
}

int commit_creds(struct cred *new_cred) {
  struct task_struct *task = current;
  const struct cred *old = task->real_cred;
  // The caller must be current and must not have an override in force.
  BUG_ON(task->cred != old);
  BUG_ON(atomic_read(&new_cred->usage) < 1);

  get_cred(new_cred);  // we will require a ref for the subj creds too

  // Fires on any change of effective or fs ids, or when permitted gains a capability the old
  // record lacked.
  if (!uid_eq(old->euid, new_cred->euid) || !gid_eq(old->egid, new_cred->egid) ||
      !uid_eq(old->fsuid, new_cred->fsuid) || !gid_eq(old->fsgid, new_cred->fsgid) ||
      !cap_issubset(new_cred->cap_permitted, old->cap_permitted)) {
    // New ids: the image may hold what the old ones could read; dumps follow suid_dumpable.
    if (task->mm) set_dumpable(task->mm, suid_dumpable);
    task->pdeath_signal = 0;
    // Orders the stores above before the new pointers are published, so a reader that sees the new
    // cred also sees them.
    smp_wmb();
  }
  if (!uid_eq(new_cred->fsuid, old->fsuid)) key_fsuid_changed(task);
  if (!gid_eq(new_cred->fsgid, old->fsgid)) key_fsgid_changed(task);

  // The new user is counted before publication and the old one uncounted after, so the task is
  // never missing from both counts.
  if (new_cred->user != old->user) atomic_inc(&new_cred->user->processes);
  rcu_assign_pointer(task->real_cred, new_cred);
  rcu_assign_pointer(task->cred, new_cred);
  if (new_cred->user != old->user) atomic_dec(&old->user->processes);

  // Two puts, one for each pointer that named the old record.
  put_cred(old);
  put_cred(old);
  return 0;
}

void abort_creds(struct cred *new_cred) {
  BUG_ON(atomic_read(&new_cred->usage) < 1);
  put_cred(new_cred);
}

// Only the subjective pointer changes. The old record's reference passes to the caller, and
// revert_creds must restore it in last-in-first-out order.
const struct cred *override_creds(const struct cred *new_cred) {
  const struct cred *old = current->cred;
  get_cred(new_cred);
  rcu_assign_pointer(current->cred, new_cred);
  return old;
}

void revert_creds(const struct cred *old) {
  const struct cred *override = current->cred;
  rcu_assign_pointer(current->cred, old);
  put_cred(override);
}


// New files made under `new_cred` get the inode's owner and group; an unmapped id refuses.
int set_create_files_as(struct cred *new_cred, struct inode *inode) {
  // Nothing in new_cred is changed when this returns -EINVAL.
  if (inode->i_uid.val == (u32)-1 || inode->i_gid.val == (u32)-1) return -EINVAL;
  new_cred->fsuid = inode->i_uid;
  new_cred->fsgid = inode->i_gid;
  // The capability policy has no say in the file-creation ids.
  return 0;
}

// Accepts any override and does nothing; the context form below always fails.
int set_security_override(struct cred *, unsigned int) { return 0; }
int set_security_override_from_ctx(struct cred *, const char *) { return -EOPNOTSUPP; }

void __init cred_init() {
  cred_jar = kmem_cache_create("cred_jar", sizeof(struct cred), 0,
                               SLAB_CACHELINE_ALIGN | SLAB_PANIC_ON_FAILURE | SLAB_CHARGE_MEMCG, nullptr);
}
