// Object LRU lists: adding and removing, the walk and what each callback result does to the list,
// and growing the per-group arrays when an allocation fails half-way.
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include <vorex/errno.h>
#include <vorex/list_lru.h>
#include <vorex/memcontrol.h>
#include "kernel_fixture.h"

namespace {

struct item {
  struct list_head link;
  int id;
};

class ListLru : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture::reset();
    memcg_nr_cache_ids = 0;
    for (int i = 0; i < 4; i++) {
      items[i].id = i;
      INIT_LIST_HEAD(&items[i].link);
    }
  }
  void TearDown() override {
    memcg_nr_cache_ids = 0;
    EXPECT_EQ(0, fixture::live_allocations());
    fixture::reset();
  }
  // The ids on the node list, oldest first.
  static std::string order(struct list_lru *lru) {
    std::string s;
    for (struct list_head *p = lru->node[0].lru.list.next; p != &lru->node[0].lru.list; p = p->next)
      s += char('0' + container_of(p, struct item, link)->id);
    return s;
  }
  item items[4];
};

TEST_F(ListLru, AddAndDeleteOnlyChangeWhatIsThere) {
  struct list_lru lru = {};
  ASSERT_EQ(0, list_lru_init(&lru));
  EXPECT_TRUE(list_lru_add(&lru, &items[0].link));
  EXPECT_TRUE(list_lru_add(&lru, &items[1].link));
  ASSERT_FALSE(list_lru_add(&lru, &items[0].link));  // already listed (else the list is corrupt)
  EXPECT_EQ(2u, list_lru_count_node(&lru, 0));
  EXPECT_EQ("01", order(&lru));
  EXPECT_TRUE(list_lru_del(&lru, &items[0].link));
  EXPECT_FALSE(list_lru_del(&lru, &items[0].link));  // no longer listed
  EXPECT_FALSE(list_lru_del(&lru, &items[2].link));  // never listed
  EXPECT_EQ(1u, list_lru_count_node(&lru, 0));
  EXPECT_EQ(1u, list_lru_count_one(&lru, 0, nullptr));
  EXPECT_EQ("1", order(&lru));
  list_lru_destroy(&lru);
  EXPECT_EQ(nullptr, lru.node);
  list_lru_destroy(&lru);  // a second time: nothing
}

// The callback answers `result` for item 1 (once, for the retry results) and skips the others.
struct walk_state {
  enum lru_status result;
  bool answered;
  std::string calls;
};

enum lru_status walk_cb(struct list_head *p, struct list_lru_one *list, spinlock_t *lock, void *arg) {
  auto *st = static_cast<walk_state *>(arg);
  item *it = container_of(p, struct item, link);
  st->calls += char('0' + it->id);
  if (it->id != 1 || st->answered) return LRU_SKIP;
  if (st->result != LRU_ROTATE) st->answered = true;
  switch (st->result) {
    case LRU_REMOVED:
      list_lru_isolate(list, p);
      break;
    case LRU_REMOVED_RETRY:
      list_lru_isolate(list, p);
      spin_unlock(lock);
      spin_lock(lock);
      break;
    case LRU_RETRY:
      spin_unlock(lock);
      spin_lock(lock);
      break;
    default:
      break;
  }
  return st->result;
}

TEST_F(ListLru, WalkActsOnEachResult) {
  struct Row {
    enum lru_status result;
    unsigned long isolated;
    const char *calls;  // items the callback saw, in order
    const char *left;   // the list afterwards, oldest first
  } const rows[] = {
      {LRU_REMOVED, 1, "0123", "023"},
      {LRU_REMOVED_RETRY, 1, "01023", "023"},  // restarts at the head
      {LRU_ROTATE, 0, "01231", "0231"},        // to the tail, where the walk meets it again
      {LRU_SKIP, 0, "0123", "0123"},
      {LRU_RETRY, 0, "010123", "0123"},        // restarts at the head, item still listed
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.result);
    for (auto &it : items) INIT_LIST_HEAD(&it.link);
    struct list_lru lru = {};
    ASSERT_EQ(0, list_lru_init(&lru));
    for (auto &it : items) ASSERT_TRUE(list_lru_add(&lru, &it.link));
    walk_state st = {r.result, false, ""};
    unsigned long budget = 6;
    EXPECT_EQ(r.isolated, list_lru_walk_one(&lru, 0, nullptr, walk_cb, &st, &budget));
    EXPECT_EQ(r.calls, st.calls);
    EXPECT_EQ(6 - st.calls.size(), budget);
    EXPECT_EQ(r.left, order(&lru));
    EXPECT_EQ(strlen(r.left), list_lru_count_node(&lru, 0));
    list_lru_destroy(&lru);
  }
}

enum lru_status always_retry(struct list_head *, struct list_lru_one *, spinlock_t *, void *arg) {
  ++*static_cast<int *>(arg);
  return LRU_RETRY;
}

