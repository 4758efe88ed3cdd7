// Resizable hash tables.
//
// Lock order: a table's bucket lock before a newer table's bucket lock. Only the rehash and the
// slow insertion path hold two. ht->mutex serialises the resize worker and destruction;
// ht->walker_lock guards the walker lists of every table.
#include <vorex/bug.h>
#include <vorex/cpumask.h>
#include <vorex/errno.h>
#include <vorex/jhash.h>
#include <vorex/kernel.h>
#include <vorex/random.h>
#include <vorex/rhashtable.h>
#include <vorex/slab.h>
#include <vorex/string.h>

namespace {

// Bucket locks are taken with bottom halves disabled: insertions may come from softirq context.
class [[nodiscard]] VX_SCOPED_CAPABILITY spin_guard_bh {
 public:
  // The constructor takes the lock with bottom halves off, and the destructor releases it at scope
  // end, so every return inside a guarded block unlocks.
  explicit spin_guard_bh(spinlock_t *l) VX_ACQUIRE(*l) : lock_(l) { spin_lock_bh(l); }
  ~spin_guard_bh() VX_RELEASE() { spin_unlock_bh(lock_); }
  spin_guard_bh(const spin_guard_bh &) = delete;
  spin_guard_bh &operator=(const spin_guard_bh &) = delete;

