// Notifier chains: order, stop bit, limits, conditional registration and errors.
#include <gtest/gtest.h>

#include <vector>

#include <vorex/errno.h>
#include <vorex/notifier.h>

namespace {

// Collects each called block's tag in call order, and is cleared right before each chain call so
// that only that call's sequence is compared.
std::vector<int> g_order;

// Keeps nb as the first member so a pointer to it can be cast back to the whole tagged_block; tag
// is the block's index in its case and result is what its callback returns.
struct tagged_block {
  struct notifier_block nb;
  int tag;
  int result;
};

// Shared by every block: records who was called and returns that block's chosen result, which
// drives the chain's stop and return behaviour.
int record_cb(struct notifier_block *nb, unsigned long, void *) {
  auto *t = reinterpret_cast<tagged_block *>(nb);
  g_order.push_back(t->tag);
  return t->result;
}

// The priority goes in the block's third field; the callback's return value defaults to NOTIFY_OK.
tagged_block make(int tag, int prio, int result = NOTIFY_OK) { return {{record_cb, nullptr, prio}, tag, result}; }

}  // namespace

// Counts the read side of the blocking chains' semaphore; this test's own copies replace the
// fixture's.
static int g_down_reads;
// Counts read acquisitions, and pairs activity up and down so a balanced call leaves activity at
// 0, as checked after a blocking call.
void down_read(struct rw_semaphore *sem) { g_down_reads++, sem->activity++; }
void up_read(struct rw_semaphore *sem) { sem->activity--; }

// Each case runs on the atomic, blocking and raw chains alike: higher priority is called first,
// equal priorities in registration order, NOTIFY_STOP or NOTIFY_BAD ends the walk, nr_to_call of
// -1 means no limit, and the last callback's value is returned (NOTIFY_DONE when none ran).
TEST(Notifier, CallsByPriorityAndStops) {
  struct {
    std::vector<std::pair<int, int>> blocks;  // {priority, result}
    int nr_to_call;
    std::vector<int> want_order;  // indexes of the blocks in call order
    int want_ret;
    int want_calls;
  } cases[] = {
      {{{0, NOTIFY_OK}, {10, NOTIFY_OK}, {0, NOTIFY_OK}}, -1, {1, 0, 2}, NOTIFY_OK, 3},
      {{{0, NOTIFY_OK}, {0, NOTIFY_STOP}, {0, NOTIFY_OK}}, -1, {0, 1}, NOTIFY_STOP, 2},
      {{{0, NOTIFY_OK}, {0, NOTIFY_BAD}, {0, NOTIFY_OK}}, -1, {0, 1}, NOTIFY_BAD, 2},
      {{{0, NOTIFY_OK}, {0, NOTIFY_OK}, {0, NOTIFY_OK}, {0, NOTIFY_OK}, {0, NOTIFY_OK}}, 2, {0, 1}, NOTIFY_OK, 2},
      {{{0, NOTIFY_DONE}, {5, NOTIFY_OK}}, -1, {1, 0}, NOTIFY_DONE, 2},
      {{}, -1, {}, NOTIFY_DONE, 0},
  };
  for (auto &c : cases) {
    for (int kind = 0; kind < 3; kind++) {
      SCOPED_TRACE(kind);
      // Room is reserved before filling, and the blocks are not touched again until the chain
      // calls are done, because each chain is given the address of their nb.
      std::vector<tagged_block> blocks;
      blocks.reserve(c.blocks.size());
      for (size_t i = 0; i < c.blocks.size(); i++) blocks.push_back(make((int)i, c.blocks[i].first, c.blocks[i].second));
      // Heads are declared per iteration, so every case and kind starts from an empty chain.
      ATOMIC_NOTIFIER_HEAD(an);
      BLOCKING_NOTIFIER_HEAD(bn);
      RAW_NOTIFIER_HEAD(rn);
      int calls = 0, ret;
      for (auto &b : blocks) {
        if (kind == 0) {
          EXPECT_EQ(0, atomic_notifier_chain_register(&an, &b.nb));
        }
        if (kind == 1) {
          EXPECT_EQ(0, blocking_notifier_chain_register(&bn, &b.nb));
        }
        if (kind == 2) {
          EXPECT_EQ(0, raw_notifier_chain_register(&rn, &b.nb));
        }
      }
      g_order.clear();
      if (kind == 0) ret = __atomic_notifier_call_chain(&an, 7, nullptr, c.nr_to_call, &calls);
      else if (kind == 1) ret = __blocking_notifier_call_chain(&bn, 7, nullptr, c.nr_to_call, &calls);
      else ret = __raw_notifier_call_chain(&rn, 7, nullptr, c.nr_to_call, &calls);
      EXPECT_EQ(c.want_order, g_order);
      EXPECT_EQ(c.want_ret, ret);
      EXPECT_EQ(c.want_calls, calls);
    }
  }
}

