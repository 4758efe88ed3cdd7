// list_sort (stable merge sort of a ring), sort (heap sort of an array) and bsearch, checked
// against the host's stable_sort, qsort and bsearch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "kernel_fixture.h"
#include <vorex/bsearch.h>
#include <vorex/list_sort.h>
#include <vorex/sort.h>

// Declared with C linkage; the Bsearch test compares its answers with the host's bsearch on the
// same arrays, including a null base with zero elements.
extern "C" void *vx_bsearch(const void *key, const void *base, size_t num, size_t size,
                            int (*cmp)(const void *key, const void *elt));

namespace {

// A ring node: keys come from a small range so many compare equal, and seq then shows whether
// equal keys kept their input order.
struct elem {
  int key;
  int seq;  // input position, to check stability
  struct list_head link;
};

struct sort_stats {
  long calls = 0;
  long self_calls = 0;  // cmp(x, x): the reschedule hook of the final walk
};

// Receives the sort_stats through list_sort's priv argument and counts every call; the plain key
// difference cannot overflow here because keys stay below 100000, e.g. keys 3 and 5 give -2.
int elem_cmp(void *priv, struct list_head *a, struct list_head *b) {
  auto *st = static_cast<sort_stats *>(priv);
  st->calls++;
  if (a == b) st->self_calls++;
  return list_entry(a, elem, link)->key - list_entry(b, elem, link)->key;
}

// Sorts keys through list_sort and checks the ring (both directions) against a stable sort.
sort_stats sort_and_check(const std::vector<int> &keys) {
  // Sized once and never resized, so element addresses, and with them the links threaded into the
  // ring, stay valid.
  std::vector<elem> v(keys.size());
  LIST_HEAD(head);
  for (size_t i = 0; i < keys.size(); i++) {
    v[i].key = keys[i];
    v[i].seq = (int)i;
    list_add_tail(&v[i].link, &head);
  }
  sort_stats st;
  list_sort(&st, &head, elem_cmp);

  std::vector<std::pair<int, int>> want;
  // Sorting only relinks nodes, so v still lists the pairs in input order; a stable sort on the
  // key alone then gives the expected order, with equal keys in rising seq.
  for (auto &e : v) want.emplace_back(e.key, e.seq);
  std::stable_sort(want.begin(), want.end(), [](auto &a, auto &b) { return a.first < b.first; });

  std::vector<std::pair<int, int>> fwd, back;
  elem *e;
  list_for_each_entry(e, &head, link) fwd.emplace_back(e->key, e->seq);
  // The forward walk checks next pointers; the reversed backward walk must give the same sequence,
  // which checks that every prev pointer was rebuilt.
  list_for_each_entry_reverse(e, &head, link) back.emplace_back(e->key, e->seq);
  std::reverse(back.begin(), back.end());
  EXPECT_EQ(fwd, want);
  EXPECT_EQ(back, want) << "prev links not rebuilt";
  return st;
}

TEST(ListSort, EmptySingleAndStable) {
  LIST_HEAD(empty);
  sort_stats st;
  list_sort(&st, &empty, elem_cmp);
  // An empty ring needs no comparison and must stay empty.
  EXPECT_EQ(st.calls, 0);
  EXPECT_TRUE(list_empty(&empty));

  sort_and_check({42});
  std::mt19937 rng(5);
  // Sizes around 256 and one just past 4096 exercise the boundaries of the final walk's 256-node
  // counting as well as small lists.
  for (size_t n : {2, 3, 7, 64, 255, 256, 257, 1000, 4097}) {
    std::vector<int> keys(n);
    for (auto &k : keys) k = (int)(rng() % 8);  // many equal keys
    sort_and_check(keys);
  }
}

TEST(ListSort, RescheduleHookOnEvery256thNodeOfFinalWalk) {
  std::vector<int> desc(257);
  for (int i = 0; i < 257; i++) desc[i] = 257 - i;
  // 257 descending keys are expected to cause exactly one cmp(x, x) call, and 255 ascending keys
  // none, matching one hook per 256 nodes of the final walk.
  EXPECT_EQ(sort_and_check(desc).self_calls, 1);

  std::vector<int> asc(255);
  for (int i = 0; i < 255; i++) asc[i] = i;
  EXPECT_EQ(sort_and_check(asc).self_calls, 0);
}

// Past 2^20 nodes the run counter saturates: a one-time debug note, and the list still sorts.
TEST(ListSort, VeryLongListStillSorts) {
  // Clears the captured log so the search below finds only this sort's note.
  fixture::reset();
  std::mt19937 rng(1);
  std::vector<int> keys((1 << 20) + 3);
  for (auto &k : keys) k = (int)(rng() % 100000);
  sort_and_check(keys);
  EXPECT_NE(fixture::log().find("list too long for efficiency\n"), std::string::npos);

  // The second list has 2^20 value-initialised nodes, all with key 0; since the note is one-time,
  // this run must add nothing to the cleared log.
  fixture::clear_log();
  std::vector<elem> v(1 << 20);
  LIST_HEAD(head);
  for (auto &e : v) list_add_tail(&e.link, &head);
  sort_stats st;
  list_sort(&st, &head, elem_cmp);
  EXPECT_EQ(fixture::log().find("list too long"), std::string::npos) << "printed more than once";
}

// memcpy reads the values without assuming alignment, which the misaligned test needs; (x > y) -
// (x < y) yields -1, 0 or 1 without the overflow a subtraction could hit, e.g. x = INT_MIN, y = 1
// gives -1.
int int_cmp(const void *a, const void *b) {
  int x, y;
  memcpy(&x, a, sizeof x);
  memcpy(&y, b, sizeof y);
  return (x > y) - (x < y);
}
// Same three-way result for 64-bit values, where a subtraction would wrap and give wrong signs.
int u64_cmp(const void *a, const void *b) {
  u64 x, y;
  memcpy(&x, a, sizeof x);
  memcpy(&y, b, sizeof y);
  return (x > y) - (x < y);
}
// 12-byte records ordered by their first 4 bytes.
struct rec {
  int key;
  char tag[8];
};
int rec_cmp(const void *a, const void *b) { return int_cmp(a, b); }
// Reset to zero before each sort that uses counting_swap.
int swaps;
// Swaps through a temporary buffer of exactly size bytes, so records of any size move whole.
void counting_swap(void *a, void *b, int size) {
  swaps++;
  std::vector<char> t(size);
  memcpy(t.data(), a, size);
  memcpy(a, b, size);
  memcpy(b, t.data(), size);
}

TEST(Sort, MatchesQsort) {
  std::mt19937 rng(77);
  for (size_t n : {0, 1, 2, 3, 10, 100, 1001}) {
    SCOPED_TRACE(n);
    std::vector<int> a(n);
    for (auto &x : a) x = (int)(rng() % 50) - 25;
    std::vector<int> want = a;
    if (n) qsort(want.data(), n, sizeof(int), int_cmp);  // the host's qsort takes no null base
    std::vector<int> got = a;
    // A null swap makes sort use its own element swap, the path compared here with qsort.
    sort(got.data(), n, sizeof(int), int_cmp, nullptr);
    EXPECT_EQ(got, want);

    std::vector<u64> b(n);
    // Each rng() draw gives 32 bits, so two draws fill a 64-bit value.
    for (auto &x : b) x = ((u64)rng() << 32) | rng();
    std::vector<u64> want64 = b;
    if (n) qsort(want64.data(), n, sizeof(u64), u64_cmp);
    sort(b.data(), n, sizeof(u64), u64_cmp, nullptr);
    EXPECT_EQ(b, want64);

    // Records of an odd size, with the byte swap and with the caller's swap.
    std::vector<rec> r(n);
    for (auto &x : r) {
      x.key = (int)(rng() % 1000);
      // The tag repeats the key in decimal (at most "999" plus NUL), so a record whose bytes were
      // split by a swap no longer matches its key.
      snprintf(x.tag, sizeof x.tag, "%d", x.key);
    }
    std::vector<rec> r2 = r;
    sort(r.data(), n, sizeof(rec), rec_cmp, nullptr);
    swaps = 0;
    sort(r2.data(), n, sizeof(rec), rec_cmp, counting_swap);
    if (n > 1) { EXPECT_GT(swaps, 0); }
    for (size_t i = 0; i < n; i++) {
      if (i) { EXPECT_LE(r[i - 1].key, r[i].key); }
      EXPECT_EQ(atoi(r[i].tag), r[i].key) << "record torn by the swap";
      EXPECT_EQ(r2[i].key, r[i].key);
    }
  }
}

// 4- and 8-byte elements off their natural alignment must not take the word swaps.
TEST(Sort, MisalignedElements) {
  std::mt19937 rng(3);
  for (size_t size : {4, 8}) {
    for (size_t offset : {1, 2, 3, 4}) {
      // A 4-byte element at offset 4 is naturally aligned, so that case is skipped.
      if (size == 4 && offset == 4) continue;
      SCOPED_TRACE(testing::Message() << "size " << size << " offset " << offset);
      const size_t n = 257;
      // The largest offset plus 257 eight-byte elements still fits in 8 + n * 8 bytes.
      alignas(8) unsigned char buf[8 + n * 8];
      unsigned char *base = buf + offset;
      std::vector<u64> vals(n);
      for (size_t i = 0; i < n; i++) {
        vals[i] = size == 4 ? rng() : ((u64)rng() << 32 | rng());
        memcpy(base + i * size, &vals[i], size);
      }
      sort(base, n, size, size == 4 ? int_cmp : u64_cmp, nullptr);
      // The expected result is sorted by the host qsort in a separate, aligned copy and then
      // compared byte for byte.
      std::vector<unsigned char> want(base, base + n * size);
      qsort(want.data(), n, size, size == 4 ? int_cmp : u64_cmp);
      EXPECT_EQ(0, memcmp(base, want.data(), n * size));
    }
  }
}

TEST(Bsearch, MatchesHost) {
  int key = 4;
  EXPECT_EQ(vx_bsearch(&key, nullptr, 0, sizeof(int), int_cmp), nullptr);
  int three[] = {1, 3, 5};
  EXPECT_EQ(vx_bsearch(&key, three, 3, sizeof(int), int_cmp), nullptr);
  // The keys 1, 3 and 5 sit at indexes 0, 1 and 2, which k / 2 gives.
  for (int k : {1, 3, 5}) EXPECT_EQ(vx_bsearch(&k, three, 3, sizeof(int), int_cmp), &three[k / 2]);

  std::mt19937 rng(11);
  for (size_t n : {1, 2, 7, 64, 1000}) {
    std::vector<int> a(n);
    // Values in [0, 2n) leave gaps and duplicates, and keys from -1 to 2n also probe below and
    // above the whole array.
    for (auto &x : a) x = (int)(rng() % (2 * n));  // duplicates and gaps
    std::sort(a.begin(), a.end());
    for (int k = -1; k <= (int)(2 * n); k++) {
      auto *got = static_cast<int *>(vx_bsearch(&k, a.data(), n, sizeof(int), int_cmp));
      auto *host = static_cast<int *>(bsearch(&k, a.data(), n, sizeof(int), int_cmp));
      ASSERT_EQ(got == nullptr, host == nullptr) << "key " << k;
      if (got) { EXPECT_EQ(*got, k); }  // any of the duplicates will do
    }
  }
}

}  // namespace
