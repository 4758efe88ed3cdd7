// Bitmaps checked against a bit-by-bit model over many lengths, plus the text forms.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <vorex/bitmap.h>
#include <vorex/errno.h>
#include <vorex/sprintf.h>


namespace {

// Longest map length the tests use; every model map is sized from it.
constexpr unsigned MAXBITS = 200;
// One word more than 200 bits fill, so the last word lies past every tested map and can hold a
// guard value that a write past the map would change.
constexpr unsigned WORDS = BITS_TO_U32(MAXBITS) + 1;

// Bit-by-bit model of a bitmap: bit n lives in word n / 32 at position n % 32, so bit 33 is bit 1
// of w[1].
struct Map {
  u32 w[WORDS] = {};
  bool get(unsigned n) const { return (w[n / 32] >> (n % 32)) & 1; }
  void put(unsigned n, bool v) { v ? w[n / 32] |= 1u << (n % 32) : w[n / 32] &= ~(1u << (n % 32)); }
};

// Density 0 ANDs two more random words into each word, which leaves about one bit in eight set;
// density 1 ORs them in, about seven in eight; densities 2 and 3 keep plain random words. The
// guard word is filled too.
Map random_map(std::mt19937 &rng) {
  Map m;
  int density = rng() % 4;
  for (auto &x : m.w) {
    x = rng();
    if (density == 0) x &= rng() & rng();
    if (density == 1) x |= rng() | rng();
  }
  return m;
}

Map from_bits(std::initializer_list<unsigned> bits) {
  Map m;
  for (unsigned b : bits) m.put(b, true);
  return m;
}

// Lengths sit on either side of the 32-bit word edges, with 0 and MAXBITS as the extremes.
std::vector<unsigned> lengths() { return {0, 1, 2, 31, 32, 33, 63, 64, 65, 95, 100, 128, 150, MAXBITS}; }

// For each length the expected answers come only from the model, read bit by bit over the first n
// bits.
TEST(Bitmap, WholeMapOperationsMatchModel) {
  std::mt19937 rng(1);
  for (int iter = 0; iter < 300; iter++)
    for (unsigned n : lengths()) {
      Map a = random_map(rng), b = random_map(rng);
      // Every fifth iteration makes b equal to a, and the next one ORs a into b so that a is a
      // subset of b; random pairs alone rarely give these cases.
      if (iter % 5 == 0) b = a;                      // equal / subset cases
      if (iter % 5 == 1) for (auto &x : b.w) x |= a.w[&x - b.w];  // a subset of b
      bool eq = true, inter = false, subset = true;
      int weight = 0;
      bool and_any = false, andnot_any = false;
      for (unsigned i = 0; i < n; i++) {
        eq &= a.get(i) == b.get(i);
        inter |= a.get(i) && b.get(i);
        subset &= !a.get(i) || b.get(i);
        weight += a.get(i);
        and_any |= a.get(i) && b.get(i);
        andnot_any |= a.get(i) && !b.get(i);
      }
      ASSERT_EQ(eq, __bitmap_equal(a.w, b.w, n)) << n;
      ASSERT_EQ(inter, __bitmap_intersects(a.w, b.w, n)) << n;
      ASSERT_EQ(subset, __bitmap_subset(a.w, b.w, n)) << n;
      ASSERT_EQ(weight, __bitmap_weight(a.w, n)) << n;

      Map d;
      // The AND result also reports whether any bit of the result is set; d is reused by every
      // later operation, each of which overwrites it.
      ASSERT_EQ(and_any, __bitmap_and(d.w, a.w, b.w, n));
      for (unsigned i = 0; i < n; i++) ASSERT_EQ(a.get(i) && b.get(i), d.get(i));
      // Bits from n up to the next word edge must come out zero: for n = 33 this checks bits 33 to
      // 63.
      for (unsigned i = n; i < 32 * BITS_TO_U32(n); i++) ASSERT_FALSE(d.get(i)) << "and leaves tail bits";
      ASSERT_EQ(andnot_any, __bitmap_andnot(d.w, a.w, b.w, n));
      for (unsigned i = 0; i < n; i++) ASSERT_EQ(a.get(i) && !b.get(i), d.get(i));
      __bitmap_or(d.w, a.w, b.w, n);
      for (unsigned i = 0; i < n; i++) ASSERT_EQ(a.get(i) || b.get(i), d.get(i));
      __bitmap_xor(d.w, a.w, b.w, n);
      for (unsigned i = 0; i < n; i++) ASSERT_EQ(a.get(i) != b.get(i), d.get(i));
      // c starts as a copy of d, so the word just past the map holds the same value in both and
      // must still match after the complement.
      Map c = d;
      __bitmap_complement(c.w, a.w, n);
      for (unsigned i = 0; i < n; i++) ASSERT_EQ(!a.get(i), c.get(i));
      ASSERT_EQ(d.w[BITS_TO_U32(n)], c.w[BITS_TO_U32(n)]) << "complement wrote past the map";
    }
}

TEST(Bitmap, TailBitsAreIgnored) {
  Map a, b;
  // In a 33-bit map word 1 holds only bit 32, so bit 40 must be ignored by every query.
  b.put(40, true);  // 33-bit maps: bit 40 is beyond the end
  EXPECT_TRUE(__bitmap_equal(a.w, b.w, 33));
  // b intersected with itself finds nothing, because its only set bit is past the end.
  EXPECT_FALSE(__bitmap_intersects(b.w, b.w, 33));
  EXPECT_EQ(0, __bitmap_weight(b.w, 33));
  EXPECT_TRUE(__bitmap_subset(b.w, a.w, 33));
}

TEST(Bitmap, SetAndClearRanges) {
  Map m;
  // Bits 30 to 33 straddle the word edge: bits 30 and 31 give 0xc0000000 in w[0], and bits 32 and
  // 33 give 0x3 in w[1].
  bitmap_set(m.w, 30, 4);
  EXPECT_EQ(0xc0000000u, m.w[0]);
  EXPECT_EQ(0x3u, m.w[1]);
  bitmap_clear(m.w, 30, 4);
  EXPECT_EQ(0u, m.w[0] | m.w[1]);

  std::mt19937 rng(2);
  for (int i = 0; i < 5000; i++) {
    Map x = random_map(rng), want = x;
    // len is at most MAXBITS - start, so the range ends inside the map; len 0 must leave the map
    // unchanged.
    unsigned start = rng() % MAXBITS, len = rng() % (MAXBITS - start + 1);
    bool set = rng() & 1;
    for (unsigned k = start; k < start + len; k++) want.put(k, set);
    (set ? bitmap_set : bitmap_clear)(x.w, start, (int)len);
    // Every word is compared, including the guard word, so a write outside the range fails here.
    for (unsigned w = 0; w < WORDS; w++) ASSERT_EQ(want.w[w], x.w[w]) << start << "+" << len;
  }
}

TEST(Bitmap, ShiftsMatchModel) {
  std::mt19937 rng(3);
  for (int iter = 0; iter < 100; iter++)
    for (unsigned n : lengths())
      for (unsigned sh : {0u, 1u, 5u, 31u, 32u, 33u, 64u, 70u, n, n + 40}) {
        Map src = random_map(rng), r, l;
        // The guard word in both results starts at a known value, checked again after the shifts.
        r.w[WORDS - 1] = l.w[WORDS - 1] = 0xdeadbeef;
        __bitmap_shift_right(r.w, src.w, sh, n);
        __bitmap_shift_left(l.w, src.w, sh, n);
        for (unsigned i = 0; i < n; i++) {
          // A right shift gives bit i the source bit i + sh when that bit is inside the map,
          // otherwise zero; a left shift gives it bit i - sh when i >= sh.
          ASSERT_EQ(i + sh < n && src.get(i + sh), r.get(i)) << n << ">>" << sh << " bit " << i;
          ASSERT_EQ(i >= sh && src.get(i - sh), l.get(i)) << n << "<<" << sh << " bit " << i;
        }
        ASSERT_EQ(0xdeadbeefu, r.w[WORDS - 1]) << "shift wrote past the map";
        ASSERT_EQ(0xdeadbeefu, l.w[WORDS - 1]) << "shift wrote past the map";
        // In place gives the same result.
        Map in = src;
        // Destination and source are the same array here.
        __bitmap_shift_left(in.w, in.w, sh, n);
        for (unsigned i = 0; i < n; i++) ASSERT_EQ(l.get(i), in.get(i));
        in = src;
        __bitmap_shift_right(in.w, in.w, sh, n);
        for (unsigned i = 0; i < n; i++) ASSERT_EQ(r.get(i), in.get(i));
      }
}

TEST(FindBit, SearchesMatchModel) {
  Map empty;
  // A search that finds nothing returns the size; this includes an offset equal to the size and a
  // zero-length map.
  EXPECT_EQ(64u, find_next_bit(empty.w, 64, 64));
  EXPECT_EQ(0u, find_next_bit(empty.w, 0, 0));
  EXPECT_EQ(77u, find_last_bit(empty.w, 77));
  EXPECT_EQ(77u, find_first_bit(empty.w, 77));
  std::mt19937 rng(4);
  for (int iter = 0; iter < 200; iter++)
    for (unsigned n : lengths()) {
      Map m = random_map(rng);
      // last stays n when no bit is set, which is also what find_last_bit must return then.
      unsigned last = n;
      for (unsigned i = 0; i < n; i++)
        if (m.get(i)) last = i;
      ASSERT_EQ(last, find_last_bit(m.w, n));
      // Offsets run one past n, so a start beyond the end must still return n.
      for (unsigned off = 0; off <= n + 1; off++) {
        unsigned ns = n, nz = n;
        for (unsigned i = off; i < n; i++)
          if (m.get(i)) { ns = i; break; }
        for (unsigned i = off; i < n; i++)
          if (!m.get(i)) { nz = i; break; }
        ASSERT_EQ(ns, find_next_bit(m.w, n, off)) << n << "@" << off;
        ASSERT_EQ(nz, find_next_zero_bit(m.w, n, off)) << n << "@" << off;
      }
    }
}

TEST(FindBit, IteratorsOnSparseAndFullMaps) {
  // Bits 31 and 32 sit on either side of the first word edge.
  Map sparse = from_bits({0, 31, 32, 99, 149});
  std::vector<unsigned> got;
  unsigned bit;
  for_each_set_bit(bit, sparse.w, 150) got.push_back(bit);
  EXPECT_EQ((std::vector<unsigned>{0, 31, 32, 99, 149}), got);
  got.clear();
  for_each_set_bit(bit, sparse.w, 149) got.push_back(bit);  // 149 is outside
  EXPECT_EQ((std::vector<unsigned>{0, 31, 32, 99}), got);

  Map full;
  bitmap_fill(full.w, 100);
  unsigned count = 0;
  // count rises by one each time, so this checks that the bits come back in ascending order with
  // none skipped.
  for_each_set_bit(bit, full.w, 100) EXPECT_EQ(count++, bit);
  EXPECT_EQ(100u, count);
  for_each_clear_bit(bit, full.w, 100) ADD_FAILURE() << bit;
  count = 0;
  for_each_clear_bit(bit, sparse.w, 150) count++;
  // 150 bits minus the 5 set bits leaves 145 clear bits.
  EXPECT_EQ(145u, count);
  // The iteration starts at the value already in bit; from 33 the set bits left are 99 and 149.
  bit = 33;
  count = 0;
  for_each_set_bit_from(bit, sparse.w, 150) count++;
  EXPECT_EQ(2u, count);
}

TEST(Bitmap, ZeroAreaSearch) {
  Map m = from_bits({0, 1, 2});
  // Mask 1 asks for an even start: 3 is odd and is skipped, and 4 and 5 are both clear, so the
  // result is 4.
  EXPECT_EQ(4u, bitmap_find_next_zero_area_off(m.w, 64, 0, 2, 1, 0));
  EXPECT_EQ(3u, bitmap_find_next_zero_area(m.w, 64, 0, 5, 0));
  // Start 1 is also aligned, since (1 + 3) % 4 == 0, but bits 1 and 2 are set.
  EXPECT_EQ(5u, bitmap_find_next_zero_area_off(m.w, 64, 0, 2, 3, 3));  // (5 + 3) % 4 == 0
  // Six clear bits from 3 would need bits 3 to 8, one past the 8-bit map; failure shows as a value
  // above size - nr.
  EXPECT_GT(bitmap_find_next_zero_area(m.w, 8, 0, 6, 0), 8u - 6u);    // does not fit: failure

  std::mt19937 rng(5);
  for (int iter = 0; iter < 3000; iter++) {
    Map x = random_map(rng);
    // ANDing each word with a random one clears about half its bits, so free areas are common.
    for (auto &w : x.w) w &= rng();  // leave room
    unsigned size = rng() % MAXBITS + 1, start = rng() % size, nr = rng() % 12 + 1;
    // mask is 0, 1, 3 or 7 (alignment 1, 2, 4 or 8) and off is 0 to 3.
    unsigned long mask = (1ul << (rng() % 4)) - 1, off = rng() % 4;
    unsigned long got = bitmap_find_next_zero_area_off(x.w, size, start, nr, mask, off);
    // Model: first aligned index >= start with nr clear bits inside the map.
    unsigned long want = ~0ul;
    for (unsigned long i = start; i + nr <= size; i++) {
      if ((i + off) & mask) continue;
      bool clear = true;
      for (unsigned k = i; k < i + nr; k++) clear &= !x.get(k);
      if (clear) { want = i; break; }
    }
    // On failure only the bound is checked: the value returned plus nr must pass the end of the
    // map.
    if (want == ~0ul)
      ASSERT_GT(got + nr, (unsigned long)size) << "reported an area that does not exist";
    else
      ASSERT_EQ(want, got);
  }
}

TEST(Bitmap, Regions) {
  Map m;
  m.put(1, true);  // the first region of 4 is taken
  // Order 2 means blocks of 4 bits; block 0 to 3 holds bit 1, so 4 to 7 is taken and set, giving
  // 0xf0 | 0x2 = 0xf2.
  EXPECT_EQ(4, bitmap_find_free_region(m.w, 10, 2));
  EXPECT_EQ(0xf2u, m.w[0]);
  EXPECT_EQ(-ENOMEM, bitmap_find_free_region(m.w, 10, 2));  // 8..11 would pass 10
  // Block 0 to 3 still holds bit 1.
  EXPECT_EQ(-EBUSY, bitmap_allocate_region(m.w, 0, 2));
  bitmap_release_region(m.w, 4, 2);
  EXPECT_EQ(0x2u, m.w[0]);
  // Order 6 is 64 bits, here bits 64 to 127.
  EXPECT_EQ(0, bitmap_allocate_region(m.w, 64, 6));  // two whole words
  EXPECT_EQ(~0u, m.w[2]);
  EXPECT_EQ(~0u, m.w[3]);
  EXPECT_EQ(-EBUSY, bitmap_allocate_region(m.w, 64, 5));
  // Blocks of 32: bits 0 to 31 hold bit 1, so the first free block starts at 32.
  EXPECT_EQ(32, bitmap_find_free_region(m.w, 128, 5));
  bitmap_release_region(m.w, 64, 6);
  EXPECT_EQ(0u, m.w[2] | m.w[3]);
}

TEST(Bitmap, RemapOntoFold) {
  // Both old bits map onto new's only bit, since their positions 0 and 1 taken mod new's weight of
  // 1 are both 0.
  Map src = from_bits({1, 5}), old = from_bits({1, 5}), news = from_bits({2}), none, dst;
  bitmap_remap(dst.w, src.w, old.w, news.w, 64);
  EXPECT_EQ(from_bits({2}).w[0], dst.w[0]);
  bitmap_remap(dst.w, src.w, old.w, none.w, 64);
  EXPECT_EQ(from_bits({1, 5}).w[0], dst.w[0]);
  // Bits not in old map to themselves; old's n-th bit maps to new's (n mod w)-th.
  Map s2 = from_bits({0, 3, 4, 9}), o2 = from_bits({3, 4, 9}), n2 = from_bits({10, 20});
  bitmap_remap(dst.w, s2.w, o2.w, n2.w, 64);
  // Bit 0 is not in old and stays; 3 and 4 are old's 0th and 1st bits, giving 10 and 20; 9 is
  // old's 2nd, and 2 mod 2 = 0 gives 10 again.
  EXPECT_EQ(from_bits({0, 10, 20}).w[0], dst.w[0]);
  EXPECT_EQ(10, bitmap_bitremap(9, o2.w, n2.w, 64));
  EXPECT_EQ(20, bitmap_bitremap(4, o2.w, n2.w, 64));
  EXPECT_EQ(7, bitmap_bitremap(7, o2.w, n2.w, 64));
  // In place does nothing.
  Map same = src;
  bitmap_remap(same.w, same.w, old.w, news.w, 64);
  // Had this not been in place, the result would have been bit 2.
  EXPECT_EQ(src.w[0], same.w[0]);

  Map orig = from_bits({0, 2}), rel = from_bits({3, 7, 11});
  // Bit k of orig selects the k-th set bit of rel: 0 gives 3 and 2 gives 11.
  bitmap_onto(dst.w, orig.w, rel.w, 64);
  EXPECT_EQ(from_bits({3, 11}).w[0], dst.w[0]);

  Map f = from_bits({0, 5, 9});
  // Each bit is taken mod 4: 0 gives 0, while 5 and 9 both give 1.
  bitmap_fold(dst.w, f.w, 4, 64);
  EXPECT_EQ(from_bits({0, 1}).w[0], dst.w[0]);
  bitmap_fold(dst.w, f.w, 0, 64);  // no size to fold onto: empty, no crash
  EXPECT_EQ(0u, dst.w[0]);
}

TEST(Bitmap, U32ArrayConversion) {
  Map m;
  m.w[1] = 0xffffffff;
  u32 in[2] = {0x12345678, 0xabcdef01};
  // Only bits 32 to 39 of w[1] come from in[1] (0x01), so its upper 24 set bits stay.
  EXPECT_EQ(40u, bitmap_from_u32array(m.w, 40, in, 2));
  EXPECT_EQ(0x12345678u, m.w[0]);
  EXPECT_EQ(0xffffff01u, m.w[1]);  // bits above 40 keep their old value
  // With one input word the return is 32, and bits 32 to 39 read as zero.
  EXPECT_EQ(32u, bitmap_from_u32array(m.w, 40, in, 1));
  EXPECT_EQ(0xffffff00u, m.w[1]);  // missing word reads as zero

  u32 out[3] = {1, 2, 3};
  m.w[1] = 0xffffffff;
  // out[1] gets only bits 32 to 39 of w[1] (0xff), and out[2], past the map, is zeroed.
  EXPECT_EQ(40u, bitmap_to_u32array(out, 3, m.w, 40));
  EXPECT_EQ(0x12345678u, out[0]);
  EXPECT_EQ(0xffu, out[1]);
  EXPECT_EQ(0u, out[2]);
  EXPECT_EQ(32u, bitmap_to_u32array(out, 1, m.w, 40));
}

// Map length, expected return value and, on success, the expected set bits below nbits.
struct ParseCase {
  const char *text;
  int nbits;
  int err;
  std::vector<unsigned> bits;
};

std::vector<unsigned> bits_of(const Map &m, unsigned n) {
  std::vector<unsigned> v;
  for (unsigned i = 0; i < n; i++)
    if (m.get(i)) v.push_back(i);
  return v;
}

// Text is comma-separated hex words of 32 bits, the most significant first, so "1,00000000" is bit
// 32; a set bit at or above nbits is -EOVERFLOW, while leading zero words are allowed.
TEST(BitmapText, HexChunkForm) {
  const ParseCase cases[] = {
      {"1,00000000", 33, 0, {32}},
      {"ff", 7, -EOVERFLOW, {}},
      {"7f", 7, 0, {0, 1, 2, 3, 4, 5, 6}},
      {"0,0,3", 2, 0, {0, 1}},
      {"1,,2", 64, -EINVAL, {}},
      {"123456789", 64, -EOVERFLOW, {}},
      {"1 2", 64, -EINVAL, {}},
      {"1, 2", 64, -EINVAL, {}},
      {"  Ab\n", 8, 0, {0, 1, 3, 5, 7}},
      {"", 8, -EINVAL, {}},
      {"x", 8, -EINVAL, {}},
      {"1,", 64, -EINVAL, {}},
      {"f,ffffffff", 36, 0, {}},
      {"10,00000000", 36, -EOVERFLOW, {}},  // needs 37 bits
      {"8,00000000", 36, 0, {35}},
      {"1,00000000,00000000", 64, -EOVERFLOW, {}},
      {"1", 0, -EOVERFLOW, {}},
  };
  for (const auto &c : cases) {
    Map m;
    // Junk in w[0] must be gone after each successful parse.
    m.w[0] = 0xdead;  // cleared first
    ASSERT_EQ(c.err, bitmap_parse(c.text, strlen(c.text), m.w, c.nbits)) << c.text;
    if (c.err) continue;
    // This case lists no bits, so it is checked word by word: 32 ones, then 4 more.
    if (std::string(c.text) == "f,ffffffff") {
      EXPECT_EQ(~0u, m.w[0]);
      EXPECT_EQ(0xfu, m.w[1]);
    } else {
      EXPECT_EQ(c.bits, bits_of(m, c.nbits)) << c.text;
    }
  }
  // The length bounds the text as much as a NUL does.
  Map m;
  // Only "3" lies within the length of 1, so the invalid "zz" is never read.
  EXPECT_EQ(0, bitmap_parse("3,zz", 1, m.w, 8));
  EXPECT_EQ(3u, m.w[0]);
  // A zero-length map is never written, even by text too wide for it.
  u32 guard[2] = {0, 0x5a5a5a5a};
  EXPECT_EQ(-EOVERFLOW, bitmap_parse("ffff", 4, guard, 0));
  EXPECT_EQ(0u, guard[0]);
}

// Decimal bit numbers and inclusive ranges; empty elements and spaces around elements are skipped,
// and parsing stops at a newline.
TEST(BitmapText, RangeListForm) {
  const ParseCase cases[] = {
      {"0-3,5", 8, 0, {0, 1, 2, 3, 5}},
      {"3-1", 8, -EINVAL, {}},
      {"8", 8, -ERANGE, {}},
      {"1,,3", 8, 0, {1, 3}},
      {"1,3\n", 8, 0, {1, 3}},
      {"1,3\n5", 8, 0, {1, 3}},
      {"2-", 8, -EINVAL, {}},
      {"-2", 8, -EINVAL, {}},
      {"1-2-3", 8, -EINVAL, {}},
      {"0-31:4/8", 64, -EINVAL, {}},  // no group syntax
      {" 0 , 2-4 ", 8, 0, {0, 2, 3, 4}},
      {"1 2", 8, -EINVAL, {}},
      {"1- 2", 8, -EINVAL, {}},
      {"", 8, 0, {}},
      {"a", 8, -EINVAL, {}},
      {"4294967296", 64, -ERANGE, {}},  // does not wrap around to bit 0
      {"0-4294967297", 64, -ERANGE, {}},
      {"63", 64, 0, {63}},
      {"0-199", MAXBITS, 0, {}},
  };
  for (const auto &c : cases) {
    Map m;
    m.w[0] = 0xdead;
    ASSERT_EQ(c.err, bitmap_parselist(c.text, m.w, c.nbits)) << c.text;
    if (c.err) continue;
    // This case lists no bits, so it is checked by count: all 200 are set.
    if (std::string(c.text) == "0-199")
      EXPECT_EQ(200, __bitmap_weight(m.w, MAXBITS));
    else
      EXPECT_EQ(c.bits, bits_of(m, c.nbits)) << c.text;
  }
  // Earlier elements stay set when a later one fails.
  Map m;
  EXPECT_EQ(-ERANGE, bitmap_parselist("1,2,9", m.w, 8));
  // 0x6 is bits 1 and 2.
  EXPECT_EQ(0x6u, m.w[0]);
}

TEST(BitmapText, PrintToPagebufAndRoundTrip) {
  // Page alignment puts page + 4095 on the last byte of a page.
  alignas(4096) static char page[2 * 4096];
  Map m = from_bits({0, 1, 2, 3, 5});
  EXPECT_EQ(6, bitmap_print_to_pagebuf(true, page, m.w, 8));
  EXPECT_EQ(std::string("0-3,5\n"), std::string(page, 6));
  EXPECT_EQ(3, bitmap_print_to_pagebuf(false, page, m.w, 8));
  // Bits 0 to 3 and 5 give 0x2f.
  EXPECT_EQ(std::string("2f\n"), std::string(page, 3));
  // Only the rest of the page is used; below 2 bytes nothing is written.
  EXPECT_EQ(0, bitmap_print_to_pagebuf(true, page + 4095, m.w, 8));
  // With one byte left nothing is printed; with two, one character comes back.
  EXPECT_EQ(1, bitmap_print_to_pagebuf(true, page + 4094, m.w, 8));

  Map all;
  bitmap_fill(all.w, 36);
  EXPECT_EQ(11, bitmap_print_to_pagebuf(false, page, all.w, 36));
  EXPECT_EQ(std::string("f,ffffffff\n"), std::string(page, 11));

  std::mt19937 rng(6);
  for (int iter = 0; iter < 200; iter++)
    for (unsigned n : {1u, 8u, 33u, 64u, 100u, MAXBITS}) {
      Map x = random_map(rng), back, back2;
      // The list parser takes no length, so the printed text is copied into a string to end it
      // with a NUL; the hex parser is given the length.
      int len = bitmap_print_to_pagebuf(true, page, x.w, n);
      ASSERT_EQ(0, bitmap_parselist(std::string(page, len).c_str(), back.w, n)) << page;
      len = bitmap_print_to_pagebuf(false, page, x.w, n);
      ASSERT_EQ(0, bitmap_parse(page, len, back2.w, n)) << page;
      ASSERT_TRUE(__bitmap_equal(x.w, back.w, n));
      ASSERT_TRUE(__bitmap_equal(x.w, back2.w, n));
    }
}

}  // namespace
