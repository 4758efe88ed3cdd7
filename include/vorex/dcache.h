// Directory entries: the dentry record, its flags and operations, the name hash, and the calls of
// the dentry cache (allocation, lookup with and without locks, parallel lookups, hashing and
// references).
#pragma once

#include <vorex/atomic.h>
#include <vorex/list.h>
#include <vorex/list_bl.h>
#include <vorex/lockref.h>
#include <vorex/rcupdate.h>
#include <vorex/seqlock.h>
#include <vorex/spinlock.h>
#include <vorex/types.h>
#include <vorex/wait.h>

struct inode;
struct super_block;
struct path;
struct vfsmount;
struct kmem_cache;

// A name component: hash and length side by side so that both are compared as one 64-bit unit,
// then the bytes (NUL-terminated when the qstr belongs to a dentry).
struct qstr {
  union {
    struct {
      u32 hash;
      u32 len;
    };
    u64 hash_len;
  };
  const unsigned char *name;
};
static_assert(__builtin_offsetof(struct qstr, hash) == 0 && __builtin_offsetof(struct qstr, len) == 4,
              "the hash is the low half of the hash-length word (little-endian)");
static_assert(__builtin_offsetof(struct qstr, name) == 8);

#define QSTR_INIT(n, l) {{{.hash = 0, .len = (l)}}, (const unsigned char *)(n)}

static inline u32 hashlen_hash(u64 hashlen) { return (u32)hashlen; }
static inline u32 hashlen_len(u64 hashlen) { return (u32)(hashlen >> 32); }
static inline u64 hashlen_create(u32 hash, u32 len) { return (u64)len << 32 | hash; }

// The name hash, salted with the parent dentry's address so that one name in two directories
// usually lands in two chains. Byte by byte: hash = (hash + (c << 4) + (c >> 4)) * 11, finished
// by a multiplication with 0x61C88647.
static inline unsigned long init_name_hash(const void *salt) { return (u32)(unsigned long)salt; }
static inline unsigned long partial_name_hash(unsigned long c, unsigned long prevhash) {
  return (u32)((prevhash + (c << 4) + (c >> 4)) * 11);
}
static inline u32 end_name_hash(unsigned long hash) { return (u32)hash * 0x61C88647u; }
u32 full_name_hash(const void *salt, const char *name, unsigned int len);
// Hash (low half) and length (high half) of a NUL-terminated string.
u64 hashlen_string(const void *salt, const char *name);

// Names up to 35 bytes live in the dentry itself.
#define DNAME_INLINE_LEN 36

// The record of a name longer than that, shared by the dentries moves leave holding it. The
// count and the grace-period record share the header; the bytes follow it.
struct external_name {
  union {
    atomic_t count;
    struct rcu_head head;
  } u;
  unsigned char name[];
};
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct external_name, name) == 8,
              "an 8-byte header on the kernel: length + 9 bytes");

