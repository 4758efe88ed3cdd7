// The inode cache on the running system, over a super block built by hand whose operations count
// the evictions and destructions they see (and can hold an eviction midway): lookups and the
// new-inode handshake, the last-reference decision, the LRU walk, unmount's eviction, the numbers
// handed out, and the counters' table.
#include <vorex/completion.h>
#include <vorex/cpumask.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/kstrtox.h>
#include <vorex/mm.h>
#include <vorex/ktest.h>
#include <vorex/kthread.h>
#include <vorex/preempt.h>
#include <vorex/sched.h>
#include <vorex/shrinker.h>
#include <vorex/slab.h>
#include <vorex/smp.h>
#include <vorex/string.h>
#include <vorex/sysctl.h>
#include <vorex/timer.h>

#include "fs/internal.h"
#include "fs/notify/standin_events.h"
#include "log_scan.h"
#include "wait_until.h"

namespace {

// A super block whose operations record what happens to its inodes.
struct test_sb {
  struct super_block sb;
  atomic_t evicted;
  atomic_t destroyed;
  bool hold_evict;               // the next evict_inode waits for `release_evict`
  struct completion in_evict;    // an eviction has reached evict_inode
  struct completion release_evict;
};

struct test_sb *to_test_sb(struct super_block *sb) { return container_of(sb, struct test_sb, sb); }

void test_evict_inode(struct inode *inode) {
  struct test_sb *t = to_test_sb(inode->i_sb);
  if (t->hold_evict) {
    t->hold_evict = false;
    complete(&t->in_evict);
    wait_for_completion(&t->release_evict);
  }
  atomic_inc(&t->evicted);
  truncate_inode_pages_final(&inode->i_data);
  clear_inode(inode);
}

void test_destroy_inode(struct inode *inode) {
  atomic_inc(&to_test_sb(inode->i_sb)->destroyed);
  free_inode_nonrcu(inode);
}

constinit const struct super_operations test_sops = {
    .destroy_inode = test_destroy_inode,
    .evict_inode = test_evict_inode,
};

struct test_sb *test_sb_create() {
  auto *t = static_cast<struct test_sb *>(kzalloc(sizeof(struct test_sb), GFP_KERNEL));
  if (!t) return nullptr;
  t->sb.s_blocksize_bits = 10;
  t->sb.s_blocksize = 1024;
  t->sb.s_op = &test_sops;
  t->sb.s_flags = MS_ACTIVE;
  spin_lock_init(&t->sb.s_inode_list_lock);
  INIT_LIST_HEAD(&t->sb.s_inodes);
  spin_lock_init(&t->sb.s_inode_wblist_lock);
  INIT_LIST_HEAD(&t->sb.s_inodes_wb);
  init_completion(&t->in_evict);
  init_completion(&t->release_evict);
  if (list_lru_init(&t->sb.s_inode_lru)) {
    kfree(t);
    return nullptr;
  }
  return t;
}

// Unmount's part: everything unused goes; then the record.
void test_sb_destroy(struct test_sb *t) {
  evict_inodes(&t->sb);
  list_lru_destroy(&t->sb.s_inode_lru);
  kfree(t);
}

long sum_over_cpus(long *var) {
  long sum = 0;
  int cpu;
  for_each_possible_cpu(cpu) sum += *per_cpu_ptr(var, cpu);
  return sum;
}
long unused_now() { return sum_over_cpus(&nr_unused); }

bool on_lru(struct inode *inode) { return !list_empty(&inode->i_lru); }

// A hashed, filled and unlocked inode of number `ino` with one reference.
struct inode *cached_inode(struct super_block *sb, unsigned long ino) {
  struct inode *inode = iget_locked(sb, ino);
  if (inode && (inode->i_state & IST_NEW)) {
    inode->i_mode = S_IFREG | 0644;
    unlock_new_inode(inode);
  }
  return inode;
}

unsigned int this_cpu() {
  unsigned int cpu = (unsigned int)get_cpu();
  put_cpu();
  return cpu;
}

struct task_struct *start_on_other_cpu(int (*fn)(void *), void *data) {
  struct task_struct *k = kthread_create(fn, data, "icache-test");
  if (IS_ERR(k)) return nullptr;
  kthread_bind(k, 1 - this_cpu());
  wake_up_process(k);
  return k;
}

// Ends a helper thread once it has done its work and the case asks it to stop.
int idle_until_stopped() {
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (kthread_should_stop()) break;
    schedule();
  }
  __set_current_state(TASK_RUNNING);
  return 0;
}

}  // namespace