 private:
  spinlock_t *lock_;
};

// Smallest power of two that is at least n: 5 gives 1 << (32 - 29) = 8, and 0 or 1 give 1. Callers
// keep n at most 2^31.
u32 roundup_pow_of_two32(u32 n) { return n <= 1 ? 1 : 1u << (32 - __builtin_clz(n - 1)); }
// Largest power of two that is at most n: 12 gives 8, and 0 gives 0.
u32 rounddown_pow_of_two32(u32 n) { return n ? 1u << (31 - __builtin_clz(n)) : 0; }

// Ends a bucket's chain with an odd value, (nulls_base + bucket) shifted left by one with the low
// bit set. With nulls_base 0, bucket 3 ends in 7, so each bucket has its own end marker.
struct rhash_head *rht_nulls_marker(const struct rhashtable *ht, u32 bucket) {
  return reinterpret_cast<struct rhash_head *>((uintptr_t)((ht->params.nulls_base + bucket) << 1) | 1);
}

// Drops the reserved low hash bits and masks with size - 1, which needs size to be a power of two.
// With 64 buckets, the next six bits pick the bucket.
u32 rht_bucket_index(const struct bucket_table *tbl, u32 hash) {
  return (hash >> RHT_HASH_RESERVED_SPACE) & (tbl->size - 1);
}

u32 rht_key_hashfn(const struct rhashtable *ht, const struct bucket_table *tbl, const void *key) {
  return rht_bucket_index(tbl, ht->params.hashfn(key, ht->hash_key_len, tbl->seed));
}

// Hashes a stored object with obj_hashfn over the whole object when it is set, otherwise with the
// key at key_offset. Both use the table's own seed, so one object can sit in different buckets in
// different tables.
u32 rht_head_hashfn(const struct rhashtable *ht, const struct bucket_table *tbl, const struct rhash_head *he) {
  const char *obj = static_cast<const char *>(rht_obj(ht, he));
  if (ht->params.obj_hashfn)
    return rht_bucket_index(tbl, ht->params.obj_hashfn(obj, (u32)ht->params.key_len, tbl->seed));
  return rht_key_hashfn(ht, tbl, obj + ht->params.key_offset);
}

// Buckets share locks: locks_mask is below size - 1, so buckets whose indices agree in the low
// bits use the same lock.
spinlock_t *rht_bucket_lock(const struct bucket_table *tbl, u32 hash) {
  return &tbl->locks[hash & tbl->locks_mask];
}

// Growth is wanted above three quarters of the buckets (48 for 64 buckets), unless max_size is
// reached; max_size 0 sets no limit.
bool rht_grow_above_75(const struct rhashtable *ht, const struct bucket_table *tbl) {
  u32 e = rht_element_count(ht);
  return e > (tbl->size / 4 * 3) && (!ht->params.max_size || tbl->size < ht->params.max_size);
}
bool rht_grow_above_100(const struct rhashtable *ht, const struct bucket_table *tbl) {
  u32 e = rht_element_count(ht);
  return e > tbl->size && (!ht->params.max_size || tbl->size < ht->params.max_size);
}
// 64 buckets give 64 * 3 / 10 = 19, so shrinking is wanted below 19 elements. The 64-bit product
// cannot overflow.
bool rht_shrink_below_30(const struct rhashtable *ht, const struct bucket_table *tbl) {
  u32 e = rht_element_count(ht);
  return e < (u32)((u64)tbl->size * 3 / 10) && tbl->size > ht->params.min_size;
}
bool rht_grow_above_max(const struct rhashtable *ht) {
  return ht->params.max_entries && rht_element_count(ht) >= ht->params.max_entries;
}

// 0 when obj holds key.
int rht_compare(struct rhashtable *ht, const void *key, const struct rhash_head *he) {
  const char *obj = static_cast<const char *>(rht_obj(ht, he));
  if (ht->params.obj_cmpfn) {
    struct rhashtable_compare_arg arg = {ht, key};
    return ht->params.obj_cmpfn(&arg, obj);
  }
  return memcmp(obj + ht->params.key_offset, key, ht->params.key_len);
}

// Follows next_table to the newest table, which is where new entries go while a rehash is pending.
struct bucket_table *rht_last_table(struct bucket_table *tbl) {
  for (struct bucket_table *next; (next = READ_ONCE(tbl->next_table));) tbl = next;
  return tbl;
}

// obj->next is set before the publishing store, so a reader that sees obj also sees the rest of
// the chain.
void rht_link_head(struct bucket_table *tbl, u32 hash, struct rhash_head *obj) {
  obj->next = tbl->buckets[hash];
  rcu_assign_pointer(tbl->buckets[hash], obj);
}

// Lock count: CPUs (capped at RHT_MAX_LOCK_CPUS) times locks_mul, rounded up to a power of two and
// capped at half the buckets. 8 CPUs with locks_mul 32 want 256, a 64-bucket table gets 32, and a
// one-bucket table still gets 1.
int alloc_bucket_locks(struct bucket_table *tbl, size_t locks_mul, gfp_t gfp) {
  u32 nr_pcpus = min(nr_cpu_ids ? nr_cpu_ids : 1u, RHT_MAX_LOCK_CPUS);
  u64 want = (u64)nr_pcpus * locks_mul;
  if (want > (1u << 31)) return -ENOMEM;
  u32 size = roundup_pow_of_two32((u32)want);
  size = min(size, tbl->size >> 1);
  if (!size) size = 1;
  if (gfp != GFP_KERNEL) gfp |= __GFP_NOWARN | __GFP_NORETRY;
  tbl->locks = static_cast<spinlock_t *>(kmalloc_array(size, sizeof(spinlock_t), gfp));
  if (!tbl->locks) return -ENOMEM;
  for (u32 i = 0; i < size; i++) spin_lock_init(&tbl->locks[i]);
  tbl->locks_mask = size - 1;
  return 0;
}

void bucket_table_free(struct bucket_table *tbl) {
  if (!tbl) return;
  kfree(tbl->locks);
  kvfree(tbl);
}

void bucket_table_free_rcu(struct rcu_head *head) {
  bucket_table_free(container_of(head, struct bucket_table, rcu));
}

// Small tables, and any non-sleeping request, try kzalloc; only GFP_KERNEL may fall back to
// vzalloc. Each table gets a fresh random seed, so rehashing into a table of the same size still
// moves entries to different buckets.
struct bucket_table *bucket_table_alloc(struct rhashtable *ht, u32 nbuckets, gfp_t gfp) {
  size_t size = sizeof(struct bucket_table) + (size_t)nbuckets * sizeof(struct rhash_head *);
  struct bucket_table *tbl = nullptr;
  if (size <= RHT_MAX_KMALLOC_TABLE || gfp != GFP_KERNEL)
    tbl = static_cast<struct bucket_table *>(kzalloc(size, gfp | __GFP_NOWARN | __GFP_NORETRY));
  if (!tbl && gfp == GFP_KERNEL) tbl = static_cast<struct bucket_table *>(vzalloc(size));
  if (!tbl) return nullptr;
  tbl->size = nbuckets;
  if (alloc_bucket_locks(tbl, ht->params.locks_mul, gfp) < 0) {
    bucket_table_free(tbl);
    return nullptr;
  }
  INIT_LIST_HEAD(&tbl->walkers);
  get_random_bytes(&tbl->seed, sizeof(tbl->seed));
  for (u32 i = 0; i < nbuckets; i++) tbl->buckets[i] = rht_nulls_marker(ht, i);
  return tbl;
}

// Publishes new_tbl as the table behind old_tbl; -EEXIST when somebody else attached one first.
int rhashtable_rehash_attach(struct bucket_table *old_tbl, struct bucket_table *new_tbl) {
  // locks[0] of the old table serialises concurrent attaches, so the old table gets at most one
  // next table.
  spin_guard_bh g(&old_tbl->locks[0]);
  if (old_tbl->next_table) return -EEXIST;
  rcu_assign_pointer(old_tbl->next_table, new_tbl);
  return 0;
}

// Moves the last entry of an old chain to the head of its new chain; -ENOENT when the old chain
// is empty. The entry is linked into the new chain before it leaves the old one, so a reader
// starting in either table finds it.
int rhashtable_rehash_one(struct rhashtable *ht, struct bucket_table *old_tbl, u32 old_hash) {
  struct bucket_table *new_tbl = rht_last_table(old_tbl);
  struct rhash_head **pprev = &old_tbl->buckets[old_hash];
  struct rhash_head *entry = *pprev;
  if (rht_is_a_nulls(entry)) return -ENOENT;
  struct rhash_head *next;
  while (!rht_is_a_nulls(next = entry->next)) {
    pprev = &entry->next;
    entry = next;
  }

  // The new table's bucket lock nests inside the old chain's lock, as the lock order requires.
  // Bottom halves are already off.
  u32 new_hash = rht_head_hashfn(ht, new_tbl, entry);
  {
    spin_guard g(rht_bucket_lock(new_tbl, new_hash));
    rht_link_head(new_tbl, new_hash, entry);
  }
  rcu_assign_pointer(*pprev, next);
  return 0;
}

// Empties one old chain under its lock, then counts it in rehashed. Inserters compare that count
// with their bucket index to tell whether their bucket has already moved.
void rhashtable_rehash_chain(struct rhashtable *ht, struct bucket_table *old_tbl, u32 old_hash) {
  spin_guard_bh g(rht_bucket_lock(old_tbl, old_hash));
  while (!rhashtable_rehash_one(ht, old_tbl, old_hash)) {
  }
  old_tbl->rehashed++;
}

// Moves every entry of the current table into its next table and retires it; -EAGAIN when the
// new current table has a next table of its own (the worker must run again).
int rhashtable_rehash_table(struct rhashtable *ht) {
  struct bucket_table *old_tbl = ht->table;
  struct bucket_table *new_tbl = old_tbl->next_table;
  if (!new_tbl) return 0;

  for (u32 old_hash = 0; old_hash < old_tbl->size; old_hash++) rhashtable_rehash_chain(ht, old_tbl, old_hash);

  // The new table becomes current only after every old chain has been emptied.
  rcu_assign_pointer(ht->table, new_tbl);

  {
    spin_guard g(&ht->walker_lock);
    // Walkers parked on the old table lose it, so their next start reports -EAGAIN and the walk
    // goes on in the current table.
    for (struct list_head *l = old_tbl->walkers.next; l != &old_tbl->walkers; l = l->next)
      container_of(l, struct rhashtable_walker, link)->table = nullptr;
  }

  // The old table is freed only after a grace period, so readers still inside it can finish.
  call_rcu_sched(&old_tbl->rcu, bucket_table_free_rcu);
  return READ_ONCE(new_tbl->next_table) ? -EAGAIN : 0;
}

int rhashtable_expand(struct rhashtable *ht) {
  struct bucket_table *old_tbl = rht_last_table(ht->table);
  // Doubles the newest table, so an expand stacks on a pending rehash. -EEXIST from the attach
  // means another table was attached first, and this one is dropped.
  struct bucket_table *new_tbl = bucket_table_alloc(ht, old_tbl->size * 2, GFP_KERNEL);
  if (!new_tbl) return -ENOMEM;
  int err = rhashtable_rehash_attach(old_tbl, new_tbl);
  if (err) bucket_table_free(new_tbl);
  return err;
}

int rhashtable_shrink(struct rhashtable *ht) {
  struct bucket_table *old_tbl = ht->table;
  u32 nelems = rht_element_count(ht);
  // Aims at 1.5 times the element count, rounded up: 40 elements give 60, then 64 buckets. The
  // result is never below min_size, and 0 elements give min_size.
  u32 size = nelems ? roundup_pow_of_two32((u32)((u64)nelems * 3 / 2)) : 0;
  if (size < ht->params.min_size) size = ht->params.min_size;
  if (old_tbl->size <= size) return 0;
  if (old_tbl->next_table) return -EEXIST;
  struct bucket_table *new_tbl = bucket_table_alloc(ht, size, GFP_KERNEL);
  if (!new_tbl) return -ENOMEM;
  int err = rhashtable_rehash_attach(old_tbl, new_tbl);
  if (err) bucket_table_free(new_tbl);
  return err;
}

// Runs from the work queue with ht->mutex held. It chooses a resize from the newest table's load,
// then moves entries forward by one table. If a further table is attached, it reschedules itself.
void rht_deferred_worker(struct work_struct *work) {
  struct rhashtable *ht = container_of(work, struct rhashtable, resize_work);
  int err;
  mutex_lock(&ht->mutex);
  struct bucket_table *tbl = rht_last_table(ht->table);
  // Failures of expand and shrink leave the current table in place; nothing to report.
  if (rht_grow_above_75(ht, tbl))
    (void)rhashtable_expand(ht);
  else if (ht->params.auto_shrink && rht_shrink_below_30(ht, tbl))
    (void)rhashtable_shrink(ht);
  err = rhashtable_rehash_table(ht);
  mutex_unlock(&ht->mutex);
  if (err) schedule_work(&ht->resize_work);
}

// Looks key up in every table from tbl on.
void *rht_lookup_from(struct rhashtable *ht, struct bucket_table *tbl, const void *key) {
  while (tbl) {
    u32 hash = rht_key_hashfn(ht, tbl, key);
    for (struct rhash_head *he = rcu_dereference(tbl->buckets[hash]); !rht_is_a_nulls(he);
         he = rcu_dereference(he->next))
      if (!rht_compare(ht, key, he)) return rht_obj(ht, he);
    // Keeps the bucket reads ordered before the read of next_table.
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    tbl = rcu_dereference(tbl->next_table);
  }
  return nullptr;
}

// True once the chain holds max_chain entries. With max_chain 0, the first decrement wraps to the
// top of u32, so no real chain counts as full.
bool rht_chain_full(struct rhashtable *ht, struct bucket_table *tbl, u32 hash) {
  u32 left = ht->max_chain;
  for (struct rhash_head *he = tbl->buckets[hash]; !rht_is_a_nulls(he); he = he->next)
    if (!--left) return true;
  return false;
}

// A null key skips the duplicate check. Each pass locks the bucket of the table that still holds
// obj's chain, then either links obj or decides a rehash is needed. After unlocking, it asks for a
// new table and tries again.
int rht_insert(struct rhashtable *ht, const void *key, struct rhash_head *obj) {
  for (;;) {
    int err;
    rcu_read_lock();
    struct bucket_table *tbl = rcu_dereference(ht->table);
    u32 hash;
    spinlock_t *lock;
    for (;;) {
      hash = rht_head_hashfn(ht, tbl, obj);
      lock = rht_bucket_lock(tbl, hash);
      spin_lock_bh(lock);
      // Buckets below rehashed have already moved, so the search goes on to the next table, which
      // must exist.
      if (tbl->rehashed <= hash) break;
      spin_unlock_bh(lock);
      tbl = rcu_dereference(tbl->next_table);
    }

    bool need_rehash = false;
    struct bucket_table *new_tbl = rcu_dereference(tbl->next_table);
    // While a rehash is pending, inserts go to the newest table. A returned table means that table
    // is full and needs a rehash of its own.
    if (new_tbl) {
      struct bucket_table *r = rhashtable_insert_slow(ht, key, obj, new_tbl);
      if (!IS_ERR_OR_NULL(r)) {
        tbl = r;
        need_rehash = true;
        err = 0;
      } else {
        err = (int)PTR_ERR(r);
      }
    } else if (rht_grow_above_max(ht)) {
      err = -E2BIG;
    } else if (rht_grow_above_100(ht, tbl)) {
      need_rehash = true;
      err = 0;
    } else {
      err = 0;
      u32 left = ht->max_chain;
      // Scans the chain for a duplicate key and counts its length. Reaching max_chain entries
      // triggers a rehash instead of a longer chain.
      for (struct rhash_head *he = tbl->buckets[hash]; !rht_is_a_nulls(he); he = he->next) {
        if (key && !rht_compare(ht, key, he)) {
          err = -EEXIST;
          break;
        }
        if (!--left) {
          need_rehash = true;
          break;
        }
      }
      if (!err && !need_rehash) {
        rht_link_head(tbl, hash, obj);
        __atomic_add_fetch(&ht->element_count, 1, __ATOMIC_SEQ_CST);
        // Above 75% the worker grows the table in the background; above 100% the insert itself
        // forces a rehash.
        if (rht_grow_above_75(ht, tbl)) schedule_work(&ht->resize_work);
      }
    }
    spin_unlock_bh(lock);
    rcu_read_unlock();
    if (!need_rehash) return err;

    // A result of 0 means a new table was attached, or another rehash is under way, and the loop
    // retries into it.
    err = rhashtable_insert_rehash(ht, tbl);
    if (err) return err;
  }
}

// Unlinks obj from tbl; -ENOENT when it is not there.
int rht_remove_one(struct rhashtable *ht, struct bucket_table *tbl, struct rhash_head *obj) {
  // Hashes with this table's seed, because each table places obj differently.
  u32 hash = rht_head_hashfn(ht, tbl, obj);
  spin_guard_bh g(rht_bucket_lock(tbl, hash));
  struct rhash_head **pprev = &tbl->buckets[hash];
  for (struct rhash_head *he = *pprev; !rht_is_a_nulls(he); pprev = &he->next, he = he->next) {
    if (he != obj) continue;
    // Readers already standing on obj still reach obj->next, since obj itself is left unchanged.
    rcu_assign_pointer(*pprev, obj->next);
    return 0;
  }
  return -ENOENT;
}

}  // namespace