// Flags of d_flags.
#define DF_OP_HASH 0x1u
#define DF_OP_COMPARE 0x2u
#define DF_OP_REVALIDATE 0x4u
#define DF_OP_DELETE 0x8u
#define DF_OP_PRUNE 0x10u
#define DF_DISCONNECTED 0x20u
#define DF_REFERENCED 0x40u
#define DF_RCU_FREE 0x80u
#define DF_CANT_MOUNT 0x100u
#define DF_GENOCIDE 0x200u
#define DF_SHRINK_LIST 0x400u
#define DF_OP_WEAK_REVALIDATE 0x800u
#define DF_RENAMED_AWAY 0x1000u  // renamed away by its file system while still open
#define DF_PARENT_WATCHED 0x4000u
#define DF_KILLED 0x8000u
#define DF_MOUNTED 0x10000u
#define DF_NEED_AUTOMOUNT 0x20000u
#define DF_MANAGE_TRANSIT 0x40000u
#define DF_LRU_LIST 0x80000u
#define DF_TYPE 0x700000u
#define DF_MAY_FREE 0x800000u
#define DF_FALLTHRU 0x1000000u
#define DF_OP_REAL 0x4000000u
#define DF_PAR_LOOKUP 0x10000000u
#define DF_CURSOR 0x20000000u
// The type field.
#define DF_MISS_TYPE 0x000000u        // negative
#define DF_DIRECTORY_TYPE 0x200000u   // directory with lookup
#define DF_AUTODIR_TYPE 0x300000u     // directory without lookup
#define DF_REGULAR_TYPE 0x400000u
#define DF_SPECIAL_TYPE 0x500000u     // device, FIFO, socket
#define DF_SYMLINK_TYPE 0x600000u
// The flags d_set_d_op sets from the table. Finding one of them other than DF_OP_PRUNE set
// already means a table was replaced.
#define DF_OP_FLAGS (DF_OP_HASH | DF_OP_COMPARE | DF_OP_REVALIDATE | DF_OP_DELETE | DF_OP_PRUNE | \
                     DF_OP_WEAK_REVALIDATE | DF_OP_REAL)
#define DF_OP_REPLACED (DF_OP_FLAGS & ~DF_OP_PRUNE)
static_assert(DF_OP_FLAGS == 0x400081fu && DF_OP_REPLACED == 0x400080fu);
static_assert((DF_TYPE & (DF_MAY_FREE | DF_LRU_LIST)) == 0 && DF_SYMLINK_TYPE <= DF_TYPE);

struct dentry;
struct dentry_operations {
  int (*d_revalidate)(struct dentry *dentry, unsigned int flags);
  int (*d_weak_revalidate)(struct dentry *dentry, unsigned int flags);
  int (*d_hash)(const struct dentry *dir, struct qstr *name);
  int (*d_compare)(const struct dentry *dentry, unsigned int len, const char *str, const struct qstr *name);
  int (*d_delete)(const struct dentry *dentry);
  int (*d_init)(struct dentry *dentry);
  void (*d_release)(struct dentry *dentry);
  void (*d_prune)(struct dentry *dentry);
  void (*d_iput)(struct dentry *dentry, struct inode *inode);
  char *(*d_dname)(struct dentry *dentry, char *buf, int buflen);
  struct vfsmount *(*d_automount)(struct path *path);
  int (*d_manage)(struct dentry *dentry, bool rcu);
  struct dentry *(*d_real)(struct dentry *dentry, const struct inode *inode, unsigned int flags);
};

struct dentry {
  unsigned int d_flags;          // under d_lock
  seqcount_t d_seq;              // odd while name, parent, inode or type change
  struct hlist_bl_node d_hash;   // pprev null: unhashed
  struct dentry *d_parent;       // itself for a root
  struct qstr d_name;
  struct inode *d_inode;         // null: negative
  unsigned char d_iname[DNAME_INLINE_LEN];
  struct lockref d_lockref;      // d_lock and the count; -128: dead
  const struct dentry_operations *d_op;
  struct super_block *d_sb;
  unsigned long d_time;          // the file system's
  void *d_fsdata;                // the file system's
  union {
    struct list_head d_lru;      // unused: on the LRU or a shrink list
    wait_queue_head_t *d_wait;   // in lookup: who waits for it
  };
  struct list_head d_child;      // in the parent's d_subdirs
  struct list_head d_subdirs;
  union {
    struct hlist_node d_alias;                // in the inode's alias list
    struct hlist_bl_node d_in_lookup_hash;    // in lookup
    struct rcu_head d_rcu;                    // being freed
  };
};
#define d_lock d_lockref.lock
static_assert(LOCKREF_DEAD_COUNT == -128, "a killed dentry's count");
static_assert(sizeof(((struct dentry *)0)->d_iname) == 36);
static_assert(sizeof(void *) != 4 ||
                  (__builtin_offsetof(struct dentry, d_name) == 24 && __builtin_offsetof(struct dentry, d_iname) == 44),
              "the o32 layout of the record's head");