KTEST_LATE(icache, new_inode_starts_unopenable_with_its_own_mapping) {
  struct test_sb *t = test_sb_create();
  KASSERT_TRUE(t != nullptr);
  long allocated = sum_over_cpus(&nr_inodes);
  struct inode *inode = new_inode(&t->sb);
  KASSERT_TRUE(inode != nullptr);
  KEXPECT_EQ(allocated + 1, sum_over_cpus(&nr_inodes));
  KEXPECT_EQ(0ul, inode->i_state);
  KEXPECT_EQ(1, atomic_read(&inode->i_count));
  KEXPECT_EQ(1u, inode->i_nlink);
  KEXPECT_EQ(10u, inode->i_blkbits);
  KEXPECT_TRUE(inode->i_mapping == &inode->i_data && inode->i_data.host == inode);
  KEXPECT_EQ(0x24200caul, inode->i_data.flags);
  KEXPECT_EQ(0x2180020u, inode->i_data.page_tree.alloc_flags);
  KEXPECT_TRUE(inode->i_acl == ACL_NOT_CACHED && inode->i_default_acl == ACL_NOT_CACHED);
  KEXPECT_TRUE(inode->i_op == &empty_iops && inode->i_data.a_ops == &empty_aops);
  KEXPECT_EQ(-ENXIO, inode->i_fop->open(inode, nullptr));
  KEXPECT_TRUE(inode_unhashed(inode));
  KEXPECT_TRUE(!list_empty(&inode->i_sb_list));

  // The page flags change, the mapping's state bits above them stay.
  inode->i_data.flags |= 1ul << 27;
  inode_nohighmem(inode);
  KEXPECT_EQ((1ul << 27) | 0x24200c0ul, inode->i_data.flags);

  // Unhashed, so its last reference evicts it; its notification marks go with it.
  unsigned long events = fsnotify_standin_count();
  iput(inode);
  KEXPECT_EQ(1, atomic_read(&t->evicted));
  KEXPECT_EQ(1, atomic_read(&t->destroyed));
  KEXPECT_EQ(events + 1, fsnotify_standin_count());
  struct fsnotify_standin_event e = fsnotify_standin_event(0);
  KEXPECT_TRUE(e.inode_delete && e.inode == inode);
  KEXPECT_EQ(allocated, sum_over_cpus(&nr_inodes));
  spin_lock(&t->sb.s_inode_list_lock);
  KEXPECT_TRUE(list_empty(&t->sb.s_inodes));
  spin_unlock(&t->sb.s_inode_list_lock);
  test_sb_destroy(t);
}