u32 rhashtable_jhash2(const void *key, u32 length, u32 seed) { return jhash2(static_cast<const u32 *>(key), length, seed); }
u32 rhashtable_jhash(const void *key, u32 length, u32 seed) { return jhash(key, length, seed); }

// Returns 0, -EINVAL for inconsistent params, -ENOMEM when the first table cannot be allocated.
// May sleep.
int rhashtable_init(struct rhashtable *ht, const struct rhashtable_params *params) {
  // key_len may be 0 only with obj_hashfn, and obj_hashfn needs obj_cmpfn.
  if ((!params->key_len && !params->obj_hashfn) || (params->obj_hashfn && !params->obj_cmpfn))
    return -EINVAL;
  if (params->nulls_base && params->nulls_base < RHT_MIN_NULLS_BASE) return -EINVAL;

  memset(ht, 0, sizeof(*ht));
  mutex_init(&ht->mutex);
  spin_lock_init(&ht->walker_lock);
  ht->params = *params;
  struct rhashtable_params *p = &ht->params;

  // min_size rounds up to a power of two, and max_size and max_entries round down. Without
  // max_entries, the cap is twice max_size, at most 2^31. max_size 0 leaves the cap at 0, which
  // means no cap.
  if (p->min_size) p->min_size = roundup_pow_of_two32(p->min_size);
  if (p->max_size) p->max_size = rounddown_pow_of_two32(p->max_size);
  if (p->max_entries)
    p->max_entries = rounddown_pow_of_two32(p->max_entries);
  else
    p->max_entries = (u32)min((u64)p->max_size * 2, (u64)0x80000000u);
  p->min_size = max(p->min_size, RHT_MIN_SIZE);

  u32 size = RHT_DEFAULT_SIZE;
  // A hint of 100 gives 133, rounded up to 256 buckets, so the hinted count stays under three
  // quarters. The size is never below min_size.
  if (p->size_hint) {
    u64 want = (u64)p->size_hint * 4 / 3;
    u32 hint = want >= (1u << 31) ? (1u << 31) : roundup_pow_of_two32((u32)want);
    size = max(p->min_size, hint);
  }

  ht->max_chain = p->no_chain_limit ? 0 : RHT_ELASTICITY;
  p->locks_mul = p->locks_mul ? roundup_pow_of_two32((u32)min(p->locks_mul, (size_t)1 << 30))
                              : RHT_DEFAULT_LOCKS_MUL;

  ht->hash_key_len = (u32)p->key_len;
  // Without a hashfn, a key length that is a multiple of four is hashed as u32 words, with its
  // length counted in words (12 bytes become 3). Other lengths use byte-wise jhash.
  if (!p->hashfn) {
    p->hashfn = rhashtable_jhash;
    if (!(ht->hash_key_len & (sizeof(u32) - 1))) {
      ht->hash_key_len /= sizeof(u32);
      p->hashfn = rhashtable_jhash2;
    }
  }

  struct bucket_table *tbl = bucket_table_alloc(ht, size, GFP_KERNEL);
  if (!tbl) return -ENOMEM;
  __atomic_store_n(&ht->element_count, 0, __ATOMIC_RELAXED);
  RCU_INIT_POINTER(ht->table, tbl);
  INIT_WORK(&ht->resize_work, rht_deferred_worker);
  return 0;
}