static inline bool IS_ROOT(const struct dentry *dentry) { return dentry == dentry->d_parent; }
static inline bool d_unhashed(const struct dentry *dentry) { return hlist_bl_unhashed(&dentry->d_hash); }
static inline bool d_unlinked(const struct dentry *dentry) { return d_unhashed(dentry) && !IS_ROOT(dentry); }
static inline bool d_in_lookup(const struct dentry *dentry) { return dentry->d_flags & DF_PAR_LOOKUP; }
static inline bool d_is_negative(const struct dentry *dentry) { return (dentry->d_flags & DF_TYPE) == DF_MISS_TYPE; }
// The count read without d_lock: a snapshot for reports and tests, stale as soon as it is read;
// nothing decides on it.
static inline unsigned int d_count(const struct dentry *dentry) VX_NO_THREAD_SAFETY_ANALYSIS {
  return READ_ONCE(dentry->d_lockref.count);
}

// Globals of the cache.
extern seqlock_t rename_lock;
extern struct kmem_cache *names_cachep;
extern unsigned int d_hash_shift;
extern unsigned int d_hash_mask;
// Allocated dentries, and those on LRUs and shrink lists; per CPU, summed by the readers.
DECLARE_PER_CPU(long, nr_dentry);
DECLARE_PER_CPU(long, nr_dentry_unused);
long get_nr_dentry();
long get_nr_dentry_unused();

// Allocation. Each returns the new dentry with one reference, or null (out of memory, or the
// operations' d_init refused). May sleep.
struct dentry *__d_alloc(struct super_block *sb, const struct qstr *name);
struct dentry *d_alloc(struct dentry *parent, const struct qstr *name);
struct dentry *d_alloc_name(struct dentry *parent, const char *name);
struct dentry *d_alloc_pseudo(struct super_block *sb, const struct qstr *name);
struct dentry *d_alloc_cursor(struct dentry *parent);
// A nameless root instantiated with `root_inode` (whose reference it takes over; dropped when the
// allocation fails). Null for no inode or no memory.
struct dentry *d_make_root(struct inode *root_inode);
void d_set_d_op(struct dentry *dentry, const struct dentry_operations *op);
void d_set_fallthru(struct dentry *dentry);
// The type flags an inode gives the dentry it is attached to (caching facts in i_opflags).
unsigned int d_flags_for_inode(struct inode *inode);

// ---- Binding inodes to dentries ----
// Each call that takes an inode takes over the caller's reference on it (given to the dentry, or
// dropped when the call fails or finds another alias).

