// Reference-counted lists: order of the add forms, iteration across removals, the dead mark,
// the put hook, and klist_remove waiting for iterators to move on.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kernel_fixture.h"

#include <vorex/klist.h>

namespace {

struct item {
  int id;
  klist_node n;
};

std::vector<int> g_put;
int g_get;
void get_hook(klist_node *) { g_get++; }
void put_hook(klist_node *n) { g_put.push_back(container_of(n, item, n)->id); }

struct KlistTest : testing::Test {
  klist k;
  item it[6];
  void SetUp() override {
    fixture::reset();
    g_put.clear();
    g_get = 0;
    klist_init(&k, get_hook, put_hook);
    for (int i = 0; i < 6; i++) it[i].id = i;
  }
  std::vector<int> walk(bool forward = true) {
    std::vector<int> out;
    klist_iter i;
    klist_iter_init(&k, &i);
    while (klist_node *n = forward ? klist_next(&i) : klist_prev(&i)) out.push_back(container_of(n, item, n)->id);
    klist_iter_exit(&i);
    return out;
  }
};

TEST_F(KlistTest, AddFormsAndBothDirections) {
  EXPECT_EQ(std::vector<int>{}, walk());
  klist_add_tail(&it[1].n, &k);
  klist_add_head(&it[0].n, &k);
  klist_add_tail(&it[4].n, &k);
  klist_add_behind(&it[2].n, &it[1].n);
  klist_add_before(&it[3].n, &it[4].n);
  EXPECT_EQ(5, g_get);
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), walk());
  EXPECT_EQ((std::vector<int>{4, 3, 2, 1, 0}), walk(false));
  EXPECT_TRUE(klist_node_attached(&it[2].n));
  EXPECT_EQ(&k, it[2].n.owner);
  EXPECT_TRUE(g_put.empty());
  EXPECT_EQ(0, fixture::warnings());
}

TEST_F(KlistTest, DeletingTheNodeAnIteratorStandsOn) {
  for (int i = 0; i < 4; i++) klist_add_tail(&it[i].n, &k);
  klist_iter i;
  klist_iter_init(&k, &i);
  ASSERT_EQ(&it[0].n, klist_next(&i));
  ASSERT_EQ(&it[1].n, klist_next(&i));
  klist_del(&it[1].n);
  // Dead but still linked: the iterator holds it; other walks pass over it.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(&k) | 1, reinterpret_cast<uintptr_t>(it[1].n.owner));
  EXPECT_TRUE(g_put.empty());
  EXPECT_EQ((std::vector<int>{0, 2, 3}), walk());
  // Stepping off releases it: it leaves the ring and the put hook runs once.
  ASSERT_EQ(&it[2].n, klist_next(&i));
  EXPECT_EQ(std::vector<int>{1}, g_put);
  EXPECT_FALSE(klist_node_attached(&it[1].n));
  EXPECT_EQ(LIST_POISON1, it[1].n.link.next);
  // A dead node in the middle of the walk is skipped.
  klist_del(&it[3].n);
  EXPECT_EQ(nullptr, klist_next(&i));
  klist_iter_exit(&i);
  klist_iter_exit(&i);  // nothing held: nothing happens
  EXPECT_EQ((std::vector<int>{1, 3}), g_put);
  EXPECT_EQ((std::vector<int>{0, 2}), walk());
  EXPECT_EQ(0, fixture::warnings());
}

TEST_F(KlistTest, IterInitNode) {
  klist_add_tail(&it[0].n, &k);
  klist_add_tail(&it[1].n, &k);
  klist_iter i;
  klist_iter_init_node(&k, &i, &it[0].n);
  EXPECT_EQ(&it[0].n, i.cur_node);
  EXPECT_EQ(2u, it[0].n.ref.refcount);
  EXPECT_EQ(&it[1].n, klist_next(&i));
  klist_iter_exit(&i);
  // A node whose count reached 0 is not taken: the walk starts before the first node.
  klist_del(&it[0].n);
  klist_iter_init_node(&k, &i, &it[0].n);
  EXPECT_EQ(nullptr, i.cur_node);
  EXPECT_EQ(&it[1].n, klist_next(&i));
  klist_iter_exit(&i);
}

TEST_F(KlistTest, MisuseWarnsWithTheListsLineNumbers) {
  klist_add_tail(&it[0].n, &k);
  klist_iter i;
  klist_iter_init_node(&k, &i, &it[0].n);
  klist_del(&it[0].n);
  fixture::clear_log();
  klist_del(&it[0].n);  // already dead; drops the iterator's reference and releases it
  EXPECT_EQ(1, fixture::warnings());
  EXPECT_NE(std::string::npos, fixture::log().find("lib/klist")) << fixture::log();
  EXPECT_NE(std::string::npos, fixture::log().find("69")) << fixture::log();
  EXPECT_EQ(std::vector<int>{0}, g_put);
}

// klist_remove returns only once the iterator standing on the node has moved on.
TEST_F(KlistTest, RemoveWaitsForTheIterator) {
  for (int i = 0; i < 3; i++) klist_add_tail(&it[i].n, &k);
  klist_iter i;
  klist_iter_init(&k, &i);
  ASSERT_EQ(&it[0].n, klist_next(&i));
  ASSERT_EQ(&it[1].n, klist_next(&i));
  std::atomic<bool> returned{false};
  std::thread remover([&] {
    klist_remove(&it[1].n);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(&it[2].n, klist_next(&i));
  remover.join();
  EXPECT_TRUE(returned.load());
  EXPECT_FALSE(klist_node_attached(&it[1].n));
  klist_iter_exit(&i);
  EXPECT_EQ(std::vector<int>{1}, g_put);
  EXPECT_EQ((std::vector<int>{0, 2}), walk());
}

}  // namespace
