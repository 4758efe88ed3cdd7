// The checksum routines run on the CPU: partial sums against a plain RFC 1071 sum at every
// alignment, the copy-and-sum routines at every source and destination alignment, and copies
// whose user side runs into an invalid page.
#include "user_fault_fixture.h"

#include <vorex/checksum.h>
#include <vorex/ktest.h>
#include <vorex/printk.h>

using namespace ktest_user;

namespace {

constexpr int MAXLEN = 2048;  // many 128-byte blocks, and every 64-, 32-byte block and tail

alignas(8) u8 src_buf[MAXLEN + 16];
alignas(8) u8 dst_buf[MAXLEN + 16];

// Volatile accesses keep the compiler from replacing the reference loops by library calls.
void fill_pattern(u8 *p, int n, int seed) {
  volatile u8 *v = p;
  for (int i = 0; i < n; i++) v[i] = (u8)(i * 29 + seed + (i >> 5));
}

// RFC 1071 over little-endian 16-bit words from the buffer's start, folded to 16 bits.
u32 ref_sum(const u8 *p, int len, u32 start) {
  const volatile u8 *v = p;
  unsigned long long sum = start;
  for (int i = 0; i + 1 < len; i += 2) sum += (u32)v[i] | (u32)v[i + 1] << 8;
  if (len & 1) sum += v[len - 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return (u32)sum;
}

u32 folded(u32 sum) { return (u16)~csum_fold(sum); }

}  // namespace

KTEST(csum, edge_values) {
  alignas(4) u8 two[2] = {0x01, 0x02};
  KEXPECT_EQ(0x02010000u, csum_partial(two, 2, 0));
  KEXPECT_EQ(0x12345678u, csum_partial(two, 0, 0x12345678));
  // The end-around carry: all-ones data on an all-ones sum stays all ones, never 0.
  alignas(4) u8 ones[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  KEXPECT_EQ(0xffffffffu, csum_partial(ones, 8, 0xffffffff));
}

// The assembly routines with a negative length: nothing summed, nothing copied, no error.
KTEST(csum, negative_lengths) {
  static const int lens[] = {-1, -2, -3, -64, -4096, (int)0x80000000};
  fill_pattern(src_buf, 64, 5);
  for (int len : lens) {
    volatile u8 *dv = dst_buf;
    for (int i = 0; i < 64; i++) dv[i] = 0xee;
    int err = 7;
    KEXPECT_EQ(0x12345678u, csum_partial(src_buf, len, 0x12345678));
    KEXPECT_EQ(0x12345678u, csum_partial(src_buf + 1, len, 0x12345678));
    KEXPECT_EQ(0x12345678u, csum_partial_copy_nocheck(src_buf, dst_buf, len, 0x12345678));
    KEXPECT_EQ(0x12345678u, __csum_partial_copy_from_user(src_buf + 1, dst_buf + 3, len, 0x12345678, &err));
    KEXPECT_EQ(0x12345678u, __csum_partial_copy_to_user(src_buf, dst_buf, len, 0x12345678, &err));
    KEXPECT_EQ(7, err);
    bool untouched = true;
    for (int i = 0; i < 64; i++) untouched &= dv[i] == 0xee;
    KEXPECT_TRUE(untouched);
  }
}

KTEST(csum, partial_every_alignment_and_length) {
  fill_pattern(src_buf, sizeof(src_buf), 3);
  for (int align = 0; align < 8; align++) {
    for (int len = 0; len <= MAXLEN; len++) {
      u32 got = folded(csum_partial(src_buf + align, len, 0x1234abcd));
      u32 want = ref_sum(src_buf + align, len, 0xabcd + 0x1234);
      if (got != want) {
        pr_err("csum_partial align %d len %d: %#x, want %#x\n", align, len, got, want);
        KASSERT_EQ(want, got);
      }
    }
  }
}

KTEST(csum, copy_every_alignment) {
  static const int lens[] = {0, 1, 2, 3, 4, 5, 7, 8, 31, 32, 33, 63, 64, 65, 127, 200, 511};
  fill_pattern(src_buf, sizeof(src_buf), 11);
  for (int so = 0; so < 4; so++) {
    for (int d = 0; d < 8; d++) {
      for (int len : lens) {
        for (int variant = 0; variant < 2; variant++) {
          volatile u8 *dv = dst_buf;
          for (unsigned i = 0; i < sizeof(dst_buf); i++) dv[i] = 0xee;
          int err = 7;
          u32 sum = variant ? __csum_partial_copy_from_user(src_buf + so, dst_buf + d, len, 5, &err)
                            : csum_partial_copy_nocheck(src_buf + so, dst_buf + d, len, 5);
          bool copied = true;
          for (int i = 0; i < len; i++) copied &= dv[d + i] == src_buf[so + i];
          bool guards = (d == 0 || dv[d - 1] == 0xee) && dv[d + len] == 0xee;
          u32 want = ref_sum(src_buf + so, len, 5);
          if (!copied || !guards || folded(sum) != want || err != 7) {
            pr_err("copy src+%d dst+%d len %d variant %d: sum %#x want %#x err %d\n", so, d, len, variant,
                   folded(sum), want, err);
            KASSERT_TRUE(false);
          }
        }
      }
    }
  }
}


// A user source that runs into the invalid page: what lies before it is copied and summed, the
// rest of the destination zeroed, and -EFAULT reported. A user destination that does gives an
// invalid sum and -EFAULT.
KTEST_LATE(csum, copy_faults) {
  user_page_then_hole map;
  recorded_bad_address() = 0;
  static const struct {
    int before;  // bytes of the source before the invalid page
    int len;
  } cases[] = {{0, 10}, {1, 2}, {3, 40}, {37, 100}, {64, 65}, {100, 200}};
  for (const auto &c : cases) {
    for (int d = 0; d < 4; d++) {
      volatile u8 *up = user_pages[0];
      for (int i = 0; i < 4096; i++) up[i] = (u8)(i * 7 + 1);
      const u8 *user_src = (const u8 *)(BOUNDARY - c.before);
      volatile u8 *dv = dst_buf;
      for (unsigned i = 0; i < sizeof(dst_buf); i++) dv[i] = 0xee;
      int err = 0;
      recorded_bad_address() = 0;
      u32 sum = __csum_partial_copy_from_user(user_src, dst_buf + d, c.len, 0, &err);
      const u8 *kernel_view = user_pages[0] + 4096 - c.before;
      bool ok = err == -14 && recorded_bad_address() >= BOUNDARY && folded(sum) == ref_sum(kernel_view, c.before, 0);
      for (int i = 0; i < c.len; i++) ok &= dv[d + i] == (i < c.before ? kernel_view[i] : 0);
      ok &= dv[d + c.len] == 0xee;
      if (!ok) {
        pr_err("from_user before %d len %d dst+%d: err %d sum %#x want %#x, bad address %08x\n", c.before, c.len, d, err,
               folded(sum), ref_sum(kernel_view, c.before, 0), recorded_bad_address());
        KEXPECT_TRUE(false);
      }

      err = 0;
      fill_pattern(src_buf, c.len, 1);
      sum = __csum_partial_copy_to_user(src_buf, (void *)(BOUNDARY - c.before), c.len, 0, &err);
      if (err != -14 || sum != 0xffffffffu) {
        pr_err("to_user before %d len %d: err %d sum %#x\n", c.before, c.len, err, sum);
        KEXPECT_TRUE(false);
      }
    }
  }
}