KTEST_LATE(icache, lookups_find_the_hashed_inode_of_their_super_block) {
  struct test_sb *t = test_sb_create(), *other = test_sb_create();
  KASSERT_TRUE(t != nullptr && other != nullptr);
  struct inode *inode = iget_locked(&t->sb, 42);
  KASSERT_TRUE(inode != nullptr);
  KEXPECT_EQ((unsigned long)IST_NEW, inode->i_state);
  KEXPECT_EQ(42ul, inode->i_ino);
  unlock_new_inode(inode);
  KEXPECT_EQ(0ul, inode->i_state);

  struct inode *again = iget_locked(&t->sb, 42);
  KEXPECT_TRUE(again == inode);
  KEXPECT_EQ(2, atomic_read(&inode->i_count));
  KEXPECT_TRUE(ilookup(&t->sb, 42) == inode);
  KEXPECT_TRUE(ilookup(&t->sb, 43) == nullptr);
  KEXPECT_TRUE(ilookup(&other->sb, 42) == nullptr);  // same number, other super block
  KEXPECT_TRUE(igrab(inode) == inode);
  KEXPECT_EQ(4, atomic_read(&inode->i_count));

  // A live inode with the number is hashed: a second one is refused and stays unhashed.
  struct inode *dup = new_inode(&t->sb);
  KASSERT_TRUE(dup != nullptr);
  dup->i_ino = 42;
  KEXPECT_EQ(-16, insert_inode_locked(dup));
  KEXPECT_TRUE(inode_unhashed(dup));
  KEXPECT_EQ(4, atomic_read(&inode->i_count));  // the reference it took is back
  dup->i_ino = 44;
  KEXPECT_EQ(0, insert_inode_locked(dup));
  KEXPECT_TRUE(dup->i_state & IST_NEW);
  unlock_new_inode(dup);
  KEXPECT_TRUE(ilookup(&t->sb, 44) == dup);
  iput(dup);
  iput(dup);

  for (int i = 0; i < 4; i++) iput(inode);
  KEXPECT_EQ(0, atomic_read(&t->evicted));  // cached, both of them
  test_sb_destroy(t);
  test_sb_destroy(other);
}

namespace {
int match_private(struct inode *inode, void *data) { return inode->i_private == data; }
int set_private(struct inode *inode, void *data) {
  inode->i_private = data;
  return 0;
}
int set_fails(struct inode *, void *) { return -ENOMEM; }
int choose_first(struct inode *, unsigned long, void *) { return 1; }
}  // namespace

KTEST_LATE(icache, iget5_matches_with_the_callers_test_and_a_failed_set_leaves_nothing) {
  struct test_sb *t = test_sb_create();
  KASSERT_TRUE(t != nullptr);
  static int key_a, key_b;
  struct inode *a = iget5_locked(&t->sb, 7, match_private, set_private, &key_a);
  KASSERT_TRUE(a != nullptr);
  KEXPECT_TRUE(a->i_state & IST_NEW);
  unlock_new_inode(a);
  // Same hash value, another key: another inode.
  struct inode *b = iget5_locked(&t->sb, 7, match_private, set_private, &key_b);
  KASSERT_TRUE(b != nullptr && b != a);
  unlock_new_inode(b);
  KEXPECT_TRUE(ilookup5(&t->sb, 7, match_private, &key_a) == a);
  KEXPECT_TRUE(find_inode_nowait(&t->sb, 7, choose_first, nullptr) != nullptr);

  static int key_c;
  int destroyed = atomic_read(&t->destroyed);
  KEXPECT_TRUE(iget5_locked(&t->sb, 7, match_private, set_fails, &key_c) == nullptr);
  KEXPECT_EQ(destroyed + 1, atomic_read(&t->destroyed));
  KEXPECT_TRUE(ilookup5_nowait(&t->sb, 7, match_private, &key_c) == nullptr);
  iput(a);
  iput(a);
  iput(b);
  test_sb_destroy(t);
}