// Called with an older table's bucket lock held, which fits the lock order. Returns null when obj
// was linked, the newest table when that table is full and needs a rehash, or an error pointer for
// -EEXIST or -E2BIG.
struct bucket_table *rhashtable_insert_slow(struct rhashtable *ht, const void *key, struct rhash_head *obj,
                                            struct bucket_table *tbl) {
  tbl = rht_last_table(tbl);
  u32 hash = rht_head_hashfn(ht, tbl, obj);
  int err;
  {
    spin_guard g(rht_bucket_lock(tbl, hash));
    // Duplicates are searched from the current table on, because the key may still sit in an older
    // table.
    if (key && rht_lookup_from(ht, rcu_dereference(ht->table), key))
      err = -EEXIST;
    else if (rht_grow_above_max(ht))
      err = -E2BIG;
    else if (rht_chain_full(ht, tbl, hash) || rht_grow_above_100(ht, tbl))
      err = -EAGAIN;
    else {
      rht_link_head(tbl, hash, obj);
      __atomic_add_fetch(&ht->element_count, 1, __ATOMIC_SEQ_CST);
      err = 0;
    }
  }
  if (!err) return nullptr;
  if (err == -EAGAIN) return tbl;
  return ERR_PTR(err);
}

// Above 75%, the new table doubles in size. Otherwise, a same-sized table is made only for the
// current table, and its new seed spreads out an over-long chain. GFP_ATOMIC keeps this from
// sleeping.
int rhashtable_insert_rehash(struct rhashtable *ht, struct bucket_table *tbl) {
  struct bucket_table *old_tbl = rcu_dereference(ht->table);
  u32 size = tbl->size;
  int err = -EBUSY;

  if (rht_grow_above_75(ht, tbl))
    size *= 2;
  else if (old_tbl != tbl)
    goto fail;

  {
    err = -ENOMEM;
    struct bucket_table *new_tbl = bucket_table_alloc(ht, size, GFP_ATOMIC);
    if (!new_tbl) goto fail;
    err = rhashtable_rehash_attach(tbl, new_tbl);
    if (err) {
      bucket_table_free(new_tbl);
      // -EEXIST means another table is already attached, which serves just as well, so the caller
      // retries.
      if (err == -EEXIST) err = 0;
    } else {
      // The worker moves the entries; this path only attaches the table.
      schedule_work(&ht->resize_work);
    }
    return err;
  }

fail:
  // Somebody else's rehash makes room just as well.
  if (READ_ONCE(tbl->next_table)) return 0;
  // Retry the allocation from process context.
  if (err == -ENOMEM) schedule_work(&ht->resize_work);
  return err;
}

