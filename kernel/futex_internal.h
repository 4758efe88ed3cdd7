// The futex code's own records and helpers, shared by the plain operations (futex.cpp) and the
// priority-inheritance ones with the robust lists (futex_pi.cpp).
#pragma once

#include <vorex/atomic.h>
#include <vorex/compiler.h>
#include <vorex/futex.h>
#include <vorex/list.h>
#include <vorex/plist.h>
#include <vorex/rtmutex.h>
#include <vorex/spinlock.h>
#include <vorex/types.h>

struct hrtimer_sleeper;
struct inode;
struct wake_q_head;

// Flags derived from the op word.
#define FLAGS_SHARED 0x01
#define FLAGS_CLOCKRT 0x02
#define FLAGS_HAS_TIMEOUT 0x04

// Bits of a key's offset word below the word alignment: what the key holds a reference on.
#define FUT_OFF_INODE 1
#define FUT_OFF_MMSHARED 2

// A futex's identity: {page address, address space, offset} for a private or anonymous shared
// word, {page index in the file, inode, offset} for a file-backed one. Equal keys, same futex.
union futex_key {
  struct {
    unsigned long pgoff;
    struct inode *inode;
    int offset;
  } shared;
  struct {
    unsigned long address;
    struct mm_struct *mm;
    int offset;
  } private_;
  struct {
    unsigned long word;
    void *ptr;
    int offset;
  } both;
};
static_assert(sizeof(union futex_key) == 12, "a key is three words");
static_assert(FUT_OFF_INODE == 1 && FUT_OFF_MMSHARED == 2);
#define FUTEX_KEY_INIT {.shared = {0, nullptr, 0}}

static inline bool match_futex(const union futex_key *a, const union futex_key *b) {
  return a && b && a->both.word == b->both.word && a->both.ptr == b->both.ptr && a->both.offset == b->both.offset;
}

// The kernel's stand-in for a PI futex: its rt-mutex, owned by the word's owner.
struct futex_pi_state {
  struct list_head list;  // in the owner's pi_state_list
  struct rt_mutex pi_mutex;
  struct task_struct *owner;  // none once the owner exited
  atomic_t refcount;
  union futex_key key;
};

// A waiter, on the sleeping task's stack.
struct futex_q {
  struct plist_node list;
  struct task_struct *task;
  // The bucket lock it is queued under; cleared by the waker that unqueued it.
  spinlock_t *lock_ptr;
  union futex_key key;
  struct futex_pi_state *pi_state;
  struct rt_mutex_waiter *rt_waiter;
  union futex_key *requeue_pi_key;
  u32 bitset;
};

// One cache line per bucket, so that buckets used on different CPUs never share one.
struct alignas(64) futex_hash_bucket {
  atomic_t waiters;  // queued waiters plus those on their way in
  spinlock_t lock;
  struct plist_head chain VX_GUARDED_BY(lock);
};
static_assert(sizeof(struct futex_hash_bucket) == 64 && alignof(struct futex_hash_bucket) == 64,
              "a bucket fills its own cache line");

enum futex_access { FUTEX_READ, FUTEX_WRITE };

[[nodiscard]] int get_futex_key(u32 *uaddr, int fshared, union futex_key *key, enum futex_access rw);
void get_futex_key_refs(union futex_key *key);
void drop_futex_key_refs(union futex_key *key);
struct futex_hash_bucket *hash_futex(const union futex_key *key);
// Faults the word's page in for writing: 0 or a negative errno.
[[nodiscard]] int fault_in_user_writeable(u32 *uaddr);

static inline void hb_waiters_inc(struct futex_hash_bucket *hb) { atomic_inc(&hb->waiters); }
static inline void hb_waiters_dec(struct futex_hash_bucket *hb) { atomic_dec(&hb->waiters); }

// Counts the waiter in, records the lock and takes it.
struct futex_hash_bucket *queue_lock(struct futex_q *q) VX_NO_THREAD_SAFETY_ANALYSIS;
void queue_unlock(struct futex_hash_bucket *hb) VX_RELEASE(hb->lock);
// Queues q (priority = the task's normal priority capped at 100) and releases the lock.
void queue_me(struct futex_q *q, struct futex_hash_bucket *hb) VX_RELEASE(hb->lock);
void __unqueue_futex(struct futex_q *q);
// Unqueues the waiter and puts its task on wake_q; its lock pointer is cleared last.
void mark_wake_futex(struct wake_q_head *wake_q, struct futex_q *q);
// The first waiter of the bucket with this key, or null.
struct futex_q *futex_top_waiter(struct futex_hash_bucket *hb, const union futex_key *key) VX_REQUIRES(hb->lock);
void double_lock_hb(struct futex_hash_bucket *hb1, struct futex_hash_bucket *hb2) VX_NO_THREAD_SAFETY_ANALYSIS;
void double_unlock_hb(struct futex_hash_bucket *hb1, struct futex_hash_bucket *hb2) VX_NO_THREAD_SAFETY_ANALYSIS;
// Looks the key up, locks the bucket and compares the word with val: 0 with the bucket locked
// (*hb), or an error with nothing held.
[[nodiscard]] int futex_wait_setup(u32 *uaddr, u32 val, unsigned int flags, struct futex_q *q,
                                   struct futex_hash_bucket **hb);
// Queues q, starts the timer and sleeps unless woken meanwhile.
void futex_wait_queue_me(struct futex_hash_bucket *hb, struct futex_q *q, struct hrtimer_sleeper *timeout)
    VX_RELEASE(hb->lock);
// Takes q off its bucket unless a waker did: 1 when it was still queued, 0 when woken.
int unqueue_me(struct futex_q *q);
[[nodiscard]] int futex_wake(u32 *uaddr, unsigned int flags, int nr_wake, u32 bitset);
// Prepares an absolute sleeper on the clock the flags name (null when no time is given).
struct hrtimer_sleeper *futex_setup_timer(s64 *time, struct hrtimer_sleeper *timeout, unsigned int flags,
                                          u64 range_ns);

// ---- futex_pi.cpp ----
[[nodiscard]] int refill_pi_state_cache();
void get_pi_state(struct futex_pi_state *pi_state);
void put_pi_state(struct futex_pi_state *pi_state);
[[nodiscard]] int futex_lock_pi(u32 *uaddr, unsigned int flags, s64 *time, int trylock);
[[nodiscard]] int futex_unlock_pi(u32 *uaddr, unsigned int flags);
[[nodiscard]] int futex_wait_requeue_pi(u32 *uaddr, unsigned int flags, u32 val, s64 *abs_time, u32 bitset,
                                        u32 *uaddr2);
// The requeue-PI steps of futex_requeue, with both buckets locked.
[[nodiscard]] int futex_proxy_trylock_atomic(u32 *pifutex, struct futex_hash_bucket *hb1,
                                             struct futex_hash_bucket *hb2, union futex_key *key1,
                                             union futex_key *key2, struct futex_pi_state **ps,
                                             int set_waiters);
[[nodiscard]] int lookup_pi_state(u32 uval, struct futex_hash_bucket *hb, union futex_key *key,
                                  struct futex_pi_state **ps);
void requeue_pi_wake_futex(struct futex_q *q, union futex_key *key, struct futex_hash_bucket *hb);
void requeue_futex(struct futex_q *q, struct futex_hash_bucket *hb1, struct futex_hash_bucket *hb2,
                   union futex_key *key2) VX_NO_THREAD_SAFETY_ANALYSIS;