// Binds a negative dentry that is on no alias list to `inode` (none: nothing).
void d_instantiate(struct dentry *dentry, struct inode *inode);
// As d_instantiate, but a directory that already has an alias is refused: -EBUSY, inode dropped.
int d_instantiate_no_diralias(struct dentry *dentry, struct inode *inode);
// Names an unhashed O_TMPFILE dentry "#<inode number>" and binds it; the link count drops by one.
void d_tmpfile(struct dentry *dentry, struct inode *inode);
// Binds (inode may be none: a negative entry) and hashes, ending the dentry's lookup if it is in one.
void d_add(struct dentry *dentry, struct inode *inode);
// For lookups: binds `inode` to the unhashed `dentry`, or, for a directory that already has an
// alias, moves that alias into place and returns it referenced. Null when `dentry` was used; an
// error pointer (the inode's own, -ELOOP, -ESTALE).
struct dentry *d_splice_alias(struct inode *inode, struct dentry *dentry);
// Case-insensitive lookups: the dentry under the stored spelling `name`, referenced, or an error.
struct dentry *d_add_ci(struct dentry *dentry, struct inode *inode, struct qstr *name);
// An alias of an inode found by file handle: an existing one, or a new disconnected root
// (d_obtain_alias) or plain root (d_obtain_root). Error pointers (-ESTALE for none, -ENOMEM).
struct dentry *d_obtain_alias(struct inode *inode);
struct dentry *d_obtain_root(struct inode *inode);
// The unhashed alias of `inode` with the parent and name of `entry`, rehashed and referenced; or null.
struct dentry *d_exact_alias(struct dentry *entry, struct inode *inode);
// A referenced alias: a hashed one (any for a directory), connected ones first; or null.
struct dentry *d_find_alias(struct inode *inode);
struct dentry *d_find_any_alias(struct inode *inode);
// Rewrites the stored name with a spelling of the same length; the parent's inode is locked.
void dentry_update_name_case(struct dentry *dentry, struct qstr *name);
// After an unlink: the caller's only reference turns the dentry negative (still hashed), any
// other reference leaves it positive and unhashed.
void d_delete(struct dentry *dentry);
// Renames: `dentry` takes `target`'s name and place (the target is left unhashed); d_exchange
// swaps the two. Both take rename_lock for writing.
void d_move(struct dentry *dentry, struct dentry *target);
void d_exchange(struct dentry *dentry1, struct dentry *dentry2);
// Kills the unused aliases of `inode`.
void d_prune_aliases(struct inode *inode);

// Ancestry: the child of p1 on the path up from p2 (p2 itself when p1 is its parent), or null when
// p1 is not a proper ancestor of p2; the caller keeps the tree still (rename_lock).
struct dentry *d_ancestor(struct dentry *p1, struct dentry *p2);
// 1 when new_dentry is old_dentry or below it, else 0.
int is_subdir(struct dentry *new_dentry, struct dentry *old_dentry);

// Mount points: something may be mounted on a dentry carrying DF_MOUNTED. d_set_mounted sets it:
// 0, or -ENOENT when the dentry or an ancestor has been unhashed. Takes rename_lock.
static inline bool d_mountpoint(const struct dentry *dentry) { return READ_ONCE(dentry->d_flags) & DF_MOUNTED; }
int d_set_mounted(struct dentry *dentry);

// Lookup. __d_lookup_rcu takes no reference and runs in an RCU read section; the caller validates
// the result against *seqp. The others return a referenced dentry or null.
struct dentry *__d_lookup_rcu(const struct dentry *parent, const struct qstr *name, unsigned int *seqp);
struct dentry *__d_lookup(const struct dentry *parent, const struct qstr *name);
struct dentry *d_lookup(const struct dentry *parent, const struct qstr *name);
// Null, a referenced dentry, or the error of the parent's d_hash as an error pointer.
struct dentry *d_hash_and_lookup(struct dentry *dir, struct qstr *name);
// A referenced dentry found under the name, or a new one in lookup (the caller ends its lookup),
// or ERR_PTR(-ENOMEM). May sleep (waits for another lookup of the name to end).
struct dentry *d_alloc_parallel(struct dentry *parent, const struct qstr *name, wait_queue_head_t *wq);
// Ends the in-lookup state and wakes the waiters; the caller holds d_lock.
void __d_lookup_done(struct dentry *dentry) VX_REQUIRES(dentry->d_lock);
static inline void d_lookup_done(struct dentry *dentry) {
  if (d_in_lookup(dentry)) {
    spin_lock(&dentry->d_lock);
    __d_lookup_done(dentry);
    spin_unlock(&dentry->d_lock);
  }
}

// Hashing.
void __d_drop(struct dentry *dentry) VX_REQUIRES(dentry->d_lock);
void d_drop(struct dentry *dentry);
void d_rehash(struct dentry *dentry);
// For the callers that complete an in-lookup dentry: hash it (unhashed, asserted); d_lock held.
void __d_rehash(struct dentry *dentry) VX_REQUIRES(dentry->d_lock);