void *rhashtable_lookup_fast(struct rhashtable *ht, const void *key) {
  rcu_read_lock();
  void *obj = rht_lookup_from(ht, rcu_dereference(ht->table), key);
  rcu_read_unlock();
  return obj;
}

int rhashtable_insert_fast(struct rhashtable *ht, struct rhash_head *obj) { return rht_insert(ht, nullptr, obj); }

// The key is read at key_offset inside obj, so obj_hashfn must not be set.
int rhashtable_lookup_insert_fast(struct rhashtable *ht, struct rhash_head *obj) {
  VX_ASSERT(!ht->params.obj_hashfn);
  return rht_insert(ht, static_cast<const char *>(rht_obj(ht, obj)) + ht->params.key_offset, obj);
}

int rhashtable_lookup_insert_key(struct rhashtable *ht, const void *key, struct rhash_head *obj) {
  return rht_insert(ht, key, obj);
}

int rhashtable_remove_fast(struct rhashtable *ht, struct rhash_head *obj) {
  rcu_read_lock();
  struct bucket_table *tbl = rcu_dereference(ht->table);
  int err;
  // Tries the current table, then each newer one, since an entry being rehashed may already be in
  // a later table. If every table misses, tbl ends null and -ENOENT is returned.
  while ((err = rht_remove_one(ht, tbl, obj)) && (tbl = rcu_dereference(tbl->next_table))) {
  }
  if (!err) {
    __atomic_sub_fetch(&ht->element_count, 1, __ATOMIC_SEQ_CST);
    if (ht->params.auto_shrink && rht_shrink_below_30(ht, tbl)) schedule_work(&ht->resize_work);
  }
  rcu_read_unlock();
  return err;
}