// The decision at the last reference, per kind of inode: left cached (on the LRU or off it), or
// evicted at once.
KTEST_LATE(icache, last_iput_keeps_or_evicts) {
  static const struct {
    const char *what;
    unsigned int nlink;
    bool hashed, active;
    unsigned long state;       // set before the last iput
    bool evicted, lru;         // after it
    unsigned long state_after;
  } cases[] = {
      {"clean linked hashed", 1, true, true, 0, false, true, IST_REFERENCED},
      {"unlinked", 0, true, true, 0, true, false, 0},
      {"unhashed", 1, false, true, 0, true, false, 0},
      {"dirty", 1, true, true, IST_DIRTY_SYNC, false, false, IST_DIRTY_SYNC | IST_REFERENCED},
      // Lazy time stamps are written first (marked dirty), then the dirty inode stays cached.
      {"dirty time only", 1, true, true, IST_DIRTY_TIME, false, false, IST_DIRTY_SYNC | IST_REFERENCED},
      // A super block going away: written out, then evicted.
      {"shutting down", 1, true, false, IST_DIRTY_SYNC, true, false, 0},
  };
  for (const auto &c : cases) {
    struct test_sb *t = test_sb_create();
    KASSERT_TRUE(t != nullptr);
    struct inode *inode = c.hashed ? cached_inode(&t->sb, 5) : new_inode(&t->sb);
    KASSERT_TRUE(inode != nullptr);
    inode->i_nlink = c.nlink;
    if (!c.nlink) atomic_long_set(&t->sb.s_remove_count, 1);  // counted when it was unlinked
    inode->i_state |= c.state;
    if (!c.active) t->sb.s_flags &= ~MS_ACTIVE;
    long unused = unused_now();
    u64 log = log_seq_now();

    iput(inode);
    KEXPECT_EQ(c.evicted ? 1 : 0, atomic_read(&t->evicted));
    if (!c.evicted) {
      KEXPECT_EQ(c.lru, on_lru(inode));
      KEXPECT_EQ(c.state_after, inode->i_state);
      KEXPECT_EQ(unused + (c.lru ? 1 : 0), unused_now());
      KEXPECT_TRUE(ilookup(&t->sb, 5) == inode);
      iput(inode);
    }
    KEXPECT_EQ(0l, atomic_long_read(&t->sb.s_remove_count));
    KEXPECT_EQ(0, warnings_since(log));
    if (atomic_read(&t->evicted) != (c.evicted ? 1 : 0)) pr_err("ktest: case %s\n", c.what);
    t->sb.s_flags |= MS_ACTIVE;
    if (!c.evicted) inode->i_state &= ~(unsigned long)IST_DIRTY_ALL;  // let unmount take it
    test_sb_destroy(t);
  }
}

KTEST_LATE(icache, lru_walk_gives_a_referenced_inode_a_second_round) {
  struct test_sb *t = test_sb_create();
  KASSERT_TRUE(t != nullptr);
  struct inode *inode = cached_inode(&t->sb, 11);
  KASSERT_TRUE(inode != nullptr);
  iput(inode);
  KASSERT_TRUE(on_lru(inode));
  long unused = unused_now();

  struct shrink_control sc = {GFP_KERNEL, 1, 0, nullptr};
  KEXPECT_EQ(0l, prune_icache_sb(&t->sb, &sc));  // rotated: IST_REFERENCED cleared
  KEXPECT_EQ(0ul, inode->i_state);
  KEXPECT_TRUE(on_lru(inode));
  KEXPECT_EQ(0, atomic_read(&t->evicted));

  sc.nr_to_scan = 1;
  KEXPECT_EQ(1l, prune_icache_sb(&t->sb, &sc));
  KEXPECT_EQ(1, atomic_read(&t->evicted));
  KEXPECT_EQ(unused - 1, unused_now());
  KEXPECT_TRUE(ilookup(&t->sb, 11) == nullptr);

  // An inode taken again while on the LRU is only taken off it.
  inode = cached_inode(&t->sb, 12);
  KASSERT_TRUE(inode != nullptr);
  iput(inode);
  KEXPECT_TRUE(igrab(inode) == inode);
  sc.nr_to_scan = 1;
  KEXPECT_EQ(1l, prune_icache_sb(&t->sb, &sc));
  KEXPECT_TRUE(!on_lru(inode));
  KEXPECT_EQ(1, atomic_read(&t->evicted));
  iput(inode);

  // One with cached pages is stripped of them, not evicted with them (and when they cannot all
  // go, it stays).
  evict_inodes(&t->sb);  // inode 12 went back to the LRU: out of the way
  int evicted = atomic_read(&t->evicted);
  inode = cached_inode(&t->sb, 13);
  KASSERT_TRUE(inode != nullptr);
  iput(inode);
  inode->i_data.nrpages = 1;
  for (int walk = 0; walk < 2; walk++) {  // the first only rotates it
    sc.nr_to_scan = 4;
    KEXPECT_EQ(0l, prune_icache_sb(&t->sb, &sc));
  }
  KEXPECT_EQ(evicted, atomic_read(&t->evicted));
  KEXPECT_TRUE(ilookup(&t->sb, 13) == inode);
  inode->i_data.nrpages = 0;
  iput(inode);
  test_sb_destroy(t);
}

