// The futex call's decoding: the wake-op encoding, command and flag checks, time values and the
// bucket count, with the numbers user space passes.
#include <gtest/gtest.h>

#include <vorex/errno.h>
#include <vorex/futex.h>

namespace {

// `op` goes in bits 28–31, `cmp` in bits 24–27, `oparg` in bits 12–23 and `cmparg` in bits 0–11,
// each argument cut to 12 bits. For example, 0x10001000 is op 1, cmp 0, oparg 1, cmparg 0.
constexpr u32 wake_op(u32 op, u32 oparg, u32 cmp, u32 cmparg) {
  return (op << 28) | (cmp << 24) | ((oparg & 0xfff) << 12) | (cmparg & 0xfff);
}

TEST(FutexWakeOp, Encodings) {
  struct Case {
    u32 encoded;
    u32 old;
    u32 word;
    bool cmp;
  } cases[] = {
      {0x10001000u, 0, 1, true},                                           // ADD 1, CMP_EQ 0
      {wake_op(FUTEX_OP_ADD, 1, FUTEX_OP_CMP_GT, 0), 0, 1, false},         // ADD 1, CMP_GT 0
      {wake_op(FUTEX_OP_OR | FUTEX_OP_OPARG_SHIFT, 33, 0, 5), 1, 3, false},  // 1 << (33 mod 32)
      {wake_op(FUTEX_OP_SET, 7, FUTEX_OP_CMP_NE, 7), 7, 7, false},
      {wake_op(FUTEX_OP_ANDN, 6, FUTEX_OP_CMP_LT, 0), 0xffffffffu, 0xfffffff9u, true},  // -1 < 0
      {wake_op(FUTEX_OP_XOR, 0xfff, FUTEX_OP_CMP_LE, 0xfff), 0, 0xffffffffu, false},    // args are -1
      {wake_op(FUTEX_OP_ADD, 0xfff, FUTEX_OP_CMP_GE, 0xfff), 5, 4, true},
  };
  // `word` is what `op` makes of `old`, and `cmp` compares `old` with `cmparg` as signed values.
  // With ANDN 6, 0xffffffff becomes 0xfffffff9, and -1 < 0 holds. With ADD 0xfff (that is, -1), 5
  // becomes 4, and 5 >= -1 holds.
  for (const Case &c : cases) {
    struct futex_op_code op;
    ASSERT_EQ(0, futex_decode_op(c.encoded, &op)) << std::hex << c.encoded;
    EXPECT_EQ(c.word, futex_op_apply(&op, c.old)) << std::hex << c.encoded;
    EXPECT_EQ(c.cmp, futex_op_compare(&op, c.old)) << std::hex << c.encoded;
  }
  struct futex_op_code op;
  ASSERT_EQ(0, futex_decode_op(wake_op(FUTEX_OP_SET, 0xfff, 0, 0), &op));
  // 0xfff is sign-extended from 12 bits, so it reads back as 0xffffffff.
  EXPECT_EQ(0xffffffffu, op.oparg);  // the 12-bit argument is signed
}

TEST(FutexWakeOp, OutsideTheTable) {
  struct futex_op_code op = {};
  // Operation 5 and comparison 6 both lie past the ends of their tables.
  EXPECT_EQ(-ENOSYS, futex_decode_op(wake_op(5, 1, 0, 0), &op));
  EXPECT_EQ(-ENOSYS, futex_decode_op(wake_op(FUTEX_OP_ADD, 1, 6, 0), &op));
  EXPECT_EQ(-ENOSYS, futex_decode_op(wake_op(7, 1, 15, 0), &op));
}

TEST(FutexCommand, Checks) {
  struct Case {
    int op;
    bool cmpxchg;
    int want;
  } cases[] = {
      {FUTEX_WAKE | FUTEX_CLOCK_REALTIME, true, -ENOSYS},
      {FUTEX_WAIT | FUTEX_CLOCK_REALTIME, true, 0},
      {FUTEX_WAIT_BITSET | FUTEX_CLOCK_REALTIME | FUTEX_PRIVATE_FLAG, true, 0},
      {FUTEX_LOCK_PI | FUTEX_CLOCK_REALTIME, true, -ENOSYS},
      {FUTEX_FD, true, -ENOSYS},
      {13, true, -ENOSYS},
      {FUTEX_WAKE_OP | FUTEX_PRIVATE_FLAG, false, 0},
      {FUTEX_LOCK_PI, false, -ENOSYS},
      {FUTEX_CMP_REQUEUE_PI | FUTEX_PRIVATE_FLAG, false, -ENOSYS},
      {FUTEX_CMP_REQUEUE_PI, true, 0},
  };
  // The PI cases pass only when `cmpxchg` is true, and the realtime clock flag is accepted only
  // with the wait commands listed.
  for (const Case &c : cases) EXPECT_EQ(c.want, futex_check_cmd(c.op, c.cmpxchg)) << c.op;
  EXPECT_TRUE(futex_cmd_has_timeout(FUTEX_WAIT_REQUEUE_PI));
  EXPECT_FALSE(futex_cmd_has_timeout(FUTEX_WAKE_OP));
}

TEST(FutexTime, Values) {
  s64 t = 0;
  // A negative seconds value, a nanosecond field of a full second or more, and negative
  // nanoseconds are all refused.
  EXPECT_EQ(-EINVAL, futex_timeout_ns(FUTEX_WAIT, -1, 0, 0, &t));
  EXPECT_EQ(-EINVAL, futex_timeout_ns(FUTEX_WAIT, 0, 1000000000, 0, &t));
  EXPECT_EQ(-EINVAL, futex_timeout_ns(FUTEX_LOCK_PI, 0, -1, 0, &t));
  // Relative for FUTEX_WAIT, saturating at the far end.
  ASSERT_EQ(0, futex_timeout_ns(FUTEX_WAIT, 1, 5, 100, &t));
  // 1 s + 5 ns + the current 100 ns gives 1000000105.
  EXPECT_EQ(1000000105, t);
  // The sum would pass `S64_MAX`, so it stops there.
  ASSERT_EQ(0, futex_timeout_ns(FUTEX_WAIT, 0x7fffffff, 999999999, S64_MAX - 10, &t));
  EXPECT_EQ(S64_MAX, t);
  // Absolute for the others.
  ASSERT_EQ(0, futex_timeout_ns(FUTEX_WAIT_BITSET, 2, 0, 100, &t));
  // For an absolute time the current 100 ns is ignored: 2 s gives 2000000000.
  EXPECT_EQ(2000000000, t);
}

TEST(FutexHash, BucketCount) {
  // Three gives 1024 rather than 768.
  EXPECT_EQ(256u, futex_hash_size(1));
  EXPECT_EQ(512u, futex_hash_size(2));
  EXPECT_EQ(1024u, futex_hash_size(3));
}

}  // namespace