// Puts the walker on the current table's walker list under walker_lock, so a rehash that retires
// that table can clear it. On -ENOMEM nothing is registered.
int rhashtable_walk_init(struct rhashtable *ht, struct rhashtable_iter *iter, gfp_t gfp) {
  iter->ht = ht;
  iter->pos = nullptr;
  iter->slot = 0;
  iter->skip = 0;
  iter->walker = static_cast<struct rhashtable_walker *>(kmalloc(sizeof(*iter->walker), gfp));
  if (!iter->walker) return -ENOMEM;
  spin_guard g(&ht->walker_lock);
  iter->walker->table = ht->table;
  list_add(&iter->walker->link, &iter->walker->table->walkers);
  return 0;
}

// A walker whose table was retired is on no list, so only a walker that still has a table is
// unlinked.
void rhashtable_walk_exit(struct rhashtable_iter *iter) {
  {
    spin_guard g(&iter->ht->walker_lock);
    if (iter->walker->table) list_del(&iter->walker->link);
  }
  kfree(iter->walker);
}

// Opens an RCU read section that lasts until rhashtable_walk_stop, and takes the walker off its
// list while it walks. A cleared table means its table was retired while the walk was stopped; the
// walker moves to the current table, and -EAGAIN reports the switch.
int rhashtable_walk_start(struct rhashtable_iter *iter) {
  struct rhashtable *ht = iter->ht;
  rcu_read_lock();
  spin_guard g(&ht->walker_lock);
  if (iter->walker->table) list_del(&iter->walker->link);
  if (!iter->walker->table) {
    iter->walker->table = rcu_dereference(ht->table);
    return -EAGAIN;
  }
  return 0;
}

