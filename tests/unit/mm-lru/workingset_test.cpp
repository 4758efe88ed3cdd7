// Working-set shadow entries: their encoding, the refault decision, and how many shadow nodes the
// shrinker lets stay. The node counters are the memory fixture's.
#include <gtest/gtest.h>

#include <vorex/list_lru.h>
#include <vorex/memcontrol.h>
#include <vorex/mm_types.h>
#include <vorex/shrinker.h>
#include <vorex/swap.h>
#include <vorex/vmstat.h>
#include "kernel_fixture.h"
#include "mm_fixture.h"

namespace {

class Workingset : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture::reset();
    mmfix::build();
    bucket_order = 0;
    atomic_long_set(&lruvec()->inactive_age, 0);
  }
  void TearDown() override {
    bucket_order = 0;
    memory_cgrp_subsys_enabled_key.enabled = 0;
    mmfix::free_all();
  }
  static struct lruvec *lruvec() { return &contig_page_data.lruvec; }
  static long node_stat(enum node_stat_item item) { return atomic_long_read(&contig_page_data.vm_stat[item]); }
  static void set_node_stat(enum node_stat_item item, long v) {
    mod_node_page_state(&contig_page_data, item, v - node_stat(item));
  }
};

TEST_F(Workingset, EvictionPacksTheAgeAfterIt) {
  struct page page = {};
  atomic_long_set(&lruvec()->inactive_age, 4);
  EXPECT_EQ((void *)0x140002ul, workingset_eviction(nullptr, &page));
  EXPECT_EQ(5, atomic_long_read(&lruvec()->inactive_age));
  // Coarsened stamps: with bucket_order 3, ages 40 to 47 share a stamp of 5.
  bucket_order = 3;
  atomic_long_set(&lruvec()->inactive_age, 46);
  EXPECT_EQ((void *)0x140002ul, workingset_eviction(nullptr, &page));
  // Activations age the vector as evictions do.
  workingset_activation(&page);
  EXPECT_EQ(48, atomic_long_read(&lruvec()->inactive_age));
}

TEST_F(Workingset, RefaultActivatesWithinTheActiveList) {
  set_node_stat(NR_ACTIVE_FILE, 10);
  struct Row {
    unsigned int bucket_order;
    unsigned long shadow;
    long age_now;
    bool activate;
  } const rows[] = {
      {0, 0x140002, 5 + 10, true},           // distance 10 = the active file pages
      {0, 0x140002, 5 + 11, false},
      {0, 0x140002, 5 + 0x4000 + 3, true},   // the distance is taken in 14 bits
      {0, 0xfffc0002, 0x4000 + 2, true},     // stamp 0x3fff, clock wrapped: distance 3
      {3, 0x140002, 40 + 8, true},           // stamp 5 is age 40 in buckets of 8
      {3, 0x140002, 40 + 11 * 8, false},
  };
  long refaults = node_stat(WORKINGSET_REFAULT), activations = node_stat(WORKINGSET_ACTIVATE);
  for (const Row &r : rows) {
    SCOPED_TRACE(r.age_now);
    bucket_order = r.bucket_order;
    atomic_long_set(&lruvec()->inactive_age, r.age_now);
    EXPECT_EQ(r.activate, workingset_refault((void *)r.shadow));
    activations += r.activate;
    EXPECT_EQ(++refaults, node_stat(WORKINGSET_REFAULT));
    EXPECT_EQ(activations, node_stat(WORKINGSET_ACTIVATE));
  }
}

TEST_F(Workingset, RefaultOfARemovedGroupNeverActivates) {
  set_node_stat(NR_ACTIVE_FILE, 1000);
  atomic_long_set(&lruvec()->inactive_age, 5);
  EXPECT_TRUE(workingset_refault((void *)0x140002ul));
  // With the controller on, group 7 (bits 2-17) no longer resolves: distance 0, yet no activation.
  memory_cgrp_subsys_enabled_key.enabled = 1;
  long activations = node_stat(WORKINGSET_ACTIVATE);
  EXPECT_FALSE(workingset_refault((void *)(0x140002ul | 7 << 2)));
  EXPECT_EQ(activations, node_stat(WORKINGSET_ACTIVATE));
}

TEST_F(Workingset, ShadowNodesUpToOnePerSixteenFilePagesStay) {
  ASSERT_EQ(0, list_lru_init(&workingset_shadow_nodes));
  struct list_head nodes[4];
  struct shrink_control sc = {};
  struct Row {
    long active, inactive;
    int nodes;
    unsigned long freeable;
  } const rows[] = {
      {20, 12, 2, 0},   // 32 file pages allow 2 nodes
      {20, 12, 3, 1},
      {0, 0, 1, 1},
      {40, -9, 3, 1},   // a counter below zero for a moment counts as 0
      {31, 0, 2, 1},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.nodes);
    set_node_stat(NR_ACTIVE_FILE, r.active);
    set_node_stat(NR_INACTIVE_FILE, r.inactive);
    for (int i = 0; i < r.nodes; i++) {
      INIT_LIST_HEAD(&nodes[i]);
      ASSERT_TRUE(list_lru_add(&workingset_shadow_nodes, &nodes[i]));
    }
    EXPECT_EQ(r.freeable, count_shadow_nodes(nullptr, &sc));
    for (int i = 0; i < r.nodes; i++) list_lru_del(&workingset_shadow_nodes, &nodes[i]);
  }
  list_lru_destroy(&workingset_shadow_nodes);
}

}  // namespace