KTEST_LATE(icache, invalidate_leaves_busy_and_dirty_inodes_and_says_so) {
  struct test_sb *t = test_sb_create();
  KASSERT_TRUE(t != nullptr);
  struct inode *clean = cached_inode(&t->sb, 21);
  struct inode *dirty = cached_inode(&t->sb, 22);
  struct inode *busy = cached_inode(&t->sb, 23);
  KASSERT_TRUE(clean && dirty && busy);
  iput(clean);
  dirty->i_state |= IST_DIRTY_SYNC;
  iput(dirty);  // cached off the LRU

  KEXPECT_EQ(1, invalidate_inodes(&t->sb, false));
  KEXPECT_EQ(1, atomic_read(&t->evicted));
  KEXPECT_TRUE(ilookup(&t->sb, 21) == nullptr);
  struct inode *d = ilookup(&t->sb, 22);
  KEXPECT_TRUE(d == dirty);
  iput(d);

  KEXPECT_EQ(1, invalidate_inodes(&t->sb, true));  // the busy one still is
  KEXPECT_EQ(2, atomic_read(&t->evicted));
  iput(busy);
  KEXPECT_EQ(0, invalidate_inodes(&t->sb, true));
  KEXPECT_EQ(3, atomic_read(&t->evicted));
  KEXPECT_TRUE(list_empty(&t->sb.s_inodes));
  test_sb_destroy(t);
}

KTEST_LATE(icache, evict_inodes_takes_every_unused_inode) {
  struct test_sb *t = test_sb_create();
  KASSERT_TRUE(t != nullptr);
  long unused = unused_now();
  for (unsigned long ino = 100; ino < 140; ino++) iput(cached_inode(&t->sb, ino));
  struct inode *held = cached_inode(&t->sb, 140);
  KASSERT_TRUE(held != nullptr);
  KEXPECT_EQ(unused + 40, unused_now());
  evict_inodes(&t->sb);
  KEXPECT_EQ(40, atomic_read(&t->evicted));
  KEXPECT_EQ(unused, unused_now());
  spin_lock(&t->sb.s_inode_list_lock);
  bool only_held = t->sb.s_inodes.next == &held->i_sb_list && t->sb.s_inodes.prev == &held->i_sb_list;
  spin_unlock(&t->sb.s_inode_list_lock);
  KEXPECT_TRUE(only_held);
  iput(held);
  test_sb_destroy(t);
}

KTEST_LATE(icache, iunique_starts_above_the_reserved_and_skips_numbers_in_use) {
  struct test_sb *t = test_sb_create(), *other = test_sb_create();
  KASSERT_TRUE(t != nullptr && other != nullptr);
  unsigned long saved = iunique_counter;
  iunique_counter = 0;  // a fresh counter
  KEXPECT_EQ(101ul, iunique(&t->sb, 100));
  struct inode *used = cached_inode(&t->sb, 102);
  struct inode *elsewhere = cached_inode(&other->sb, 103);  // another super block: not in the way
  KASSERT_TRUE(used && elsewhere);
  KEXPECT_EQ(103ul, iunique(&t->sb, 100));
  KEXPECT_EQ(104ul, iunique(&t->sb, 100));
  KEXPECT_EQ(501ul, iunique(&t->sb, 500));
  iunique_counter = saved > 501 ? saved : 501;
  iput(used);
  iput(elsewhere);
  test_sb_destroy(t);
  test_sb_destroy(other);
}

