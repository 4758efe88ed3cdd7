// Ring FIFOs: capacity rules, wrap-around, counter overflow, records with 1- and 2-byte headers
// and user copies that fault part-way.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "kernel_fixture.h"

#include <vorex/errno.h>
#include <vorex/kfifo.h>
#include <vorex/uaccess.h>

// User memory natively comes from the fixture; g_bad/g_bad_len name its faulting range.
static const void *&g_bad = fixture::user_bad;
static size_t &g_bad_len = fixture::user_bad_len;

namespace {

struct KfifoTest : testing::Test {
  void SetUp() override {
    fixture::reset();
    g_bad = nullptr;
    g_bad_len = 0;
  }
};

TEST_F(KfifoTest, AllocRoundsUpAndRejectsTiny) {
  __kfifo f;
  // 100 elements round up to the power of two 128; the buffer is one live allocation until
  // __kfifo_free, which also nulls data and zeroes mask.
  ASSERT_EQ(0, __kfifo_alloc(&f, 100, 4, GFP_KERNEL));
  EXPECT_EQ(128u, kfifo_size(&f));
  EXPECT_EQ(4u, f.esize);
  EXPECT_EQ(1, fixture::live_allocations());
  __kfifo_free(&f);
  EXPECT_EQ(0, fixture::live_allocations());
  EXPECT_EQ(nullptr, f.data);
  EXPECT_EQ(0u, f.mask);

  // Counts 0 and 1 get -EINVAL and leave data null and mask 0, so a later __kfifo_in takes
  // nothing.
  for (unsigned n : {0u, 1u}) {
    EXPECT_EQ(-EINVAL, __kfifo_alloc(&f, n, 1, GFP_KERNEL)) << n;
    EXPECT_EQ(nullptr, f.data);
    EXPECT_EQ(0u, f.mask);
    u8 x = 7;
    EXPECT_EQ(0u, __kfifo_in(&f, &x, 1)) << "an unusable FIFO takes nothing";
  }
  fixture::fail_allocs_after(0);
  EXPECT_EQ(-ENOMEM, __kfifo_alloc(&f, 16, 1, GFP_KERNEL));
  EXPECT_EQ(nullptr, f.data);
  EXPECT_EQ(-ENOMEM, __kfifo_alloc(&f, 0x80000001u, 1, GFP_KERNEL));
}

// A caller buffer whose element count is not a power of two gets the capacity that fits in
// it, never more: a guard after the buffer stays untouched when the FIFO is filled.
TEST_F(KfifoTest, InitRoundsDownWithinTheCallersBuffer) {
  // Capacity is bytes / esize rounded down to a power of two, and fewer than 2 elements is
  // -EINVAL: 100/4 gives 25 elements, so 16; 24/8 gives 3, so 2; 7/3 gives 2; 12/8 gives 1,
  // refused.
  struct {
    unsigned bytes;
    size_t esize;
    int ret;
    unsigned capacity;
  } cases[] = {{100, 1, 0, 64}, {64, 1, 0, 64}, {100, 4, 0, 16}, {24, 8, 0, 2}, {12, 8, -EINVAL, 0},
               {1, 1, -EINVAL, 0}, {0, 4, -EINVAL, 0}, {7, 3, 0, 2}};
  for (auto &c : cases) {
    std::vector<u8> mem(c.bytes + 16, 0xa5);
    __kfifo f;
    EXPECT_EQ(c.ret, __kfifo_init(&f, mem.data(), c.bytes, c.esize)) << c.bytes << "/" << c.esize;
    EXPECT_EQ(c.capacity, kfifo_size(&f)) << c.bytes << "/" << c.esize;
    std::vector<u8> src(c.bytes * 2 + 16, 0x11);
    // Offers more elements than any capacity here, so only capacity * esize bytes, at most
    // c.bytes, may be written to mem; a failed init must take nothing at all.
    __kfifo_in(&f, src.data(), c.bytes + 8);
    for (unsigned i = c.bytes; i < mem.size(); i++) ASSERT_EQ(0xa5, mem[i]) << "overrun at " << i;
  }
}

TEST_F(KfifoTest, FillWrapAndReadBackInOrder) {
  u32 mem[8];
  __kfifo f;
  ASSERT_EQ(0, __kfifo_init(&f, mem, sizeof mem, sizeof(u32)));
  u32 src[10];
  std::iota(src, src + 10, 100);
  // Only 8 of the 10 fit; in returns the count taken (values 100..107), not an error.
  EXPECT_EQ(8u, __kfifo_in(&f, src, 10));
  EXPECT_TRUE(kfifo_is_full(&f));
  u32 dst[10] = {};
  // Consuming 3 leaves out at 3 and in at 8, so the next 3 elements land in slots 0..2 of the
  // buffer.
  EXPECT_EQ(3u, __kfifo_out(&f, dst, 3));
  const u32 more[3] = {110, 111, 112};
  EXPECT_EQ(3u, __kfifo_in(&f, more, 3));  // wraps past the end of the buffer
  // Peek copies only the 8 present, oldest first across the wrap, and leaves out unchanged.
  EXPECT_EQ(8u, __kfifo_out_peek(&f, dst, 10));
  const u32 want[8] = {103, 104, 105, 106, 107, 110, 111, 112};
  EXPECT_EQ(0, memcmp(want, dst, sizeof want));
  EXPECT_EQ(8u, kfifo_len(&f)) << "peek does not consume";
  EXPECT_EQ(8u, __kfifo_out(&f, dst, 10));
  EXPECT_TRUE(kfifo_is_empty(&f));
  EXPECT_EQ(0u, __kfifo_out(&f, dst, 1));
}

TEST_F(KfifoTest, CountersWrapPast2To32) {
  u8 mem[16];
  __kfifo f;
  ASSERT_EQ(0, __kfifo_init(&f, mem, sizeof mem, 1));
  // Six below 2^32: after 16 ins, in wraps to 0xfffffffa + 16 = 10 while out stays, and the length
  // in - out still comes to 16 in unsigned arithmetic.
  f.in = f.out = 0xfffffffau;
  u8 src[16], dst[16];
  std::iota(src, src + 16, 1);
  EXPECT_EQ(16u, __kfifo_in(&f, src, 20));
  EXPECT_EQ(16u, kfifo_len(&f));
  EXPECT_EQ(0u, kfifo_avail(&f));
  EXPECT_EQ(5u, __kfifo_out(&f, dst, 5));
  EXPECT_EQ(11u, kfifo_len(&f));
  EXPECT_EQ(5u, kfifo_avail(&f));
  EXPECT_EQ(11u, __kfifo_out(&f, dst + 5, 16));
  EXPECT_EQ(0, memcmp(src, dst, 16));
}

TEST_F(KfifoTest, RecordsWithTwoByteHeader) {
  u8 mem[1024];
  __kfifo f;
  ASSERT_EQ(0, __kfifo_init(&f, mem, sizeof mem, 1));
  std::vector<u8> rec(300);
  std::iota(rec.begin(), rec.end(), 0);
  // At 1020 the 2-byte header takes slots 1020 and 1021, and the 300-byte body runs from 1022 past
  // 1023 and wraps to 0.
  f.in = f.out = 1020;  // header and body both wrap
  EXPECT_EQ(300u, __kfifo_in_r(&f, rec.data(), 300, 2));
  // The length 300 = 0x12c is stored low byte first: 0x2c, then 0x01.
  EXPECT_EQ(0x2c, mem[1020 & 1023]);
  EXPECT_EQ(0x01, mem[1021 & 1023]);
  // kfifo_len counts the header too (302), while __kfifo_len_r reads the body length from it.
  EXPECT_EQ(302u, kfifo_len(&f));
  EXPECT_EQ(300u, __kfifo_len_r(&f, 2));
  u8 small[100];
  EXPECT_EQ(100u, __kfifo_out_peek_r(&f, small, 100, 2));
  EXPECT_EQ(302u, kfifo_len(&f));
  EXPECT_EQ(100u, __kfifo_out_r(&f, small, 100, 2));
  EXPECT_EQ(0, memcmp(rec.data(), small, 100));
  EXPECT_TRUE(kfifo_is_empty(&f)) << "the rest of the record is dropped";

  // A record that does not fit changes nothing.
  std::vector<u8> big(1023);
  // 1023 plus 2 header bytes exceed 1024, so nothing is written and 0 is returned.
  EXPECT_EQ(0u, __kfifo_in_r(&f, big.data(), 1023, 2));
  EXPECT_EQ(1022u, __kfifo_in_r(&f, big.data(), 1022, 2)) << "1022 + 2 fits exactly";
  EXPECT_TRUE(kfifo_is_full(&f));
  EXPECT_EQ(1022u, __kfifo_skip_r(&f, 2));
  EXPECT_TRUE(kfifo_is_empty(&f));
  EXPECT_EQ(0u, __kfifo_skip_r(&f, 2)) << "skipping on empty leaves out alone";
  EXPECT_EQ(0u, __kfifo_len_r(&f, 2));
  EXPECT_TRUE(kfifo_is_empty(&f));
}

TEST_F(KfifoTest, RecordsWithOneByteHeaderAreCutToTheHeaderLimit) {
  // __kfifo_max_r caps a length at what the header can hold: 255 for one byte, 65535 for two;
  // smaller lengths pass unchanged.
  EXPECT_EQ(255u, __kfifo_max_r(300, 1));
  EXPECT_EQ(65535u, __kfifo_max_r(70000, 2));
  EXPECT_EQ(7u, __kfifo_max_r(7, 1));

  u8 mem[1024];
  __kfifo f;
  ASSERT_EQ(0, __kfifo_init(&f, mem, sizeof mem, 1));
  std::vector<u8> rec(300, 0x42);
  // The 300-byte record is cut to 255 bytes; reading it consumes exactly those, so the 3-byte
  // record after it is found intact.
  EXPECT_EQ(255u, __kfifo_in_r(&f, rec.data(), 300, 1));
  const u8 tail[3] = {7, 8, 9};
  EXPECT_EQ(3u, __kfifo_in_r(&f, tail, 3, 1));
  std::vector<u8> out(300);
  EXPECT_EQ(255u, __kfifo_out_r(&f, out.data(), 300, 1));
  EXPECT_EQ(3u, __kfifo_out_r(&f, out.data(), 300, 1)) << "the next record is still found";
  EXPECT_EQ(0, memcmp(tail, out.data(), 3));
}

TEST_F(KfifoTest, UserCopiesAcrossTheWrap) {
  u32 mem[8];
  __kfifo f;
  ASSERT_EQ(0, __kfifo_init(&f, mem, sizeof mem, 4));
  // Of the 8 slots, position 6 leaves 2 before the wrap: a full copy puts elements 0..1 in slots
  // 6..7 and the other 6 in slots 0..5.
  f.in = f.out = 6;
  u32 src[8], dst[8] = {};
  std::iota(src, src + 8, 1);
  unsigned copied = 0;
  EXPECT_EQ(0, __kfifo_from_user(&f, src, sizeof src + 3, &copied));  // +3: partial element ignored
  EXPECT_EQ(32u, copied);
  EXPECT_EQ(0, __kfifo_to_user(&f, dst, 12, &copied));
  EXPECT_EQ(12u, copied);
  // Asking for 100 bytes when 5 elements remain copies 20 bytes into dst[3..7], completing dst.
  EXPECT_EQ(0, __kfifo_to_user(&f, dst + 3, 100, &copied));
  EXPECT_EQ(20u, copied);
  EXPECT_EQ(0, memcmp(src, dst, sizeof src));
  EXPECT_EQ(0, __kfifo_to_user(&f, dst, 4, &copied));
  EXPECT_EQ(0u, copied) << "empty";
}

TEST_F(KfifoTest, UserFaultsAdvanceOnlyOverWhatWasCopied) {
  u32 mem[8];
  __kfifo f;
  ASSERT_EQ(0, __kfifo_init(&f, mem, sizeof mem, 4));
  f.in = f.out = 6;  // two elements before the wrap, six after
  u32 src[8];
  std::iota(src, src + 8, 1);
  // Fault inside element 3, in the second part: elements 3..7 are not taken.
  g_bad = reinterpret_cast<u8 *>(src) + 13;
  g_bad_len = 1;
  unsigned copied = 0;
  EXPECT_EQ(-EFAULT, __kfifo_from_user(&f, src, sizeof src, &copied));
  // Slots 6..7 take elements 0..1; the second part starts at byte 8 and faults at byte 13, so only
  // element 2 (bytes 8..11) counts: 12 bytes and length 3.
  EXPECT_EQ(12u, copied);
  EXPECT_EQ(3u, kfifo_len(&f));
  // Fault in the first part: nothing of the second part is attempted.
  f.in = f.out = 6;
  g_bad = reinterpret_cast<u8 *>(src) + 1;
  // Byte 1 lies in element 0, in the first part, so copied is 0 and the FIFO stays empty.
  EXPECT_EQ(-EFAULT, __kfifo_from_user(&f, src, sizeof src, &copied));
  EXPECT_EQ(0u, copied);
  EXPECT_EQ(0u, kfifo_len(&f));
  g_bad = nullptr;

  // Reading out to a destination that faults after 5 elements.
  f.in = f.out = 6;
  ASSERT_EQ(0, __kfifo_from_user(&f, src, sizeof src, &copied));
  u32 dst[8] = {};
  // Bytes 20..23 are dst[5]: slots 6..7 go to dst[0..1] and slots 0..2 to dst[2..4] before the
  // fault, 20 bytes, leaving 3 elements queued.
  g_bad = reinterpret_cast<u8 *>(dst) + 20;
  g_bad_len = 4;
  EXPECT_EQ(-EFAULT, __kfifo_to_user(&f, dst, sizeof dst, &copied));
  EXPECT_EQ(20u, copied);
  EXPECT_EQ(3u, kfifo_len(&f));
  g_bad = nullptr;
  EXPECT_EQ(0, __kfifo_to_user(&f, dst + 5, 12, &copied));
  EXPECT_EQ(0, memcmp(src, dst, sizeof dst));
}

TEST_F(KfifoTest, RecordUserCopies) {
  u8 mem[64];
  __kfifo f;
  ASSERT_EQ(0, __kfifo_init(&f, mem, sizeof mem, 1));
  u8 msg[40], out[40];
  std::iota(msg, msg + 40, 0);
  unsigned copied = 99;
  ASSERT_EQ(0, __kfifo_from_user_r(&f, msg, 40, &copied, 1));
  EXPECT_EQ(40u, copied);
  EXPECT_EQ(41u, kfifo_len(&f));
  // The first record took 40 + 1 header = 41 of 64 bytes; 23 remain, so a second one is refused
  // whole and the call still returns 0.
  EXPECT_EQ(0, __kfifo_from_user_r(&f, msg, 40, &copied, 1));
  EXPECT_EQ(0u, copied) << "no room: nothing written, no error";
  EXPECT_EQ(41u, kfifo_len(&f));

  // A faulting source leaves the FIFO as it was.
  g_bad = msg + 5;
  g_bad_len = 1;
  // A fault inside the 10-byte record writes no partial record: copied is 0 and the length stays
  // 41.
  EXPECT_EQ(-EFAULT, __kfifo_from_user_r(&f, msg, 10, &copied, 1));
  EXPECT_EQ(0u, copied);
  EXPECT_EQ(41u, kfifo_len(&f));
  g_bad = nullptr;

  // A faulting destination leaves the record in place; a good one takes it whole.
  g_bad = out;
  g_bad_len = 1;
  EXPECT_EQ(-EFAULT, __kfifo_to_user_r(&f, out, 40, &copied, 1));
  EXPECT_EQ(0u, copied);
  EXPECT_EQ(41u, kfifo_len(&f));
  g_bad = nullptr;
  // A 10-byte buffer gets the first 10 bytes and the rest of the record is dropped, emptying the
  // FIFO.
  EXPECT_EQ(0, __kfifo_to_user_r(&f, out, 10, &copied, 1));
  EXPECT_EQ(10u, copied);
  EXPECT_EQ(0, memcmp(msg, out, 10));
  EXPECT_TRUE(kfifo_is_empty(&f));
  EXPECT_EQ(0, __kfifo_to_user_r(&f, out, 10, &copied, 1));
  EXPECT_EQ(0u, copied);
}

}  // namespace

