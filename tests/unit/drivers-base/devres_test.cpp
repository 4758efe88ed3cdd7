// Managed resources on a fake device: release order, groups, lookups and the counts that
// devres_release_all reports.
#include <gtest/gtest.h>

#include <string>

#include "kernel_fixture.h"

#include <vorex/device.h>

namespace {

std::string g_released;
void note_release(struct device *, void *res) { g_released += *static_cast<char *>(res); }
int same_char(struct device *, void *res, void *data) { return *static_cast<char *>(res) == *static_cast<char *>(data); }

struct DevresTest : testing::Test {
  struct device dev {};
  long before;
  void SetUp() override {
    fixture::reset();
    g_released.clear();
    INIT_LIST_HEAD(&dev.devres_head);
    spin_lock_init(&dev.devres_lock);
    before = fixture::live_allocations();
  }
  void TearDown() override {
    devres_release_all(&dev);
    EXPECT_EQ(before, fixture::live_allocations());
  }
  void *res(char name) {
    auto *p = static_cast<char *>(devres_alloc(note_release, 1, GFP_KERNEL));
    EXPECT_NE(nullptr, p);
    *p = name;
    devres_add(&dev, p);
    return p;
  }
  void adds(const char *names) {
    for (; *names; names++) res(*names);
  }
};

TEST_F(DevresTest, ReleaseAllNewestFirstAndCountsResourcesOnly) {
  adds("AB");
  void *g = devres_open_group(&dev, nullptr, GFP_KERNEL);
  ASSERT_NE(nullptr, g);
  adds("C");
  devres_close_group(&dev, nullptr);
  devres_open_group(&dev, nullptr, GFP_KERNEL);  // left open
  EXPECT_EQ(3, devres_release_all(&dev));          // markers are not counted
  EXPECT_EQ("CBA", g_released);
  EXPECT_TRUE(list_empty(&dev.devres_head));
  EXPECT_EQ(0, devres_release_all(&dev));
}

// Each row: what is acquired (letters are resources, '(' opens a group, ')' closes the newest
// open one), which group is released (by the order of its '('), what is released, and what the
// device keeps afterwards, released at the end.
struct GroupCase {
  const char *build;
  int group;
  const char *released;
  int count;
  const char *left;
};

TEST_F(DevresTest, ReleaseGroupTakesOnlyWhatLiesInside) {
  const GroupCase cases[] = {
      {"A(BC)D", 0, "CB", 2, "DA"},        // closed: between its markers
      {"A(BC", 0, "CB", 2, "A"},           // open: everything after its marker
      {"A(B(C)D)E", 0, "DCB", 3, "EA"},    // a nested group wholly inside goes with it
      {"A(B(C)D)E", 1, "C", 1, "EDBA"},    // the inner one alone
      {"(A(B)C(D", 1, "B", 1, "DCA"},      // closed inner group between open ones
      {"(A(B)C(D", 2, "D", 1, "CBA"},
  };
  for (const GroupCase &c : cases) {
    SCOPED_TRACE(c.build);
    g_released.clear();
    void *ids[8];
    int nr = 0;
    for (const char *p = c.build; *p; p++) {
      if (*p == '(')
        ids[nr++] = devres_open_group(&dev, nullptr, GFP_KERNEL);
      else if (*p == ')')
        devres_close_group(&dev, nullptr);
      else
        res(*p);
    }
    EXPECT_EQ(c.count, devres_release_group(&dev, ids[c.group]));
    EXPECT_EQ(c.released, g_released);
    g_released.clear();
    devres_release_all(&dev);
    EXPECT_EQ(c.left, g_released);
    EXPECT_EQ(before, fixture::live_allocations());
  }
  EXPECT_EQ(0, fixture::warnings());
}

TEST_F(DevresTest, GroupIdsRemoveAndMissingGroups) {
  static int key;
  EXPECT_EQ(&key, devres_open_group(&dev, &key, GFP_KERNEL));
  adds("A");
  void *anon = devres_open_group(&dev, nullptr, GFP_KERNEL);
  adds("B");
  devres_close_group(&dev, nullptr);  // the newest open one: anon
  adds("C");
  devres_close_group(&dev, &key);     // by id
  devres_remove_group(&dev, anon);    // B now belongs to key's group
  EXPECT_EQ(3, devres_release_group(&dev, &key));
  EXPECT_EQ("CBA", g_released);
  EXPECT_EQ(0, fixture::warnings());

  EXPECT_EQ(0, devres_release_group(&dev, &key));  // gone
  devres_close_group(&dev, nullptr);
  devres_remove_group(&dev, anon);
  EXPECT_EQ(3, fixture::warnings());
}

TEST_F(DevresTest, FindGetRemoveDestroyRelease) {
  adds("AB");
  char a = 'A', z = 'Z';
  EXPECT_EQ('B', *static_cast<char *>(devres_find(&dev, note_release, nullptr, nullptr)));  // newest
  EXPECT_EQ('A', *static_cast<char *>(devres_find(&dev, note_release, same_char, &a)));
  EXPECT_EQ(nullptr, devres_find(&dev, note_release, same_char, &z));

  auto *dup = static_cast<char *>(devres_alloc(note_release, 1, GFP_KERNEL));
  *dup = 'A';
  long with_dup = fixture::live_allocations();
  void *got = devres_get(&dev, dup, same_char, &a);  // a like record exists: the new one is freed
  EXPECT_EQ('A', *static_cast<char *>(got));
  EXPECT_NE(static_cast<void *>(dup), got);
  EXPECT_EQ(with_dup - 1, fixture::live_allocations());

  void *removed = devres_remove(&dev, note_release, same_char, &a);
  ASSERT_NE(nullptr, removed);
  EXPECT_EQ("", g_released);
  devres_free(removed);
  devres_free(nullptr);
  EXPECT_EQ(-ENOENT, devres_destroy(&dev, note_release, same_char, &a));
  EXPECT_EQ(0, devres_release(&dev, note_release, nullptr, nullptr));
  EXPECT_EQ("B", g_released);
  EXPECT_EQ(-ENOENT, devres_release(&dev, note_release, nullptr, nullptr));
}

int g_action_runs;
void action(void *data) { g_action_runs += *static_cast<int *>(data); }

TEST_F(DevresTest, ManagedMemoryAndActions) {
  g_action_runs = 0;
  int one = 1, ten = 10;
  ASSERT_EQ(0, devm_add_action(&dev, action, &one));
  ASSERT_EQ(0, devm_add_action(&dev, action, &ten));
  devm_remove_action(&dev, action, &ten);  // not run
  EXPECT_EQ(0, g_action_runs);

  char *s = devm_kstrdup(&dev, "serial8250", GFP_KERNEL);
  EXPECT_STREQ("serial8250", s);
  EXPECT_EQ(nullptr, devm_kstrdup(&dev, nullptr, GFP_KERNEL));
  EXPECT_STREQ("ttyS3:64", devm_kasprintf(&dev, GFP_KERNEL, "ttyS%d:%u", 3, 64u));
  const unsigned char bytes[3] = {1, 2, 3};
  EXPECT_EQ(0, memcmp(bytes, devm_kmemdup(&dev, bytes, 3, GFP_KERNEL), 3));
  auto *z = static_cast<unsigned char *>(devm_kzalloc(&dev, 64, GFP_KERNEL));
  ASSERT_NE(nullptr, z);
  EXPECT_EQ(0u, z[0] | z[63]);
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(z) % 8);
  devm_kfree(&dev, s);
  EXPECT_EQ(0, fixture::warnings());
  char stranger[4];
  devm_kfree(&dev, stranger);  // not this device's: a warning, nothing freed
  EXPECT_EQ(1, fixture::warnings());