// References.
static inline struct dentry *dget_dlock(struct dentry *dentry) VX_REQUIRES(dentry->d_lock) {
  if (dentry) dentry->d_lockref.count++;
  return dentry;
}
static inline struct dentry *dget(struct dentry *dentry) {
  if (dentry) lockref_get(&dentry->d_lockref);
  return dentry;
}
struct dentry *dget_parent(struct dentry *dentry);
void dput(struct dentry *dentry);

// Start-up.
void dcache_init_early();
void dcache_init();

// ---- Reclaim and tree walks ----

// Dentry reclaim below `parent`: frees every unused dentry of the subtree. May sleep.
void shrink_dcache_parent(struct dentry *parent);
// Frees every unused dentry of the super block. May sleep.
void shrink_dcache_sb(struct super_block *sb);
// Kills what can be killed of a private shrink list (dentries linked through d_lru with
// DF_SHRINK_LIST set) and empties it; parents that become unused go with their children.
void shrink_dentry_list(struct list_head *list);

// Answers of a d_walk callback.
enum d_walk_ret {
  D_WALK_CONTINUE = 0,
  D_WALK_QUIT = 1,     // stop the whole walk
  D_WALK_NORETRY = 2,  // go on, but do not start again after a rename
  D_WALK_SKIP = 3,     // do not descend into this dentry's children
};
// Walks the subtree of `parent` (itself first), calling enter with the dentry's d_lock and its
// parent's held, so enter must not sleep. A walk disturbed by a rename starts once more holding
// rename_lock; finish (may be null) runs at the end of a complete walk, under the start's d_lock.
void d_walk(struct dentry *parent, void *data, enum d_walk_ret (*enter)(void *, struct dentry *),
            void (*finish)(void *));
// 1 when `parent` or a dentry below it is a mount point, else 0.
int have_submounts(struct dentry *parent);
// Unhashes `dentry` and the unused dentries below it, detaching what is mounted there.
void d_invalidate(struct dentry *dentry);

// The six numbers of "dentry-state": dentries, unused dentries, 45, 0, 0, 0.
struct dentry_stat_t {
  unsigned long nr_dentry;
  unsigned long nr_unused;
  unsigned long age_limit;
  unsigned long want_pages;
  unsigned long dummy[2];
};
static_assert(sizeof(struct dentry_stat_t) == 6 * sizeof(unsigned long));
extern struct dentry_stat_t dentry_stat;
struct ctl_table;
int proc_nr_dentry(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
// "drop_caches": 1 drops clean page-cache pages, 2 the slab caches, 3 both; bit 0x4 silences the
// log line from then on.
extern int sysctl_drop_caches;
int drop_caches_sysctl_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
void drop_pagecache_sb(struct super_block *sb, void *unused);

// Path names, built at the end of buf (buflen bytes): the start of the name, or an error pointer
// (-ENAMETOOLONG when it does not fit). __d_path gives NULL for a path not below root.
char *d_path(const struct path *path, char *buf, int buflen);
char *__d_path(const struct path *path, const struct path *root, char *buf, int buflen);
char *dentry_path(struct dentry *dentry, char *buf, int buflen);
// The path from the top of the namespace's mount tree: -EINVAL for a path on a mount in no
// namespace or a disconnected dentry.
char *d_absolute_path(const struct path *path, char *buf, int buflen);
// The path from the file system's root, without the deletion mark dentry_path adds.
char *dentry_path_raw(struct dentry *dentry, char *buf, int buflen);
// d_dname helpers of pseudo files: "/" name " (deleted)", and a formatted name of at most 63 bytes.
char *simple_dname(struct dentry *dentry, char *buf, int buflen);
// The working directory's path ("(unreachable)" first when it is not below the root): its length
// with the NUL, -ENOENT in a removed directory, -ERANGE when size is too small.
extern "C" long sys_getcwd(char *buf, unsigned long size);
char *dynamic_dname(struct dentry *dentry, char *buf, int buflen, const char *fmt, ...) __printf(4, 5);