TEST_F(ListLru, WalkBudgetBoundsTheCalls) {
  struct list_lru lru = {};
  ASSERT_EQ(0, list_lru_init(&lru));
  for (auto &it : items) ASSERT_TRUE(list_lru_add(&lru, &it.link));
  int calls = 0;
  unsigned long budget = 0;
  EXPECT_EQ(0u, list_lru_walk_node(&lru, 0, always_retry, &calls, &budget));
  EXPECT_EQ(0, calls);
  budget = 7;
  EXPECT_EQ(0u, list_lru_walk_node(&lru, 0, always_retry, &calls, &budget));
  EXPECT_EQ(7, calls);
  EXPECT_EQ(0u, budget);
  EXPECT_EQ(4u, list_lru_count_node(&lru, 0));
  list_lru_destroy(&lru);
}

TEST_F(ListLru, InitFailureLeavesNothing) {
  memcg_nr_cache_ids = 3;
  for (long n = 0; n < 5; n++) {  // node array, group array, three lists
    SCOPED_TRACE(n);
    struct list_lru lru = {};
    fixture::fail_allocs_after(n);
    EXPECT_EQ(-ENOMEM, list_lru_init_memcg(&lru));
    fixture::fail_allocs_after(-1);
    EXPECT_EQ(nullptr, lru.node);
    EXPECT_EQ(0, fixture::live_allocations());
  }
  struct list_lru lru = {};
  ASSERT_EQ(0, list_lru_init_memcg(&lru));
  list_lru_destroy(&lru);
}

struct list_lru_one **groups(struct list_lru *lru) {
  spin_guard g(&lru->node[0].lock);
  return lru->node[0].memcg_lrus;
}

// Two aware LRUs and one unaware, grown from 2 to 5 cache indexes (an array and three lists each).
// The newest LRU is grown first.
TEST_F(ListLru, GrowingGroupArraysFreesEverythingOfAFailedCall) {
  memcg_nr_cache_ids = 2;
  struct list_lru first = {}, plain = {}, second = {};
  ASSERT_EQ(0, list_lru_init_memcg(&first));
  ASSERT_EQ(0, list_lru_init(&plain));
  ASSERT_EQ(0, list_lru_init_memcg(&second));
  const long base = fixture::live_allocations();
  struct list_lru_one **first_groups = groups(&first), **second_groups = groups(&second);

  // The third new list of the first LRU grown fails: its new array and two lists go again.
  fixture::fail_allocs_after(3);
  EXPECT_EQ(-ENOMEM, memcg_update_all_list_lrus(5));
  fixture::fail_allocs_after(-1);
  EXPECT_EQ(base, fixture::live_allocations());
  EXPECT_EQ(second_groups, groups(&second));
  EXPECT_EQ(first_groups, groups(&first));

  // The third new list of the second LRU fails: the first keeps its larger array (the old one
  // freed) without the new lists; the second keeps what it had.
  fixture::fail_allocs_after(7);
  EXPECT_EQ(-ENOMEM, memcg_update_all_list_lrus(5));
  fixture::fail_allocs_after(-1);
  EXPECT_EQ(base, fixture::live_allocations());
  EXPECT_NE(second_groups, groups(&second));
  EXPECT_EQ(first_groups, groups(&first));
  EXPECT_EQ(nullptr, plain.node[0].memcg_lrus);

  ASSERT_EQ(0, memcg_update_all_list_lrus(5));
  memcg_nr_cache_ids = 5;
  EXPECT_EQ(base + 6, fixture::live_allocations());
  EXPECT_EQ(0u, list_lru_count_node(&first, 0));
  list_lru_destroy(&second);
  list_lru_destroy(&plain);
  list_lru_destroy(&first);
}

// A dying group's items go to the head of its parent's list, in their order, with their count;
// the walk of the node then meets them after the node's own list.
TEST_F(ListLru, DrainMovesAGroupsItemsToAnother) {
  memcg_nr_cache_ids = 2;
  struct list_lru lru = {};
  ASSERT_EQ(0, list_lru_init_memcg(&lru));
  auto put = [&](int idx, item &it) {
    list_add_tail(&it.link, &groups(&lru)[idx]->list);
    groups(&lru)[idx]->nr_items++;
  };
  put(0, items[0]);
  put(1, items[1]);
  put(1, items[2]);
  ASSERT_TRUE(list_lru_add(&lru, &items[3].link));  // the node's own list
  memcg_drain_all_list_lrus(1, 0);
  EXPECT_EQ(0, groups(&lru)[1]->nr_items);
  EXPECT_EQ(3, groups(&lru)[0]->nr_items);
  EXPECT_EQ(4u, list_lru_count_node(&lru, 0));
  walk_state st = {LRU_SKIP, true, ""};
  unsigned long budget = 10;
  EXPECT_EQ(0u, list_lru_walk_node(&lru, 0, walk_cb, &st, &budget));
  EXPECT_EQ("3120", st.calls);
  list_lru_destroy(&lru);
}

}  // namespace