// The position is kept as slot plus skip, the count of entries already returned from that slot.
// After a stop clears pos, the walk resumes by skipping that many entries: slot 5 with skip 2
// resumes at the third entry of bucket 5.
void *rhashtable_walk_next(struct rhashtable_iter *iter) {
  struct bucket_table *tbl = iter->walker->table;
  struct rhashtable *ht = iter->ht;
  struct rhash_head *p = iter->pos;

  // The end was reached before: the walker no longer stands on a table.
  if (!tbl) return nullptr;
  if (p) {
    p = rcu_dereference(p->next);
    if (!rht_is_a_nulls(p)) {
      iter->skip++;
      iter->pos = p;
      return rht_obj(ht, p);
    }
    iter->skip = 0;
    iter->slot++;
  }

  for (; iter->slot < tbl->size; iter->slot++) {
    u32 skip = iter->skip;
    for (p = rcu_dereference(tbl->buckets[iter->slot]); !rht_is_a_nulls(p) && skip; p = rcu_dereference(p->next))
      skip--;
    if (!rht_is_a_nulls(p)) {
      iter->skip++;
      iter->pos = p;
      return rht_obj(ht, p);
    }
    iter->skip = 0;
  }

  iter->pos = nullptr;
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  // If this table has a successor, the walk goes on there from slot 0, and -EAGAIN reports the
  // switch.
  iter->walker->table = rcu_dereference(tbl->next_table);
  if (iter->walker->table) {
    iter->slot = 0;
    iter->skip = 0;
    return ERR_PTR(-EAGAIN);
  }
  return nullptr;
}