namespace {

// The typed calls pick the record routines for record FIFOs and the plain ones otherwise.
TEST_F(KfifoTest, TypedFifosPickTheirRoutines) {
  // One-byte headers: records of 5 and 3 bytes take 5 + 3 + 2 = 10 bytes; peek_len reports the
  // first record's 5, and skip drops it whole.
  STRUCT_KFIFO_REC_1(64) rec;
  INIT_KFIFO(rec);
  const unsigned char msg[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(5u, kfifo_in(&rec, msg, 5));
  EXPECT_EQ(3u, kfifo_in(&rec, msg, 3));
  EXPECT_EQ(10u, kfifo_len(&rec)) << "two headers and eight bytes";
  EXPECT_EQ(5u, kfifo_peek_len(&rec));
  kfifo_skip(&rec);
  unsigned char out[8];
  EXPECT_EQ(3u, kfifo_out(&rec, out, sizeof out));
  EXPECT_TRUE(kfifo_is_empty(&rec));

  // Four u16 slots: of 5 offered, 4 are taken; skip then drops the single element 10, so the peek
  // sees 20, 30, 40.
  DECLARE_KFIFO(words, u16, 4);
  INIT_KFIFO(words);
  const u16 w[5] = {10, 20, 30, 40, 50};
  EXPECT_EQ(4u, kfifo_in(&words, w, 5));
  EXPECT_TRUE(kfifo_is_full(&words));
  kfifo_skip(&words);
  u16 r[4];
  EXPECT_EQ(3u, kfifo_out_peek(&words, r, 4));
  EXPECT_EQ(20, r[0]);
  spinlock_t lock = __SPIN_LOCK_UNLOCKED(lock);
  EXPECT_EQ(3u, kfifo_out_spinlocked(&words, r, 4, &lock));
  EXPECT_EQ(40, r[2]);

  DECLARE_KFIFO_PTR(dyn, u32);
  ASSERT_EQ(0, kfifo_alloc(&dyn, 5, GFP_KERNEL));
  EXPECT_EQ(8u, kfifo_size(&dyn));
  const u32 v = 7;
  EXPECT_EQ(1u, kfifo_in_spinlocked(&dyn, &v, 1, &lock));
  kfifo_free(&dyn);
  EXPECT_EQ(0, fixture::live_allocations());
}

}  // namespace
