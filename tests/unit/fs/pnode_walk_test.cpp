// The walks over hand-built peer and slave graphs: every receiver of an event exactly once, in
// order (peers in ring order, each mount's slaves depth first right after it), and the slave
// groups below a peer group one group at a time.
#include <gtest/gtest.h>

#include <string>

#include <vorex/list.h>

#include "fs/pnode.h"

namespace {

struct mnt_namespace ns;

// Mounts named by letters; all in a namespace unless marked new.
struct propagation_graph : ::testing::Test {
  struct mount m[8] = {};
  const char *names = "ABCDEFGH";

  void SetUp() override {
    for (auto &x : m) {
      INIT_LIST_HEAD(&x.mnt_share);
      INIT_LIST_HEAD(&x.mnt_slave_list);
      INIT_LIST_HEAD(&x.mnt_slave);
      x.mnt_ns = &ns;
    }
  }
  struct mount *at(char c) { return &m[c - 'A']; }
  // Peers in ring order, with a group id.
  void ring(const char *members, int group) {
    for (const char *p = members; *p; p++) {
      at(*p)->mnt_group_id = group;
      at(*p)->mnt.mnt_flags |= MNT_SHARED;
      if (p != members) list_add_tail(&at(*p)->mnt_share, &at(*members)->mnt_share);
    }
  }
  // Slaves of `master`, appended to its slave list in order.
  void slaves(char master, const char *members) {
    for (const char *p = members; *p; p++) {
      at(*p)->mnt_master = at(master);
      list_add_tail(&at(*p)->mnt_slave, &at(master)->mnt_slave_list);
    }
  }
  std::string name(struct mount *x) { return x ? std::string(1, names[x - m]) : "-"; }

  std::string receivers(char origin) {
    std::string out;
    struct mount *o = at(origin);
    for (struct mount *x = propagation_next(o, o); x && out.size() < 20; x = propagation_next(x, o)) out += name(x);
    return out;
  }
  std::string groups(char origin) {
    std::string out;
    struct mount *o = at(origin);
    for (struct mount *x = next_group(o, o); x && out.size() < 20; x = next_group(x, o)) out += name(x);
    return out;
  }

  // A ring A B C; a private slave E of A; a shared slave group F G (group 2) of B; a private
  // slave H of F.
  void standard() {
    ring("ABC", 1);
    slaves('A', "E");
    ring("FG", 2);
    slaves('B', "FG");
    slaves('F', "H");
  }
};

TEST_F(propagation_graph, receivers_every_peer_and_slave_once_depth_first) {
  standard();
  EXPECT_EQ("EBFHGC", receivers('A'));
  EXPECT_EQ("FHGCAE", receivers('B'));
  // From inside the slave group: its peer, and slaves below; never back up to the masters.
  EXPECT_EQ("HG", receivers('F'));
  EXPECT_EQ("", receivers('H'));
}

TEST_F(propagation_graph, next_group_visits_each_slave_group_once) {
  standard();
  // A's slave group, then B's shared one (through its first member), then H below F.
  EXPECT_EQ("EFH", groups('A'));
  EXPECT_EQ("FHE", groups('B'));
  EXPECT_EQ("H", groups('F'));
  EXPECT_EQ("", groups('E'));
}

TEST_F(propagation_graph, copies_not_in_a_namespace_send_nothing) {
  standard();
  // A copy made by the current walk has slaves only through its receiver: it is passed over.
  at('B')->mnt_ns = nullptr;
  EXPECT_EQ("EBC", receivers('A'));
  EXPECT_EQ("E", groups('A'));
}

TEST_F(propagation_graph, private_mount_alone_has_no_receivers) {
  slaves('A', "B");
  EXPECT_EQ("B", receivers('A'));
  EXPECT_EQ("", receivers('D'));
}

}  // namespace