// A fully rehashed table is dropped, so the next start reports -EAGAIN. Otherwise the walker is
// parked on the table's list, so retiring the table clears it. pos is cleared because entries may
// be freed once the read section ends.
void rhashtable_walk_stop(struct rhashtable_iter *iter) {
  struct bucket_table *tbl = iter->walker->table;
  if (tbl) {
    struct rhashtable *ht = iter->ht;
    spin_guard g(&ht->walker_lock);
    if (tbl->rehashed < tbl->size)
      list_add(&iter->walker->link, &tbl->walkers);
    else
      iter->walker->table = nullptr;
    iter->pos = nullptr;
  }
  rcu_read_unlock();
}

// Frees every entry with free_fn (when given) and every table. Waits for a running resize; the
// table must not be used afterwards. May sleep.
void rhashtable_free_and_destroy(struct rhashtable *ht, void (*free_fn)(void *ptr, void *arg), void *arg) {
  // Cancelling first means no worker is running or queued; the mutex then keeps out any other
  // holder.
  cancel_work_sync(&ht->resize_work);
  mutex_lock(&ht->mutex);
  // A rehash that was attached but never run leaves entries in the tables behind the current
  // one; each entry sits in exactly one table, so every table is emptied and freed.
  struct bucket_table *tbl = ht->table;
  while (tbl) {
    struct bucket_table *next_tbl = tbl->next_table;
    if (free_fn) {
      for (u32 i = 0; i < tbl->size; i++) {
        for (struct rhash_head *pos = tbl->buckets[i], *next; !rht_is_a_nulls(pos); pos = next) {
          next = pos->next;
          free_fn(rht_obj(ht, pos), arg);
        }
      }
    }
    bucket_table_free(tbl);
    tbl = next_tbl;
  }
  ht->table = nullptr;
  mutex_unlock(&ht->mutex);
}

// Frees only the tables; the entries stay with their owners.
void rhashtable_destroy(struct rhashtable *ht) { rhashtable_free_and_destroy(ht, nullptr, nullptr); }
