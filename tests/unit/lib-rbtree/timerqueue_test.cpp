// Timer queues: earliest-first order with FIFO among equal times, and refusal of misuse.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

#include "kernel_fixture.h"
#include <vorex/timerqueue.h>

namespace {

struct timer {
  struct timerqueue_node tq;
  int id;
};
int id_of(struct timerqueue_node *n) { return container_of(n, timer, tq)->id; }

TEST(TimerQueue, EqualTimesAndEarliest) {
  struct timerqueue_head head;
  timerqueue_init_head(&head);
  timer a{}, b{}, c{};
  a.id = 1, b.id = 2, c.id = 3;
  for (timer *t : {&a, &b, &c}) timerqueue_init(&t->tq);
  a.tq.expires = b.tq.expires = 100;
  c.tq.expires = 50;

  EXPECT_TRUE(timerqueue_add(&head, &a.tq));
  EXPECT_FALSE(timerqueue_add(&head, &b.tq));
  EXPECT_EQ(timerqueue_getnext(&head), &a.tq);
  EXPECT_TRUE(timerqueue_add(&head, &c.tq));

  // Deleting the earliest moves next to its successor; the queue reports empty only at the end.
  EXPECT_TRUE(timerqueue_del(&head, &c.tq));
  EXPECT_FALSE(timerqueue_node_queued(&c.tq));
  EXPECT_EQ(timerqueue_getnext(&head), &a.tq);
  EXPECT_TRUE(timerqueue_del(&head, &a.tq));
  EXPECT_EQ(timerqueue_getnext(&head), &b.tq);
  EXPECT_FALSE(timerqueue_del(&head, &b.tq));
  EXPECT_EQ(timerqueue_getnext(&head), nullptr);
  EXPECT_EQ(timerqueue_iterate_next(nullptr), nullptr);
}

// Against a multimap, which keeps equal keys in insertion order as the queue must.
TEST(TimerQueue, RandomAgainstModel) {
  std::mt19937_64 rng(2024);
  struct timerqueue_head head;
  timerqueue_init_head(&head);
  std::multimap<s64, timer *> model;
  std::vector<std::unique_ptr<timer>> live;

  for (int step = 0; step < 5000; step++) {
    if (live.empty() || rng() % 100 < 55) {
      auto t = std::make_unique<timer>();
      timerqueue_init(&t->tq);
      t->id = step;
      // Negative times, far times and many repeats.
      t->tq.expires = (s64)(rng() % 64) * ((step % 3) ? 1000 : -1000) + ((step % 11) ? 0 : INT64_C(1) << 40);
      bool earliest_before = !model.empty() && model.begin()->first <= t->tq.expires;
      EXPECT_EQ(timerqueue_add(&head, &t->tq), !earliest_before);
      model.emplace(t->tq.expires, t.get());
      live.push_back(std::move(t));
    } else {
      size_t i = rng() % live.size();
      timer *t = live[i].get();
      for (auto it = model.lower_bound(t->tq.expires);; ++it)
        if (it->second == t) {
          model.erase(it);
          break;
        }
      EXPECT_EQ(timerqueue_del(&head, &t->tq), !model.empty());
      live[i] = std::move(live.back());
      live.pop_back();
    }
    ASSERT_EQ(timerqueue_getnext(&head), model.empty() ? nullptr : &model.begin()->second->tq) << "step " << step;
    if (step % 251 == 0) {
      std::vector<int> got, want;
      for (struct timerqueue_node *n = timerqueue_getnext(&head); n; n = timerqueue_iterate_next(n)) got.push_back(id_of(n));
      for (auto &e : model) want.push_back(e.second->id);
      ASSERT_EQ(got, want);
    }
  }
}

// Adding a queued node or deleting an unqueued one would corrupt the tree: each is refused,
// with one warning per site naming the unit and line.
TEST(TimerQueue, MisuseWarnsOnceAndChangesNothing) {
  fixture::reset();
  struct timerqueue_head head;
  timerqueue_init_head(&head);
  timer a{}, b{}, loose{};
  for (timer *t : {&a, &b, &loose}) timerqueue_init(&t->tq);
  a.tq.expires = 10;
  b.tq.expires = 20;
  timerqueue_add(&head, &a.tq);
  timerqueue_add(&head, &b.tq);

  EXPECT_FALSE(timerqueue_add(&head, &b.tq));
  EXPECT_FALSE(timerqueue_add(&head, &b.tq));
  EXPECT_EQ(fixture::warnings(), 1);
  EXPECT_NE(fixture::log().find("lib/timerqueue:46"), std::string::npos) << fixture::log();

  EXPECT_TRUE(timerqueue_del(&head, &loose.tq));
  EXPECT_TRUE(timerqueue_del(&head, &loose.tq));
  EXPECT_EQ(fixture::warnings(), 2);
  EXPECT_NE(fixture::log().find("lib/timerqueue:77"), std::string::npos) << fixture::log();

  EXPECT_EQ(timerqueue_getnext(&head), &a.tq);
  EXPECT_EQ(timerqueue_iterate_next(&a.tq), &b.tq);
  EXPECT_EQ(timerqueue_iterate_next(&b.tq), nullptr);
}

}  // namespace
