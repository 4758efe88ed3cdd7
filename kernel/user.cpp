// Per-user records: one `user_struct` per uid with live credentials, hashed by uid, counting the
// user's processes and other per-user resources.
#include <vorex/bug.h>
#include <vorex/cred.h>
#include <vorex/init.h>
#include <vorex/irqflags.h>
#include <vorex/key.h>
#include <vorex/slab.h>
#include <vorex/spinlock.h>

#define UIDHASH_BITS 7
#define UIDHASH_SZ (1 << UIDHASH_BITS)
#define UIDHASH_MASK (UIDHASH_SZ - 1)

static struct kmem_cache *uid_cachep;
struct hlist_head uidhash_table[UIDHASH_SZ];

// Guards the hash; always taken with interrupts disabled, since free_uid may run from an RCU
// callback.
static DEFINE_SPINLOCK(uidhash_lock);

struct user_struct root_user = {
    .__count = ATOMIC_INIT(1),
    .processes = ATOMIC_INIT(1),
    .sigpending = ATOMIC_INIT(0),
    .locked_vm = ATOMIC_LONG_INIT(0),
    .unix_inflight = 0,
    .pipe_bufs = ATOMIC_LONG_INIT(0),
    .uid_keyring = nullptr,
    .session_keyring = nullptr,
    .uidhash_node = {},
    .uid = {0},
};

static struct hlist_head *uidhashentry(kuid_t uid) {
  u32 u = uid.val;
  return &uidhash_table[((u >> UIDHASH_BITS) + u) & UIDHASH_MASK];
}

static struct user_struct *uid_hash_find(kuid_t uid, struct hlist_head *hashent) VX_REQUIRES(uidhash_lock) {
  struct user_struct *user;
  hlist_for_each_entry(user, hashent, uidhash_node) {
    if (uid_eq(user->uid, uid)) {
      atomic_inc(&user->__count);
      return user;
    }
  }
  return nullptr;
}

struct user_struct *find_user(kuid_t uid) {
  unsigned long flags;
  spin_lock_irqsave(&uidhash_lock, flags);
  struct user_struct *ret = uid_hash_find(uid, uidhashentry(uid));
  spin_unlock_irqrestore(&uidhash_lock, flags);
  return ret;
}

// The lock is taken by atomic_dec_and_lock only when the count reaches zero.
void free_uid(struct user_struct *up) {
  if (!up) return;
  unsigned long flags;
  local_irq_save(flags);
  // The count reaches zero with the lock held, so no lookup can find a record being freed.
  if (atomic_dec_and_lock(&up->__count, &uidhash_lock)) {
    hlist_del_init(&up->uidhash_node);
    spin_unlock(&uidhash_lock);
    local_irq_restore(flags);
    key_put(up->uid_keyring);
    key_put(up->session_keyring);
    kmem_cache_free(uid_cachep, up);
    return;
  }
  local_irq_restore(flags);
}

struct user_struct *alloc_uid(kuid_t uid) {
  struct hlist_head *hashent = uidhashentry(uid);
  spin_lock_irq(&uidhash_lock);
  struct user_struct *up = uid_hash_find(uid, hashent);
  spin_unlock_irq(&uidhash_lock);
  if (up) return up;

  struct user_struct *new_user = (struct user_struct *)kmem_cache_zalloc(uid_cachep, GFP_KERNEL);
  if (!new_user) return nullptr;
  new_user->uid = uid;
  atomic_set(&new_user->__count, 1);

  // Someone may have added the same user while we slept.
  spin_lock_irq(&uidhash_lock);
  up = uid_hash_find(uid, hashent);
  if (up) {
    spin_unlock_irq(&uidhash_lock);
    key_put(new_user->uid_keyring);
    key_put(new_user->session_keyring);
    kmem_cache_free(uid_cachep, new_user);
    return up;
  }
  hlist_add_head(&new_user->uidhash_node, hashent);
  spin_unlock_irq(&uidhash_lock);
  return new_user;
}

int __init uid_cache_init() {
  uid_cachep = kmem_cache_create("uid_cache", sizeof(struct user_struct), 0,
                                 SLAB_CACHELINE_ALIGN | SLAB_PANIC_ON_FAILURE, nullptr);
  for (int n = 0; n < UIDHASH_SZ; ++n) INIT_HLIST_HEAD(uidhash_table + n);
  spin_lock_irq(&uidhash_lock);
  hlist_add_head(&root_user.uidhash_node, uidhashentry(root_user.uid));
  spin_unlock_irq(&uidhash_lock);
  return 0;
}
subsys_initcall(uid_cache_init);
