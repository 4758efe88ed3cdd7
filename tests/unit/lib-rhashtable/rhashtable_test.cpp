// Resizable hash tables: the lookup3 hash, parameter normalisation, growth and shrink thresholds,
// entry limits, walkers across resizes, and lookups racing a rehash.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "kernel_fixture.h"
#include "task_fixture.h"

#include <vorex/errno.h>
#include <vorex/jhash.h>
#include <vorex/rhashtable.h>
#include <vorex/slab.h>

namespace {

struct obj {
  u32 key;
  struct rhash_head node;
};

// The key is the u32 in obj, and the table links through node. All other fields stay zero, so each
// test sets only what it checks.
rhashtable_params u32_params() {
  rhashtable_params p{};
  p.key_len = sizeof(u32);
  p.key_offset = offsetof(obj, key);
  p.head_offset = offsetof(obj, node);
  return p;
}

struct RhtTest : testing::Test {
  rhashtable ht{};
  std::vector<obj *> objs;
  void SetUp() override {
    fixture::reset();
    task_fixture::reset();
  }
  void TearDown() override {
    // The objects outlive the table, which each test destroys itself, and they are freed only
    // here.
    for (obj *o : objs) delete o;
  }
  obj *make(u32 key) {
    // Objects are recorded before insertion, so one whose insertion fails is still freed in
    // TearDown.
    objs.push_back(new obj{key, {}});
    return objs.back();
  }
  int insert(u32 key) { return rhashtable_lookup_insert_fast(&ht, &make(key)->node); }
  obj *find(u32 key) { return static_cast<obj *>(rhashtable_lookup_fast(&ht, &key)); }
  // This reads only the current table, so a table attached as next_table does not show until the
  // worker has moved entries into it.
  u32 size() { return ht.table->size; }
};

TEST(Jhash, PublishedLookup3Vectors) {
  // From lookup3.c's self-test (hashlittle).
  EXPECT_EQ(0xdeadbeefu, jhash("", 0, 0));
  EXPECT_EQ(0xbd5b7ddeu, jhash("", 0, 0xdeadbeef));
  EXPECT_EQ(0x17770551u, jhash("Four score and seven years ago", 30, 0));
  EXPECT_EQ(0xcd628161u, jhash("Four score and seven years ago", 30, 1));
}

TEST(Jhash, WordFormMatchesByteFormOnLittleEndianData) {
  std::mt19937 rng(7);
  u32 words[13];
  // Random words are hashed as 4n bytes and as n words. n from 0 to 13 covers empty input and
  // every remainder after whole three-word rounds.
  for (u32 &w : words) w = rng();
  for (u32 n = 0; n <= 13; n++)
    for (u32 seed : {0u, 1u, 0xdeadbeefu}) EXPECT_EQ(jhash(words, 4 * n, seed), jhash2(words, n, seed)) << n;
  // Unaligned keys hash like aligned ones.
  char buf[40];
  memcpy(buf + 1, "Four score and seven years ago", 30);
  EXPECT_EQ(0x17770551u, jhash(buf + 1, 30, 0));
}

TEST_F(RhtTest, InitNormalisesParams) {
  // Key_len 0 without obj_hashfn, a nulls_base of 5, and obj_hashfn without obj_cmpfn are all
  // refused. min_size 3 rises to 4. A size_hint grows by a third and rounds up to a power of two,
  // so 100 gives 256. max_size 100 drops to 64 and sets max_entries to 128. max_entries 1000 drops
  // to 512. Hint 1 with min_size 16 gives 16 buckets.
  struct {
    size_t key_len, size_hint;
    u32 min_size, max_size, max_entries, nulls_base;
    bool obj_hash, obj_cmp;
    int err;
    u32 size, norm_min, norm_max, norm_entries, hash_key_len;
  } cases[] = {
      {0, 0, 0, 0, 0, 0, false, false, -EINVAL, 0, 0, 0, 0, 0},
      {4, 0, 0, 0, 0, 5, false, false, -EINVAL, 0, 0, 0, 0, 0},
      {4, 0, 0, 0, 0, 0, true, false, -EINVAL, 0, 0, 0, 0, 0},
      {0, 0, 0, 0, 0, 0, true, true, 0, 64, 4, 0, 0, 0},
      {4, 0, 3, 0, 0, 1u << 27, false, false, 0, 64, 4, 0, 0, 1},
      {6, 100, 0, 0, 0, 0, false, false, 0, 256, 4, 0, 0, 6},
      {8, 0, 0, 100, 0, 0, false, false, 0, 64, 4, 64, 128, 2},
      {8, 1, 16, 0, 1000, 0, false, false, 0, 16, 16, 0, 512, 2},
  };
  for (const auto &c : cases) {
    rhashtable_params p = u32_params();
    p.key_len = c.key_len;
    p.size_hint = c.size_hint;
    p.min_size = c.min_size;
    p.max_size = c.max_size;
    p.max_entries = c.max_entries;
    p.nulls_base = c.nulls_base;
    if (c.obj_hash) p.obj_hashfn = [](const void *, u32, u32) -> u32 { return 0; };
    if (c.obj_cmp) p.obj_cmpfn = [](rhashtable_compare_arg *, const void *) { return 0; };
    SCOPED_TRACE(testing::Message() << "key_len " << c.key_len << " hint " << c.size_hint);
    ASSERT_EQ(c.err, rhashtable_init(&ht, &p));
    if (c.err) continue;
    EXPECT_EQ(c.size, size());
    EXPECT_EQ(c.norm_min, ht.params.min_size);
    EXPECT_EQ(c.norm_max, ht.params.max_size);
    EXPECT_EQ(c.norm_entries, ht.params.max_entries);
    EXPECT_EQ(c.hash_key_len, ht.hash_key_len);
    // Key lengths that are a multiple of 4 hash as words, and others as bytes. hash_key_len counts
    // in the same unit, so 4 gives 1, 8 gives 2 and 6 gives 6.
    EXPECT_EQ(c.key_len % 4 ? (rht_hashfn_t)rhashtable_jhash : (rht_hashfn_t)rhashtable_jhash2, ht.params.hashfn);
    // Every chain starts as its bucket's nulls marker.
    EXPECT_EQ((uintptr_t)(((c.nulls_base + 3) << 1) | 1), (uintptr_t)ht.table->buckets[3]);
    rhashtable_destroy(&ht);
  }
  EXPECT_EQ(0, fixture::live_allocations());
}

TEST_F(RhtTest, GrowsWhenThe49thElementGoesIntoA64BucketTable) {
  rhashtable_params p = u32_params();
  ASSERT_EQ(0, rhashtable_init(&ht, &p));
  // Growth is scheduled only once the count passes three quarters of the buckets: 48 of 64 is
  // exactly 75 %, and 49 is over it.
  for (u32 k = 0; k < 48; k++) ASSERT_EQ(0, insert(k));
  EXPECT_EQ(0, task_fixture::pending_work());
  ASSERT_EQ(0, insert(48));
  EXPECT_EQ(1, task_fixture::pending_work());
  task_fixture::run_work();
  EXPECT_EQ(128u, size());
  for (u32 k = 0; k < 49; k++) EXPECT_EQ(k, find(k) ? find(k)->key : ~0u);
  EXPECT_EQ(nullptr, find(49));
  // The old table goes after a grace period.
  fixture::rcu_grace_period();
  rhashtable_destroy(&ht);
  EXPECT_EQ(0, fixture::live_allocations());
}

TEST_F(RhtTest, MaxSizeCapsTheTableAndMaxEntriesTheCount) {
  rhashtable_params p = u32_params();
  // max_size 64 also sets max_entries to 128, so the 129th insertion is refused and not counted.
  // The worker runs after every insert but cannot grow the table past 64 buckets.
  p.max_size = 64;
  ASSERT_EQ(0, rhashtable_init(&ht, &p));
  for (u32 k = 0; k < 128; k++) {
    ASSERT_EQ(0, insert(k)) << k;
    task_fixture::run_work();
  }
  EXPECT_EQ(64u, size());
  EXPECT_EQ(-E2BIG, insert(1000));
  EXPECT_EQ(128u, rht_element_count(&ht));
  rhashtable_destroy(&ht);
}

TEST_F(RhtTest, DuplicatesAndDoubleRemoval) {
  rhashtable_params p = u32_params();
  ASSERT_EQ(0, rhashtable_init(&ht, &p));
  obj *a = make(7);
  ASSERT_EQ(0, rhashtable_lookup_insert_fast(&ht, &a->node));
  // The looking insertion refuses a second key 7 with -EEXIST, and its object stays unlinked.
  EXPECT_EQ(-EEXIST, insert(7));
  // The plain insertion does not look for duplicates.
  obj *b = make(7);
  EXPECT_EQ(0, rhashtable_insert_fast(&ht, &b->node));
  EXPECT_EQ(2u, rht_element_count(&ht));
  EXPECT_EQ(0, rhashtable_remove_fast(&ht, &a->node));
  // A second removal of the same node finds nothing to unlink.
  EXPECT_EQ(-ENOENT, rhashtable_remove_fast(&ht, &a->node));
  EXPECT_EQ(b, find(7));
  EXPECT_EQ(0, rhashtable_remove_fast(&ht, &b->node));
  EXPECT_EQ(nullptr, find(7));
  EXPECT_EQ(0u, rht_element_count(&ht));
  rhashtable_destroy(&ht);
}

TEST_F(RhtTest, AutoShrinkBelow30Percent) {
  rhashtable_params p = u32_params();
  p.size_hint = 150;  // 200 rounded up: 256 buckets
  p.min_size = 16;
  p.auto_shrink = true;
  ASSERT_EQ(0, rhashtable_init(&ht, &p));
  ASSERT_EQ(256u, size());
  for (u32 k = 0; k < 150; k++) ASSERT_EQ(0, insert(k));
  EXPECT_EQ(0, task_fixture::pending_work());
  u32 k = 0;
  // objs holds the objects in key order, so this removes keys 0 to 73 and stops at 76 entries with
  // k = 74.
  for (; rht_element_count(&ht) > 76; k++) ASSERT_EQ(0, rhashtable_remove_fast(&ht, &objs[k]->node));
  EXPECT_EQ(0, task_fixture::pending_work());  // 76 is not below 30 % of 256
  // The 75th removal leaves 75 entries and k = 75, and it schedules the shrink.
  ASSERT_EQ(0, rhashtable_remove_fast(&ht, &objs[k++]->node));
  EXPECT_EQ(1, task_fixture::pending_work());
  task_fixture::run_work();
  EXPECT_EQ(128u, size());  // 75 x 1.5 = 112, rounded up
  // Keys 75 to 149 remain after the move into 128 buckets.
  for (u32 i = 0; i < 150; i++) EXPECT_EQ(i >= k, find(i) != nullptr) << i;
  // Never below min_size.
  for (; k < 150; k++) ASSERT_EQ(0, rhashtable_remove_fast(&ht, &objs[k]->node));
  task_fixture::run_work();
  // With every entry gone, the shrink stops at min_size 16.
  EXPECT_EQ(16u, size());
  fixture::rcu_grace_period();
  rhashtable_destroy(&ht);
}

// Inserting past 100 % while the worker has not run attaches a bigger table on the spot; new
// entries go there, and a walk that runs into it reports -EAGAIN and still sees each entry once.
TEST_F(RhtTest, WalkerCrossingIntoTheNextTable) {
  rhashtable_params p = u32_params();
  ASSERT_EQ(0, rhashtable_init(&ht, &p));
  for (u32 k = 0; k < 80; k++) ASSERT_EQ(0, insert(k));
  ASSERT_NE(nullptr, ht.table->next_table);
  EXPECT_EQ(128u, ht.table->next_table->size);
  // Keys placed only in the attached table must still be found by lookups.
  for (u32 k = 0; k < 80; k++) ASSERT_NE(nullptr, find(k)) << k;

  rhashtable_iter it;
  ASSERT_EQ(0, rhashtable_walk_init(&ht, &it, GFP_KERNEL));
  ASSERT_EQ(0, rhashtable_walk_start(&it));
  std::map<u32, int> seen;
  int again = 0;
  for (;;) {
    void *e = rhashtable_walk_next(&it);
    if (!e) break;
    if (IS_ERR(e)) {
      EXPECT_EQ(-EAGAIN, PTR_ERR(e));
      again++;
      continue;
    }
    seen[static_cast<obj *>(e)->key]++;
  }
  rhashtable_walk_stop(&it);
  rhashtable_walk_exit(&it);
  // The single -EAGAIN marks the one crossing from the 64-bucket table into the attached one.
  EXPECT_EQ(1, again);
  ASSERT_EQ(80u, seen.size());
  for (auto &[k, n] : seen) EXPECT_EQ(1, n) << k;

  task_fixture::run_work();
  EXPECT_EQ(128u, size());
  EXPECT_EQ(nullptr, ht.table->next_table);
  for (u32 k = 0; k < 80; k++) EXPECT_NE(nullptr, find(k)) << k;
  fixture::rcu_grace_period();
  rhashtable_destroy(&ht);
  EXPECT_EQ(0, fixture::live_allocations());
}

TEST_F(RhtTest, StoppedWalkerLearnsOfTheRehash) {
  rhashtable_params p = u32_params();
  ASSERT_EQ(0, rhashtable_init(&ht, &p));
  // 40 entries stay below the 48 that would schedule growth, so the walk resumes in the same
  // table.
  for (u32 k = 0; k < 40; k++) ASSERT_EQ(0, insert(k));
  rhashtable_iter it;
  ASSERT_EQ(0, rhashtable_walk_init(&ht, &it, GFP_KERNEL));
  ASSERT_EQ(0, rhashtable_walk_start(&it));
  std::set<u32> seen;
  for (int i = 0; i < 10; i++) seen.insert(static_cast<obj *>(rhashtable_walk_next(&it))->key);
  rhashtable_walk_stop(&it);
  // Unchanged table: the walk resumes where it stopped.
  ASSERT_EQ(0, rhashtable_walk_start(&it));
  for (int i = 0; i < 5; i++) seen.insert(static_cast<obj *>(rhashtable_walk_next(&it))->key);
  rhashtable_walk_stop(&it);
  EXPECT_EQ(15u, seen.size());

  // 60 entries pass 48, so the worker moves everything into a 128-bucket table.
  for (u32 k = 40; k < 60; k++) ASSERT_EQ(0, insert(k));
  task_fixture::run_work();
  ASSERT_EQ(128u, size());
  fixture::rcu_grace_period();  // the old table is gone; the walker must not touch it

  EXPECT_EQ(-EAGAIN, rhashtable_walk_start(&it));
  // Starting over in the new table visits everything.
  it.slot = it.skip = 0;
  seen.clear();
  for (void *e; (e = rhashtable_walk_next(&it));) {
    ASSERT_FALSE(IS_ERR(e));
    EXPECT_TRUE(seen.insert(static_cast<obj *>(e)->key).second);
  }
  rhashtable_walk_stop(&it);
  rhashtable_walk_exit(&it);
  EXPECT_EQ(60u, seen.size());
  rhashtable_destroy(&ht);
}

// Keys crafted to collide: the 17th entry of one chain forces a re-seed into a new table of the
// same size instead of a longer chain.
TEST_F(RhtTest, ChainLimit) {
  for (bool limit : {true, false}) {
    rhashtable_params p = u32_params();
    // A constant hash puts every key in one bucket's chain.
    p.hashfn = [](const void *, u32, u32) -> u32 { return 0; };
    p.no_chain_limit = !limit;
    ASSERT_EQ(0, rhashtable_init(&ht, &p));
    for (u32 k = 0; k < 16; k++) ASSERT_EQ(0, insert(k));
    // With the limit, the 17th entry goes into a re-seeded table. Without it, the entry lengthens
    // the same chain. Both succeed.
    EXPECT_EQ(0, insert(16));
    if (limit) {
      // A re-seeded table of the same size is attached and takes the new entry.
      ASSERT_NE(nullptr, ht.table->next_table);
      EXPECT_EQ(64u, ht.table->next_table->size);
      EXPECT_EQ(1, task_fixture::pending_work());
    } else {
      EXPECT_EQ(nullptr, ht.table->next_table);
    }
    task_fixture::run_work();
    for (u32 k = 0; k < 17; k++) EXPECT_NE(nullptr, find(k));
    fixture::rcu_grace_period();
    rhashtable_destroy(&ht);
  }
}

TEST_F(RhtTest, FreeAndDestroyReachesEntriesOfAPendingTable) {
  rhashtable_params p = u32_params();
  ASSERT_EQ(0, rhashtable_init(&ht, &p));
  std::vector<obj *> heap;
  for (u32 k = 0; k < 100; k++) {
    // Entries come from kmalloc, so the free callback can kfree them and the allocation count can
    // return to 0.
    obj *o = static_cast<obj *>(kmalloc(sizeof(obj), GFP_KERNEL));
    o->key = k;
    ASSERT_EQ(0, rhashtable_lookup_insert_fast(&ht, &o->node));
  }
  ASSERT_NE(nullptr, ht.table->next_table);  // the worker never ran
  int freed = 0;
  // The callback runs once per entry across the current and the attached table, with &freed as its
  // argument. No work is left pending afterwards.
  rhashtable_free_and_destroy(
      &ht, [](void *ptr, void *arg) { ++*static_cast<int *>(arg); kfree(ptr); }, &freed);
  EXPECT_EQ(100, freed);
  EXPECT_EQ(0, task_fixture::pending_work());
  EXPECT_EQ(0, fixture::live_allocations());
}

TEST_F(RhtTest, AllocationFailureLeavesTheTableUsable) {
  rhashtable_params p = u32_params();
  ASSERT_EQ(0, rhashtable_init(&ht, &p));
  for (u32 k = 0; k < 49; k++) ASSERT_EQ(0, insert(k));
  // From here every allocation fails, so the scheduled growth cannot get its 128-bucket table.
  fixture::fail_allocs_after(0);
  task_fixture::run_work();  // the expansion fails quietly
  EXPECT_EQ(64u, size());
  // Keys 49 to 64 still fit into the 64 buckets.
  for (u32 k = 49; k < 65; k++) ASSERT_EQ(0, insert(k));
  // Past 100 % the on-the-spot allocation fails: -ENOMEM, and the worker is asked to retry.
  EXPECT_EQ(-ENOMEM, insert(65));
  fixture::fail_allocs_after(-1);
  task_fixture::run_work();
  EXPECT_EQ(128u, size());
  // This insert makes a fresh object. The one from the refused attempt was never linked and is
  // freed in TearDown.
  EXPECT_EQ(0, insert(65));
  for (u32 k = 0; k < 66; k++) EXPECT_NE(nullptr, find(k));
  fixture::rcu_grace_period();
  rhashtable_destroy(&ht);
}

TEST_F(RhtTest, RandomEditsAgainstStdMap) {
  rhashtable_params p = u32_params();
  p.auto_shrink = true;
  p.min_size = 8;
  ASSERT_EQ(0, rhashtable_init(&ht, &p));
  std::mt19937 rng(12345);
  std::map<u32, obj *> model;
  for (int step = 0; step < 20000; step++) {
    // For keys 0 to 1999 over 20000 steps, an absent key is inserted. A present one is removed two
    // times in three, and otherwise re-inserted to get -EEXIST.
    u32 key = rng() % 2000;
    auto it = model.find(key);
    if (it == model.end()) {
      obj *o = make(key);
      ASSERT_EQ(0, rhashtable_lookup_insert_fast(&ht, &o->node));
      model[key] = o;
    } else if (rng() % 3) {
      ASSERT_EQ(0, rhashtable_remove_fast(&ht, &it->second->node));
      model.erase(it);
    } else {
      ASSERT_EQ(-EEXIST, insert(key));
    }
    // Worker runs and grace periods land at random steps, so grows, shrinks down to min_size 8,
    // and frees of old tables interleave with the edits.
    if (rng() % 50 == 0) task_fixture::run_work();
    if (rng() % 500 == 0) fixture::rcu_grace_period();
  }
  task_fixture::run_work();
  ASSERT_EQ(model.size(), rht_element_count(&ht));
  // Every key, present or not, must give back exactly the model's object or nullptr.
  for (u32 k = 0; k < 2000; k++) ASSERT_EQ(model.count(k) ? model[k] : nullptr, find(k)) << k;
  fixture::rcu_grace_period();
  rhashtable_destroy(&ht);
  EXPECT_EQ(0, fixture::live_allocations());
}

// A reader looking every key up while the worker moves entries into bigger tables never misses
// one: an entry is linked into its new chain before it leaves the old one.
TEST_F(RhtTest, LookupsNeverMissDuringRehash) {
  rhashtable_params p = u32_params();
  ASSERT_EQ(0, rhashtable_init(&ht, &p));
  for (u32 k = 0; k < 40; k++) ASSERT_EQ(0, insert(k));
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0};
  // Old tables are freed only at the grace period after the reader has stopped, so a lookup still
  // walking a retired table reads live memory.
  std::thread reader([&] {
    while (!stop.load()) {
      for (u32 k = 0; k < 40; k++) {
        rcu_read_lock();
        if (!rhashtable_lookup_fast(&ht, &k)) misses++;
        rcu_read_unlock();
      }
    }
  });
  for (u32 k = 40; k < 3000; k++) {
    ASSERT_EQ(0, insert(k));
    task_fixture::run_work();
  }
  stop = true;
  reader.join();
  EXPECT_EQ(0, misses.load());
  // 3000 entries exceed three quarters of 2048 (1536) but not of 4096 (3072), so growth stops at
  // 4096 buckets.
  EXPECT_EQ(4096u, size());
  fixture::rcu_grace_period();
  rhashtable_destroy(&ht);
}

}  // namespace
