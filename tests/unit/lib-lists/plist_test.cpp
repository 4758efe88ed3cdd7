// Priority lists: order, FIFO among equal priorities, the prio_link ring, requeue and misuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "kernel_fixture.h"
#include <vorex/plist.h>

namespace {

struct waiter {
  int id;
  struct plist_node pn;
};
waiter *W(struct plist_node *n) { return container_of(n, waiter, pn); }

std::vector<int> node_order(struct plist_head *h) {
  std::vector<int> ids;
  struct plist_node *n;
  plist_for_each(n, h) ids.push_back(W(n)->id);
  return ids;
}

// The prio_link ring from the first node, as ids.
std::vector<int> prio_ring(struct plist_head *h) {
  std::vector<int> ids;
  if (plist_head_empty(h)) return ids;
  struct plist_node *first = plist_first(h), *n = first;
  do {
    ids.push_back(W(n)->id);
    n = list_entry(n->prio_link.next, struct plist_node, prio_link);
  } while (n != first);
  return ids;
}

// The list is sorted, and the ring holds exactly the first node of each priority, in order.
void check_structure(struct plist_head *h) {
  std::vector<int> want_ring;
  struct plist_node *n, *prev = nullptr;
  plist_for_each(n, h) {
    if (prev) { EXPECT_LE(prev->priority, n->priority); }
    bool heads_run = !prev || prev->priority != n->priority;
    if (heads_run) want_ring.push_back(W(n)->id);
    else EXPECT_TRUE(list_empty(&n->prio_link)) << "node " << W(n)->id << " on the ring but not first";
    prev = n;
  }
  EXPECT_EQ(prio_ring(h), want_ring);
}

TEST(Plist, OrderRingDelAndRequeue) {
  PLIST_HEAD(head);
  waiter w[4] = {{1, {}}, {2, {}}, {3, {}}, {4, {}}};
  int prios[4] = {5, 3, 5, 1};
  for (int i = 0; i < 4; i++) {
    plist_node_init(&w[i].pn, prios[i]);
    plist_add(&w[i].pn, &head);
  }
  EXPECT_EQ(node_order(&head), (std::vector<int>{4, 2, 1, 3}));
  EXPECT_EQ(prio_ring(&head), (std::vector<int>{4, 2, 1}));
  EXPECT_EQ(W(plist_first(&head))->id, 4);
  EXPECT_EQ(W(plist_last(&head))->id, 3);

  // Requeue: the only node of its priority stays; the first of two equal nodes goes behind.
  plist_requeue(&w[1].pn, &head);
  EXPECT_EQ(node_order(&head), (std::vector<int>{4, 2, 1, 3}));
  plist_requeue(&w[0].pn, &head);
  EXPECT_EQ(node_order(&head), (std::vector<int>{4, 2, 3, 1}));
  check_structure(&head);
  plist_requeue(&w[2].pn, &head);
  EXPECT_EQ(node_order(&head), (std::vector<int>{4, 2, 1, 3}));
  check_structure(&head);

  // Deleting the first 5 puts the second one on the ring; the deleted node is left empty.
  plist_del(&w[0].pn, &head);
  EXPECT_EQ(prio_ring(&head), (std::vector<int>{4, 2, 3}));
  EXPECT_TRUE(plist_node_empty(&w[0].pn));
  EXPECT_TRUE(list_empty(&w[0].pn.prio_link));
  check_structure(&head);
}

TEST(Plist, RandomAgainstModel) {
  std::mt19937 rng(31337);
  PLIST_HEAD(head);
  std::vector<std::unique_ptr<waiter>> pool;
  std::vector<waiter *> model;  // stable by priority

  for (int step = 0; step < 3000; step++) {
    unsigned op = rng() % 100;
    if (model.empty() || op < 50) {
      pool.push_back(std::make_unique<waiter>());
      waiter *w = pool.back().get();
      w->id = step;
      plist_node_init(&w->pn, (int)(rng() % 9) - 4);
      plist_add(&w->pn, &head);
      auto pos = std::upper_bound(model.begin(), model.end(), w,
                                  [](waiter *a, waiter *b) { return a->pn.priority < b->pn.priority; });
      model.insert(pos, w);
    } else if (op < 85) {
      size_t i = rng() % model.size();
      plist_del(&model[i]->pn, &head);
      EXPECT_TRUE(plist_node_empty(&model[i]->pn));
      model.erase(model.begin() + i);
    } else {
      size_t i = rng() % model.size();
      waiter *w = model[i];
      plist_requeue(&w->pn, &head);
      size_t j = i;
      while (j + 1 < model.size() && model[j + 1]->pn.priority == w->pn.priority) j++;
      model.erase(model.begin() + i);
      model.insert(model.begin() + j, w);
    }
    std::vector<int> want;
    for (waiter *w : model) want.push_back(w->id);
    ASSERT_EQ(node_order(&head), want) << "step " << step;
    if (step % 37 == 0) check_structure(&head);
  }
}

// A node still on a list is refused with a warning per link in use; both lists stay intact.
TEST(Plist, AddingQueuedNodeWarnsAndIsRefused) {
  fixture::reset();
  PLIST_HEAD(a);
  PLIST_HEAD(b);
  waiter x{1, {}}, y{2, {}};
  plist_node_init(&x.pn, 1);
  plist_node_init(&y.pn, 1);
  plist_add(&x.pn, &a);  // x is alone: it heads its run, but a one-node ring looks empty
  plist_add(&y.pn, &a);

  plist_add(&y.pn, &b);
  EXPECT_EQ(fixture::warnings(), 1);
  EXPECT_NE(fixture::log().find("lib/plist:80"), std::string::npos) << fixture::log();

  // A stale prio_link alone (node_link already reset) trips the second check.
  waiter z{3, {}}, q{4, {}};
  plist_node_init(&z.pn, 0);
  plist_node_init(&q.pn, 0);
  list_add(&z.pn.prio_link, &q.pn.prio_link);
  plist_add(&z.pn, &b);
  EXPECT_EQ(fixture::warnings(), 2);
  EXPECT_NE(fixture::log().find("lib/plist:81"), std::string::npos) << fixture::log();

  EXPECT_EQ(node_order(&a), (std::vector<int>{1, 2}));
  EXPECT_TRUE(plist_head_empty(&b));
}

TEST(PlistDeathTest, RequeueOfUnqueuedNodeStops) {
  PLIST_HEAD(head);
  waiter x{1, {}}, y{2, {}};
  plist_node_init(&x.pn, 1);
  plist_node_init(&y.pn, 1);
  EXPECT_DEATH(plist_requeue(&x.pn, &head), "");
  plist_add(&x.pn, &head);
  EXPECT_DEATH(plist_requeue(&y.pn, &head), "");
}

}  // namespace