KTEST_LATE(icache, get_next_ino_skips_zero_across_the_wrap) {
  preempt_disable();  // this CPU's batch throughout
  unsigned int *mine = this_cpu_ptr(&last_ino);
  unsigned int saved_mine = *mine;
  int saved_shared = atomic_read(&shared_last_ino);
  *mine = 0;  // batch used up
  atomic_set(&shared_last_ino, (int)(0u - 2048));
  unsigned int first = get_next_ino();
  KEXPECT_EQ(0u - 2048 + 1, first);
  KEXPECT_EQ((int)(0u - 1024), atomic_read(&shared_last_ino));
  bool zero = false;
  unsigned int last = first;
  for (int i = 0; i < 2048 + 8; i++) {
    last = get_next_ino();
    if (!last) zero = true;
  }
  KEXPECT_TRUE(!zero);
  KEXPECT_TRUE(last < 2048);  // wrapped
  *mine = saved_mine;
  atomic_set(&shared_last_ino, saved_shared);
  preempt_enable();
}

KTEST_LATE(icache, inode_state_reads_seven_tab_separated_numbers) {
  struct test_sb *t = test_sb_create();
  KASSERT_TRUE(t != nullptr);
  iput(cached_inode(&t->sb, 31));  // at least one unused inode

  // The two entries as /proc/sys/fs shows them: the first two counters, and all seven.
  static struct ctl_table entries_table[] = {
      {.procname = "inode-nr", .data = inodes_stat, .maxlen = 2 * sizeof(long), .mode = 0444,
       .proc_handler = proc_nr_inodes},
      {.procname = "inode-state", .data = inodes_stat, .maxlen = 7 * sizeof(long), .mode = 0444,
       .proc_handler = proc_nr_inodes},
  };
  static const struct { struct ctl_table *table; int fields; } entries[] = {{&entries_table[0], 2},
                                                                            {&entries_table[1], 7}};
  for (const auto &e : entries) {
    struct ctl_table *table = e.table;
    char buf[128] = {};
    size_t len = sizeof(buf) - 1;
    loff_t pos = 0;
    KASSERT_EQ(0, table->proc_handler(table, 0, buf, &len, &pos));
    KEXPECT_EQ((loff_t)len, pos);
    KASSERT_TRUE(len > 0 && buf[len - 1] == '\n');
    int tabs = 0;
    for (size_t i = 0; i < len; i++) tabs += buf[i] == '\t';
    KEXPECT_EQ(e.fields - 1, tabs);
    char *p = buf;
    unsigned long v[7];
    for (int i = 0; i < e.fields; i++) {
      v[i] = simple_strtoul(p, &p, 10);
      KEXPECT_TRUE(*p == (i + 1 < e.fields ? '\t' : '\n'));
      p++;
    }
    KEXPECT_TRUE(v[0] >= v[1] && v[1] >= 1);
    for (int i = 2; i < e.fields; i++) KEXPECT_EQ(0ul, v[i]);
    // Read-only: a second read at the end gives nothing.
    len = sizeof(buf);
    KEXPECT_EQ(0, table->proc_handler(table, 0, buf, &len, &pos));
    KEXPECT_EQ(0u, len);
  }
  test_sb_destroy(t);
}

