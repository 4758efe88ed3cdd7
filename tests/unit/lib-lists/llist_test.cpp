// Lock-free lists: push/pop results, whole-list removal and reversal, and concurrent producers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <vorex/llist.h>

namespace {

struct item {
  int v;
  struct llist_node ln;
};
int V(struct llist_node *n) { return container_of(n, item, ln)->v; }

// Follows next pointers from n until null, listing values in chain order.
std::vector<int> chain(struct llist_node *n) {
  std::vector<int> out;
  for (; n; n = n->next) out.push_back(V(n));
  return out;
}

TEST(Llist, PushPopAndWholeList) {
  LLIST_HEAD(head);
  item it[6];
  for (int i = 0; i < 6; i++) it[i].v = i;

  // On an empty head both removals return null, and reversing a null chain gives null.
  EXPECT_EQ(llist_del_first(&head), nullptr);
  EXPECT_EQ(llist_del_all(&head), nullptr);
  EXPECT_EQ(llist_reverse_order(nullptr), nullptr);

  // llist_add returns true only when the list was empty before this add.
  EXPECT_TRUE(llist_add(&it[0].ln, &head));
  EXPECT_FALSE(llist_add(&it[1].ln, &head));
  // A pre-linked chain 2 -> 3 -> 4 goes on as a whole, in front.
  it[2].ln.next = &it[3].ln;
  it[3].ln.next = &it[4].ln;
  // Returns false because nodes were already present, as llist_add does.
  EXPECT_FALSE(llist_add_batch(&it[2].ln, &it[4].ln, &head));
  EXPECT_EQ(chain(head.first), (std::vector<int>{2, 3, 4, 1, 0}));

  EXPECT_EQ(V(llist_del_first(&head)), 2);
  struct llist_node *all = llist_del_all(&head);
  EXPECT_TRUE(llist_empty(&head));
  // del_all leaves the head empty and returns the chain newest first (3, 4, 1, 0); reversing gives
  // 0, 1, 4, 3.
  EXPECT_EQ(chain(llist_reverse_order(all)), (std::vector<int>{0, 1, 4, 3}));

  EXPECT_TRUE(llist_add(&it[5].ln, &head));
  EXPECT_EQ(chain(llist_reverse_order(llist_del_all(&head))), (std::vector<int>{5}));
}

TEST(Llist, EntryWalks) {
  LLIST_HEAD(head);
  // Each add goes in front, so walks see 2, 1, 0.
  for (int i = 0; i < 3; i++) {
    item *it = new item{i, {}};
    llist_add(&it->ln, &head);
  }
  std::vector<int> seen;
  item *pos;
  [[maybe_unused]] item *n;  // the walk sets it; the loop below does not need it
  llist_for_each_entry(pos, head.first, ln) seen.push_back(pos->v);
  EXPECT_EQ(seen, (std::vector<int>{2, 1, 0}));
  seen.clear();
  // The safe form reads the next node into n before the body runs, so deleting pos does not break
  // the walk.
  llist_for_each_entry_safe(pos, n, llist_del_all(&head), ln) {
    seen.push_back(pos->v);
    delete pos;
  }
  EXPECT_EQ(seen, (std::vector<int>{2, 1, 0}));
  // After del_all head.first is null, so the body must never run.
  llist_for_each_entry(pos, head.first, ln) ADD_FAILURE() << "empty list walked";
}

// Producers push concurrently while one consumer pops single nodes and takes whole lists; every
// item arrives exactly once.
TEST(Llist, ConcurrentProducersOneConsumer) {
  constexpr int kProducers = 4, kPerProducer = 20000;
  LLIST_HEAD(head);
  std::vector<item> items(kProducers * kPerProducer);
  std::atomic<int> done{0};

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; p++)
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; i++) {
        item *it = &items[p * kPerProducer + i];
        it->v = p * kPerProducer + i;
        llist_add(&it->ln, &head);
      }
      done++;
    });

  std::vector<int> got;
  auto take = [&](int v) { got.push_back(v); };
  // Odd rounds pop one node, even rounds take the whole list and reverse it to oldest first, so
  // both removal paths race the producers.
  for (int round = 0;; round++) {
    // finished is read before this round's removals: if all producers had ended by then and the
    // list is empty afterwards, nothing more can arrive.
    bool finished = done.load() == kProducers;
    if (round % 2) {
      if (struct llist_node *n = llist_del_first(&head)) take(V(n));
    } else {
      for (struct llist_node *n = llist_reverse_order(llist_del_all(&head)); n; n = n->next) take(V(n));
    }
    if (finished && llist_empty(&head)) break;
  }
  for (auto &t : producers) t.join();

  // A second sighting fails; with no duplicates, equal counts mean every item arrived exactly
  // once.
  std::vector<char> seen(items.size(), 0);
  for (int v : got) {
    ASSERT_FALSE(seen[v]) << "item " << v << " received twice";
    seen[v] = 1;
  }
  EXPECT_EQ(got.size(), items.size());
}

}  // namespace
