// The data-cache alias checker: which store/load pairs it reports, and what a CACHE write-back in
// between clears.
#include <gtest/gtest.h>

#include "alias_check.h"

namespace {

constexpr uint32_t kLine = 0x1000;   // a RAM offset
constexpr uint32_t kC0 = 0x80001000; // colour 1 (bit 12) through KSEG0
constexpr uint32_t kU0 = 0x00400000; // colour 0, same set bits 6-11

TEST(AliasCheck, ReportsLoadsThroughTheOtherColourOnly) {
  struct Case {
    const char *what;
    uint32_t store_va, load_va;
    uint64_t reports;
  } cases[] = {
      {"other colour", kC0, kU0, 1},
      {"same colour", kC0, kU0 | 0x1000, 0},
      {"same colour, other page", kU0, 0x80000000, 0},
  };
  for (const auto &c : cases) {
    AliasChecker a(1 << 20);
    a.store(kLine, c.store_va);
    a.load(kLine, c.load_va, 0);
    EXPECT_EQ(c.reports, a.reports) << c.what;
  }
}

TEST(AliasCheck, WriteBackInBetweenClearsTheLine) {
  AliasChecker hit(1 << 20), index(1 << 20), other_set(1 << 20), later_store(1 << 20);
  hit.store(kLine, kC0);
  hit.hit_writeback(kLine + 8);  // any byte of the line
  hit.load(kLine, kU0, 0);
  EXPECT_EQ(0u, hit.reports);

  index.store(kLine, kC0);
  index.index_writeback(0x80000000 | (kC0 & 0x1FC0));  // the set the store went to
  index.load(kLine, kU0, 0);
  EXPECT_EQ(0u, index.reports);

  other_set.store(kLine, kC0);
  other_set.index_writeback(0x80000040);
  other_set.load(kLine, kU0, 0);
  EXPECT_EQ(1u, other_set.reports);

  // A store after the write-back is dirty again.
  later_store.index_writeback(0x80000000 | (kC0 & 0x1FC0));
  later_store.store(kLine, kC0);
  later_store.load(kLine, kU0, 0);
  EXPECT_EQ(1u, later_store.reports);
  later_store.load(kLine, kU0, 0);  // one report per store
  EXPECT_EQ(1u, later_store.reports);
}

TEST(AliasCheck, Kseg1IsUncachedWithoutXks01) {
  EXPECT_FALSE(AliasChecker::cached(0xA0001000, false));
  EXPECT_TRUE(AliasChecker::cached(0xA0001000, true));
  EXPECT_TRUE(AliasChecker::cached(0x80001000, false));
  EXPECT_TRUE(AliasChecker::cached(0x00401000, false));
}

}  // namespace