  EXPECT_EQ(4, devres_release_all(&dev));  // one action, three allocations
  EXPECT_EQ(1, g_action_runs);
}

TEST_F(DevresTest, HugeSizesAreRefusedNotWrapped) {
  for (size_t size : {~(size_t)0, ~(size_t)0 - 7, ~(size_t)0 - 16}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(nullptr, devres_alloc(note_release, size, GFP_KERNEL));
    EXPECT_EQ(nullptr, devm_kmalloc(&dev, size, GFP_KERNEL));
  }
  EXPECT_TRUE(list_empty(&dev.devres_head));
}

TEST_F(DevresTest, OutOfMemoryAndUninitialisedDevice) {
  fixture::fail_allocs_after(0);
  EXPECT_EQ(nullptr, devm_kmalloc(&dev, 8, GFP_KERNEL));
  EXPECT_EQ(nullptr, devres_open_group(&dev, nullptr, GFP_KERNEL));
  EXPECT_EQ(-ENOMEM, devm_add_action(&dev, action, nullptr));
  fixture::fail_allocs_after(-1);
  EXPECT_TRUE(list_empty(&dev.devres_head));

  struct device fresh {};
  EXPECT_EQ(-ENODEV, devres_release_all(&fresh));
  EXPECT_EQ(1, fixture::warnings());
}

}  // namespace