KTEST_LATE(icache, dio_wait_sleeps_until_the_last_request_ends) {
  struct test_sb *t = test_sb_create();
  KASSERT_TRUE(t != nullptr);
  struct inode *inode = new_inode(&t->sb);
  KASSERT_TRUE(inode != nullptr);
  inode_dio_wait(inode);  // none in flight: no wait
  inode_dio_begin(inode);
  inode_dio_begin(inode);
  struct arg {
    struct inode *inode;
    bool done;
  } a = {inode, false};
  struct task_struct *k = start_on_other_cpu(
      [](void *data) -> int {
        auto *x = static_cast<struct arg *>(data);
        inode_dio_wait(x->inode);
        WRITE_ONCE(x->done, true);
        return idle_until_stopped();
      },
      &a);
  KASSERT_TRUE(k != nullptr);
  schedule_timeout_uninterruptible(3);
  inode_dio_end(inode);
  schedule_timeout_uninterruptible(3);
  KEXPECT_TRUE(!READ_ONCE(a.done));  // one request is still in flight
  inode_dio_end(inode);
  KEXPECT_WITHIN(100, READ_ONCE(a.done));
  kthread_stop(k);
  iput(inode);
  test_sb_destroy(t);
}

// ---- Races: both hardware threads -------------------------------------------------------------

namespace {
struct getter_race {
  struct super_block *sb;
  atomic_t ready;
  atomic_t made_new;
  struct inode *got[2];
  bool saw_filled[2];
};

void race_get(struct getter_race *r, int me) {
  atomic_inc(&r->ready);
  while (atomic_read(&r->ready) < 2) barrier();
  struct inode *inode = iget_locked(r->sb, 77);
  r->got[me] = inode;
  if (!inode) return;
  if (inode->i_state & IST_NEW) {
    atomic_inc(&r->made_new);
    schedule_timeout_uninterruptible(2);  // the other must wait this out
    inode->i_private = r;
    unlock_new_inode(inode);
    r->saw_filled[me] = true;
  } else {
    r->saw_filled[me] = inode->i_private == r;
  }
}
}  // namespace

KTEST_LATE(icache, two_igets_of_one_number_make_one_inode) {
  if (num_online_cpus() < 2) return;
  struct test_sb *t = test_sb_create();
  KASSERT_TRUE(t != nullptr);
  struct getter_race r = {};
  r.sb = &t->sb;
  struct task_struct *k = start_on_other_cpu(
      [](void *data) -> int {
        race_get(static_cast<struct getter_race *>(data), 1);
        return idle_until_stopped();
      },
      &r);
  KASSERT_TRUE(k != nullptr);
  race_get(&r, 0);
  KASSERT_WITHIN(200, READ_ONCE(r.got[1]) != nullptr);
  kthread_stop(k);
  KEXPECT_EQ(1, atomic_read(&r.made_new));
  KEXPECT_TRUE(r.got[0] == r.got[1]);
  KEXPECT_TRUE(r.saw_filled[0] && r.saw_filled[1]);
  KEXPECT_EQ(2, atomic_read(&r.got[0]->i_count));
  iput(r.got[0]);
  iput(r.got[1]);
  test_sb_destroy(t);
}

namespace {
struct evict_race {
  struct test_sb *t;
  struct inode *inode;
  struct inode *result;
  int err;
  bool done;
};
int put_last(void *data) {
  auto *e = static_cast<struct evict_race *>(data);
  iput(e->inode);
  return idle_until_stopped();
}
}  // namespace

