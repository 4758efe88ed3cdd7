// The board's event queue: order by cycle, ties in the order scheduled, rescheduling and
// cancelling, and a schedule into the past refused loudly.
#include <gtest/gtest.h>

#include "board/events.h"

namespace vxb::test {
namespace {

TEST(BoardEvents, SameCycleFiresInScheduleOrder) {
  EventQueue q;
  std::string fired;
  Event timer([&](uint64_t now) { fired += "timer@" + std::to_string(now) + " "; });
  Event dma([&](uint64_t now) { fired += "dma@" + std::to_string(now) + " "; });
  Event early([&](uint64_t) { fired += "early "; });
  q.schedule(timer, 500);
  q.schedule(dma, 500);
  q.schedule(early, 100);
  q.schedule(timer, 500);  // the same cycle again keeps its place in line
  EXPECT_EQ(q.next(), 100u);
  q.run_due(99);
  EXPECT_EQ(fired, "");
  q.run_due(600);
  EXPECT_EQ(fired, "early timer@600 dma@600 ");
  EXPECT_FALSE(timer.queued());

  // Moved to another cycle, an event goes to the back of that cycle's line.
  fired.clear();
  q.schedule(timer, 700);
  q.schedule(dma, 700);
  q.schedule(timer, 800);
  q.schedule(timer, 700);
  q.run_due(700);
  EXPECT_EQ(fired, "dma@700 timer@700 ");
}

TEST(BoardEvents, CancelAndHandlersThatScheduleAgain) {
  EventQueue q;
  int ticks = 0;
  Event gone([&](uint64_t) { ADD_FAILURE() << "cancelled event fired"; });
  Event tick([&](uint64_t now) {
    if (++ticks < 3) q.schedule(tick, now);  // due at once: fires in the same call
  });
  q.schedule(gone, 10);
  q.cancel(gone);
  q.schedule(tick, 20);
  q.run_due(20);
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(q.next(), UINT64_MAX);
  {
    Event scoped([](uint64_t) {});
    q.schedule(scoped, 50);
  }  // an event that goes away leaves the queue
  EXPECT_EQ(q.size(), 0u);
}

TEST(BoardEvents, PastIsRefusedLoudly) {
  EventQueue q;
  std::vector<std::string> errors;
  q.on_error = [&](const std::string &e) { errors.push_back(e); };
  Event e([](uint64_t) {});
  q.run_due(1000);
  EXPECT_TRUE(q.schedule(e, 1000));
  EXPECT_FALSE(q.schedule(e, 999));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("before the current cycle 1000"), std::string::npos);
  EXPECT_FALSE(e.queued());
}

}  // namespace
}  // namespace vxb::test