// An empty blocking chain returns at once without a read acquisition; with one block the call
// takes exactly one and releases it.
TEST(Notifier, EmptyBlockingChainTakesNoSemaphore) {
  BLOCKING_NOTIFIER_HEAD(bn);
  g_down_reads = 0;
  EXPECT_EQ(0, blocking_notifier_call_chain(&bn, 1, nullptr));
  EXPECT_EQ(0, g_down_reads);
  tagged_block b = make(0, 0);
  blocking_notifier_chain_register(&bn, &b.nb);
  EXPECT_EQ(NOTIFY_OK, blocking_notifier_call_chain(&bn, 1, nullptr));
  EXPECT_EQ(1, g_down_reads);
  EXPECT_EQ(0, bn.rwsem.activity);
}

// Removing a block that is not on the chain gives -ENOENT on all three kinds. Conditional
// registration of a block already present returns 0 and adds no duplicate, so the call order stays
// {0, 1}.
TEST(Notifier, UnregisterAndConditionalRegister) {
  tagged_block a = make(0, 0), b = make(1, 0), stranger = make(2, 0);
  ATOMIC_NOTIFIER_HEAD(an);
  BLOCKING_NOTIFIER_HEAD(bn);
  RAW_NOTIFIER_HEAD(rn);
  atomic_notifier_chain_register(&an, &a.nb);
  EXPECT_EQ(-ENOENT, atomic_notifier_chain_unregister(&an, &stranger.nb));
  EXPECT_EQ(0, atomic_notifier_chain_unregister(&an, &a.nb));
  EXPECT_EQ(nullptr, an.head);
  EXPECT_EQ(-ENOENT, raw_notifier_chain_unregister(&rn, &a.nb));
  EXPECT_EQ(-ENOENT, blocking_notifier_chain_unregister(&bn, &a.nb));

  blocking_notifier_chain_register(&bn, &a.nb);
  blocking_notifier_chain_register(&bn, &b.nb);
  EXPECT_EQ(0, blocking_notifier_chain_cond_register(&bn, &a.nb));
  EXPECT_EQ(0, blocking_notifier_chain_cond_register(&bn, &b.nb));
  g_order.clear();
  blocking_notifier_call_chain(&bn, 0, nullptr);
  EXPECT_EQ((std::vector<int>{0, 1}), g_order);
}

namespace {
struct die_args g_seen;
int die_cb(struct notifier_block *, unsigned long, void *data) {
  g_seen = *static_cast<struct die_args *>(data);
  return NOTIFY_STOP;
}
}  // namespace

// notify_die's arguments land in die_args as str, err, trapnr and signr; once the only block is
// unregistered, the same event finds no callback and yields NOTIFY_DONE.
TEST(Notifier, DieChainCarriesTheEventRecord) {
  struct notifier_block nb = {die_cb, nullptr, 0};
  EXPECT_EQ(0, register_die_notifier(&nb));
  EXPECT_EQ(NOTIFY_STOP, notify_die(3, "oops", nullptr, 5, 10, 11));
  EXPECT_STREQ("oops", g_seen.str);
  EXPECT_EQ(5, g_seen.err);
  EXPECT_EQ(10, g_seen.trapnr);
  EXPECT_EQ(11, g_seen.signr);
  EXPECT_EQ(0, unregister_die_notifier(&nb));
  EXPECT_EQ(NOTIFY_DONE, notify_die(3, "oops", nullptr, 5, 10, 11));
}
