// Quality-of-service lists: the aggregate of each kind of list, the change notification, the
// flags lists, a holder's write and the debug text.
#include <gtest/gtest.h>

#include <string>

#include <vorex/errno.h>
#include <vorex/notifier.h>
#include <vorex/pm_qos.h>
#include <vorex/seq_file.h>

namespace {

// Pairs a notifier block with what its callback saw; count_call gets back from the block to this
// struct through container_of, so the block has to stay embedded here.
struct Counted {
  struct notifier_block nb;
  int calls = 0;
  unsigned long last = 0;
};

// Counts each notification and keeps the value it carried, which the tests compare with the list's
// new aggregate.
int count_call(struct notifier_block *nb, unsigned long value, void *) {
  Counted *c = container_of(nb, Counted, nb);
  c->calls++;
  c->last = value;
  return NOTIFY_OK;
}

// One constraint list whose target, default and no-constraint values all start at dflt, with its
// own notifier head and one registered watcher, so every notification pm_qos_update_target sends
// for this list is counted.
struct List {
  struct blocking_notifier_head head = BLOCKING_NOTIFIER_INIT(head);
  struct pm_qos_constraints c = {};
  Counted watcher;
  List(enum pm_qos_type type, s32 dflt) {
    plist_head_init(&c.list);
    c.target_value = c.default_value = c.no_constraint_value = dflt;
    c.type = type;
    c.notifiers = &head;
    watcher.nb.notifier_call = count_call;
    blocking_notifier_chain_register(&head, &watcher.nb);
  }
};

// Prints the list into a 512-byte buffer and keeps exactly m.count bytes, so the result needs no
// terminator.
std::string shown(struct pm_qos_constraints *c) {
  struct seq_file m = {};
  char buf[512];
  m.buf = buf;
  m.size = sizeof(buf);
  pm_qos_constraints_show(&m, c);
  return std::string(buf, m.count);
}

TEST(QosLists, AggregatesOfEachKind) {
  const struct {
    enum pm_qos_type type;
    s32 dflt;
    s32 expect;  // of the values 0x100, 0x20, -1 (the default)
  } cases[] = {
      {PM_QOS_MIN, 2000000000, 0x20},
      {PM_QOS_MAX, 0, 0x100},
      {PM_QOS_SUM, 0, 0x120},
      {PM_QOS_SUM, 5, 0x125},
  };
  // Worked for the sums: 0x100 + 0x20 + 0 gives 0x120, and with a default of 5 the defaulted
  // request adds 5 for 0x125; the minimum passes over the 2000000000 default, the maximum over the
  // 0.
  for (const auto &k : cases) {
    List l(k.type, k.dflt);
    EXPECT_EQ(k.dflt, pm_qos_get_value(&l.c));  // empty: the no-constraint value
    struct plist_node a, b, d;
    pm_qos_update_target(&l.c, &a, PM_QOS_ADD_REQ, 0x100);
    pm_qos_update_target(&l.c, &b, PM_QOS_ADD_REQ, 0x20);
    pm_qos_update_target(&l.c, &d, PM_QOS_ADD_REQ, PM_QOS_DEFAULT_VALUE);
    EXPECT_EQ(k.dflt, d.priority);  // -1 stands for the default
    EXPECT_EQ(k.expect, pm_qos_get_value(&l.c)) << k.type;
    EXPECT_EQ(k.expect, pm_qos_read_value(&l.c));
    for (auto *n : {&a, &b, &d}) pm_qos_update_target(&l.c, n, PM_QOS_REMOVE_REQ, PM_QOS_DEFAULT_VALUE);
    EXPECT_EQ(k.dflt, pm_qos_read_value(&l.c));
  }
}

TEST(QosLists, NotifiesOnlyOnAChange) {
  List l(PM_QOS_MIN, 2000000000);
  struct plist_node a, b;
  // A call returns 1 only when the aggregate moved, and the watcher then hears the new value:
  // first 0x100 under the default, then 0x20.
  EXPECT_EQ(1, pm_qos_update_target(&l.c, &a, PM_QOS_ADD_REQ, 0x100));
  EXPECT_EQ(1, pm_qos_update_target(&l.c, &b, PM_QOS_ADD_REQ, 0x20));
  EXPECT_EQ(2, l.watcher.calls);
  EXPECT_EQ(0x20u, l.watcher.last);
  // A larger request under a minimum changes nothing.
  EXPECT_EQ(0, pm_qos_update_target(&l.c, &a, PM_QOS_UPDATE_REQ, 0x200));
  EXPECT_EQ(2, l.watcher.calls);
  // Dropping 0x20 leaves 0x200 as the minimum, so this removal does notify.
  EXPECT_EQ(1, pm_qos_update_target(&l.c, &b, PM_QOS_REMOVE_REQ, PM_QOS_DEFAULT_VALUE));
  EXPECT_EQ(3, l.watcher.calls);
  EXPECT_EQ(0x200u, l.watcher.last);
  // An action that is none of the three changes nothing.
  EXPECT_EQ(0, pm_qos_update_target(&l.c, &a, (enum pm_qos_req_action)7, 1));
  EXPECT_EQ(0x200, pm_qos_read_value(&l.c));
}

TEST(QosLists, DebugText) {
  List l(PM_QOS_MIN, 2000000000);
  EXPECT_EQ("Empty!\n", shown(&l.c));
  struct plist_node a, b;
  pm_qos_update_target(&l.c, &a, PM_QOS_ADD_REQ, 0x100);
  pm_qos_update_target(&l.c, &b, PM_QOS_ADD_REQ, 0x20);
  // Requests are listed lowest first and numbered from 1, followed by the type, the aggregate and
  // the active and total counts.
  EXPECT_EQ("1: 32: Active\n2: 256: Active\nType=Minimum, Value=32, Requests: active=2 / total=2\n", shown(&l.c));

  List bw(PM_QOS_SUM, 0);
  struct plist_node d;
  pm_qos_update_target(&bw.c, &d, PM_QOS_ADD_REQ, PM_QOS_DEFAULT_VALUE);
  // A defaulted request is listed as Default and counts toward the total but not toward the active
  // requests.
  EXPECT_EQ("1: 0: Default\nType=Sum, Value=0, Requests: active=0 / total=1\n", shown(&bw.c));
  List odd((enum pm_qos_type)9, 7);
  struct plist_node e;
  pm_qos_update_target(&odd.c, &e, PM_QOS_ADD_REQ, 1);
  // An unknown type prints as Unknown, and its Value stays at 7 even though a request of 1 is
  // active.
  EXPECT_EQ("1: 1: Active\nType=Unknown, Value=7, Requests: active=1 / total=1\n", shown(&odd.c));
}

// The effective flags are the OR of every request's flags, and each call returns whether that OR
// changed: 0x1 | 0x4 is 0x5, and moving a to 0x2 gives 0x6.
TEST(QosLists, Flags) {
  struct pm_qos_flags f = {};
  INIT_LIST_HEAD(&f.list);
  struct pm_qos_flags_request a = {}, b = {};
  EXPECT_TRUE(pm_qos_update_flags(&f, &a, PM_QOS_ADD_REQ, 0x1));
  EXPECT_TRUE(pm_qos_update_flags(&f, &b, PM_QOS_ADD_REQ, 0x4));
  EXPECT_EQ(0x5, f.effective_flags);
  EXPECT_FALSE(pm_qos_update_flags(&f, &b, PM_QOS_UPDATE_REQ, 0x4));
  EXPECT_TRUE(pm_qos_update_flags(&f, &a, PM_QOS_UPDATE_REQ, 0x2));
  EXPECT_EQ(0x6, f.effective_flags);
  EXPECT_TRUE(pm_qos_update_flags(&f, &b, PM_QOS_REMOVE_REQ, 0));
  EXPECT_EQ(0x2, f.effective_flags);
  EXPECT_TRUE(pm_qos_update_flags(&f, &a, PM_QOS_REMOVE_REQ, 0));
  EXPECT_TRUE(list_empty(&f.list));
}

// Any length but four is read as base-sixteen text, with an optional minus sign and trailing
// newline; text that is not a number, or is empty, fails with -EINVAL, and 0x100000000 does not
// fit an s32, so it fails with -ERANGE.
TEST(QosWrite, BinaryOrBaseSixteen) {
  const struct {
    const char *text;
    size_t len;
    int error;
    s32 value;
  } cases[] = {
      {"1234", 4, 0, 0x34333231},  // four bytes are always binary
      {"10\n", 3, 0, 16},
      {"ff", 2, 0, 255},
      {"-10", 3, 0, -16},
      {"7fffffff\n", 9, 0, 0x7fffffff},
      {"zz\n", 3, -EINVAL, 0},
      {"", 0, -EINVAL, 0},
      {"100000000", 9, -ERANGE, 0},
  };
  for (const auto &c : cases) {
    s32 value = 0;
    EXPECT_EQ(c.error, pm_qos_parse_write(c.text, c.len, &value)) << c.text;
    // The value is compared only on success; after an error the test makes no claim about it.
    if (!c.error) {
      EXPECT_EQ(c.value, value) << c.text;
    }
  }
}

}  // namespace