// While an inode is being evicted, a lookup of its number waits, then makes a fresh one; an
// insert of the number does not count the dying inode as live.
KTEST_LATE(icache, lookups_wait_out_an_eviction) {
  if (num_online_cpus() < 2) return;
  for (int insert = 0; insert < 2; insert++) {
    struct test_sb *t = test_sb_create();
    KASSERT_TRUE(t != nullptr);
    struct evict_race e = {t, cached_inode(&t->sb, 88), nullptr, 1, false};
    KASSERT_TRUE(e.inode != nullptr);
    e.inode->i_nlink = 0;
    atomic_long_set(&t->sb.s_remove_count, 1);
    t->hold_evict = true;
    struct task_struct *k = start_on_other_cpu(put_last, &e);
    KASSERT_TRUE(k != nullptr);
    wait_for_completion(&t->in_evict);  // IST_FREEING, still hashed
    KEXPECT_TRUE(e.inode->i_state & IST_FREEING);
    KEXPECT_TRUE(igrab(e.inode) == nullptr);

    if (!insert) {
      // The lookup below sleeps on the dying inode; a second thread on this CPU lets the
      // eviction go on a little later.
      struct inode *fresh;
      struct task_struct *r = kthread_create(
          [](void *data) -> int {
            auto *tt = static_cast<struct test_sb *>(data);
            schedule_timeout_uninterruptible(3);
            complete(&tt->release_evict);
            return idle_until_stopped();
          },
          t, "icache-release");
      KASSERT_TRUE(!IS_ERR(r));
      kthread_bind(r, this_cpu());
      wake_up_process(r);
      fresh = iget_locked(&t->sb, 88);
      // Only after the eviction: the old inode was destroyed before the fresh one was made.
      KEXPECT_EQ(1, atomic_read(&t->destroyed));
      KASSERT_TRUE(fresh != nullptr);
      KEXPECT_TRUE(fresh->i_state & IST_NEW);
      unlock_new_inode(fresh);
      iput(fresh);
      kthread_stop(r);
    } else {
      struct inode *mine = new_inode(&t->sb);
      KASSERT_TRUE(mine != nullptr);
      mine->i_ino = 88;
      KEXPECT_EQ(0, insert_inode_locked(mine));  // the freeing one is not live
      KEXPECT_EQ(0, atomic_read(&t->destroyed));
      unlock_new_inode(mine);
      complete(&t->release_evict);
      KEXPECT_WITHIN(100, atomic_read(&t->destroyed) == 1);
      KEXPECT_TRUE(ilookup(&t->sb, 88) == mine);
      iput(mine);
      iput(mine);
    }
    kthread_stop(k);
    test_sb_destroy(t);
  }
}

namespace {
struct insert_race {
  struct inode *mine;
  int err;
  bool done;
};
}  // namespace

// An insert that meets a new inode waits for its set-up; when the set-up fails (the inode is
// unhashed and released) the insert succeeds.
KTEST_LATE(icache, insert_waits_for_a_new_inode_and_takes_over_after_its_failure) {
  if (num_online_cpus() < 2) return;
  struct test_sb *t = test_sb_create();
  KASSERT_TRUE(t != nullptr);
  struct inode *failing = iget_locked(&t->sb, 99);
  KASSERT_TRUE(failing != nullptr && (failing->i_state & IST_NEW));
  struct insert_race r = {new_inode(&t->sb), 1, false};
  KASSERT_TRUE(r.mine != nullptr);
  r.mine->i_ino = 99;
  struct task_struct *k = start_on_other_cpu(
      [](void *data) -> int {
        auto *x = static_cast<struct insert_race *>(data);
        x->err = insert_inode_locked(x->mine);
        WRITE_ONCE(x->done, true);
        return idle_until_stopped();
      },
      &r);
  KASSERT_TRUE(k != nullptr);
  schedule_timeout_uninterruptible(3);
  KEXPECT_TRUE(!READ_ONCE(r.done));
  // The failed read: unhash, unlock, release.
  failing->i_nlink = 0;
  atomic_long_set(&t->sb.s_remove_count, 1);
  remove_inode_hash(failing);
  unlock_new_inode(failing);
  iput(failing);
  KEXPECT_WITHIN(100, READ_ONCE(r.done));
  KEXPECT_EQ(0, r.err);
  KEXPECT_EQ(1, atomic_read(&t->evicted));
  kthread_stop(k);
  unlock_new_inode(r.mine);
  KEXPECT_TRUE(ilookup(&t->sb, 99) == r.mine);
  iput(r.mine);
  iput(r.mine);
  test_sb_destroy(t);
}
