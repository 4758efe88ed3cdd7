// The processor's copy, move and fill routines and the user-string routines, run on the CPU:
// every alignment pair and every length up to 300 against a byte loop, with guard bytes around
// the destination; the register conventions of the fault-aware entries; the address limit;
// strings that run from user memory up to the kernel's half, on a page pair mapped for the
// test; and the results after faults, with the upper page of that pair left invalid.
#include <asm/extable.h>
#include <asm/mipsregs.h>
#include <asm/sections.h>
#include <asm/uaccess-asm.h>
#include <vorex/errno.h>
#include <vorex/ktest.h>
#include <vorex/printk.h>
#include <vorex/string.h>

#include "user_fault_fixture.h"

using namespace ktest_user;

namespace {

constexpr int MAXLEN = 300;
constexpr int GUARD = 16;
constexpr u8 GUARD_BYTE = 0xa5;
// Source and destination offsets from a word-aligned (8-byte) base: all four alignments, and
// a few that also move the word within a block.
constexpr int OFFSETS[] = {0, 1, 2, 3, 5, 6, 15};

alignas(8) u8 src_buf[MAXLEN + 2 * GUARD];
alignas(8) u8 dst_buf[MAXLEN + 2 * GUARD + 16];
alignas(8) u8 ref_buf[MAXLEN + 2 * GUARD + 16];

// Volatile byte accesses keep the compiler from turning the reference loops into calls to the
// routines under test.
void fill_pattern(u8 *p, int n, int seed) {
  volatile u8 *v = p;
  for (int i = 0; i < n; i++) {
    u8 b = (u8)(i * 13 + seed);
    v[i] = b == GUARD_BYTE ? 0x11 : b;
  }
}

void fill_bytes(u8 *p, int n, u8 b) {
  volatile u8 *v = p;
  for (int i = 0; i < n; i++)
    v[i] = b;
}

// Index of the first byte where a and b differ, or -1.
int first_diff(const u8 *a, const u8 *b, int n) {
  const volatile u8 *va = a, *vb = b;
  for (int i = 0; i < n; i++) {
    if (va[i] != vb[i])
      return i;
  }
  return -1;
}

// Expected destination: guard bytes, then `len` source bytes at `off`, then guard bytes.
int check_copy(const u8 *src, int off, int len) {
  fill_bytes(ref_buf, sizeof(ref_buf), GUARD_BYTE);
  volatile u8 *r = ref_buf;
  for (int i = 0; i < len; i++)
    r[off + i] = src[i];
  return first_diff(dst_buf, ref_buf, sizeof(dst_buf));
}

// Calls a fault-aware copy with its register convention: at = source end, a2 = count not done
// on return, v0 untouched (it comes back as it went in).
unsigned long copy_user_call(void (*fn)(), void *dst, const void *src, unsigned long n,
                             unsigned long *v0_out) {
  register unsigned long a0 asm("$4") = (unsigned long)dst;
  register unsigned long a1 asm("$5") = (unsigned long)src;
  register unsigned long a2 asm("$6") = n;
  register unsigned long v0 asm("$2") = 0x5a5a5a5a;
  register void (*t9)() asm("$25") = fn;
  __asm__ __volatile__(
      ".set push\n\t.set noreorder\n\t.set noat\n\t"
      "addu $1, %[a1], %[a2]\n\t"
      "jalr %[fn]\n\t"
      " nop\n\t"
      ".set pop"
      : [a0] "+r"(a0), [a1] "+r"(a1), [a2] "+r"(a2), "+r"(v0), [fn] "+r"(t9)
      :
      : "$1", "$3", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$24", "$31",
        "memory");
  *v0_out = v0;
  return a2;
}

unsigned long bzero_call(void *dst, unsigned long n) {
  register unsigned long a0 asm("$4") = (unsigned long)dst;
  register unsigned long a1 asm("$5") = 0;
  register unsigned long a2 asm("$6") = n;
  register void (*t9)() asm("$25") = __bzero;
  __asm__ __volatile__(
      ".set push\n\t.set noreorder\n\t"
      "jalr %[fn]\n\t"
      " nop\n\t"
      ".set pop"
      : "+r"(a0), "+r"(a1), "+r"(a2), [fn] "+r"(t9)
      :
      : "$1", "$8", "$9", "$10", "$24", "$31", "memory");
  return a2;
}

const u8 *ref_zero() {
  static const u8 zeros[128] = {};
  return zeros;
}

}  // namespace

KTEST(usercopy, memcpy_alignments_and_lengths) {
  fill_pattern(src_buf, sizeof(src_buf), 7);
  for (int so : OFFSETS) {
    for (int d : OFFSETS) {
      for (int len = 0; len <= MAXLEN; len++) {
        fill_bytes(dst_buf, sizeof(dst_buf), GUARD_BYTE);
        void *ret = memcpy(dst_buf + GUARD + d, src_buf + so, len);
        int bad = check_copy(src_buf + so, GUARD + d, len);
        if (bad >= 0 || ret != dst_buf + GUARD + d) {
          pr_err("memcpy src+%d dst+%d len %d: byte %d\n", so, d, len, bad - GUARD - d);
          KEXPECT_EQ(-1, bad);
          KEXPECT_TRUE(ret == dst_buf + GUARD + d);
          return;
        }
      }
    }
  }
}

KTEST(usercopy, memset_alignments_and_lengths) {
  static const int values[] = {0, 0x5c, 0x80, 0x1ff /* only the low byte counts */};
  for (int c : values) {
    for (int d : OFFSETS) {
      for (int len = 0; len <= MAXLEN; len++) {
        fill_bytes(dst_buf, sizeof(dst_buf), GUARD_BYTE);
        void *ret = memset(dst_buf + GUARD + d, c, len);
        fill_bytes(ref_buf, sizeof(ref_buf), GUARD_BYTE);
        fill_bytes(ref_buf + GUARD + d, len, (u8)c);
        int bad = first_diff(dst_buf, ref_buf, sizeof(dst_buf));
        if (bad >= 0 || ret != dst_buf + GUARD + d) {
          pr_err("memset %#x dst+%d len %d: byte %d\n", c, d, len, bad - GUARD - d);
          KEXPECT_EQ(-1, bad);
          KEXPECT_TRUE(ret == dst_buf + GUARD + d);
          return;
        }
      }
    }
  }
}

KTEST(usercopy, memmove_overlapping) {
  // Destination minus source: small and block-sized shifts both ways, and equal ranges.
  static const int shifts[] = {-33, -32, -5, -4, -3, -1, 0, 1, 2, 3, 4, 7, 32, 40};
  static const int lens[] = {0, 1, 2, 3, 4, 5, 10, 31, 32, 33, 64, 100, 255, 256};
  constexpr int BASE = 48;  // room on both sides for the largest shift
  static_assert(BASE + 40 + 256 <= (int)sizeof(dst_buf));
  for (int sh : shifts) {
    for (int len : lens) {
      fill_pattern(dst_buf, sizeof(dst_buf), 3);
      fill_pattern(ref_buf, sizeof(ref_buf), 3);
      // The reference moves through a separate copy of the source.
      volatile u8 *r = ref_buf;
      for (int i = 0; i < len; i++)
        src_buf[i] = r[BASE + i];
      for (int i = 0; i < len; i++)
        r[BASE + sh + i] = src_buf[i];
      void *ret = memmove(dst_buf + BASE + sh, dst_buf + BASE, len);
      int bad = first_diff(dst_buf, ref_buf, sizeof(dst_buf));
      if (bad >= 0 || ret != dst_buf + BASE + sh) {
        pr_err("memmove shift %d len %d: byte %d\n", sh, len, bad - BASE - sh);
        KEXPECT_EQ(-1, bad);
        KEXPECT_TRUE(ret == dst_buf + BASE + sh);
        return;
      }
    }
  }
}

KTEST(usercopy, fault_aware_entries_on_good_memory) {
  static const struct {
    int so, d, len;
  } cases[] = {{0, 0, 0}, {0, 0, 3}, {1, 1, 4}, {0, 0, 100}, {1, 3, 33}, {2, 2, 67},
               {3, 0, 300}, {0, 5, 17}};
  fill_pattern(src_buf, sizeof(src_buf), 29);
  for (const auto &c : cases) {
    for (int atomic = 0; atomic <= 1; atomic++) {
      fill_bytes(dst_buf, sizeof(dst_buf), GUARD_BYTE);
      unsigned long v0;
      unsigned long left = copy_user_call(atomic ? __copy_user_inatomic : __copy_user,
                                          dst_buf + GUARD + c.d, src_buf + c.so, c.len, &v0);
      KEXPECT_EQ(0ul, left);
      KEXPECT_EQ(0x5a5a5a5aul, v0);
      KEXPECT_EQ(-1, check_copy(src_buf + c.so, GUARD + c.d, c.len));
    }
    fill_bytes(dst_buf, sizeof(dst_buf), GUARD_BYTE);
    KEXPECT_EQ(0ul, bzero_call(dst_buf + GUARD + c.d, c.len));
    fill_bytes(ref_buf, sizeof(ref_buf), GUARD_BYTE);
    fill_bytes(ref_buf + GUARD + c.d, c.len, 0);
    KEXPECT_EQ(-1, first_diff(dst_buf, ref_buf, sizeof(dst_buf)));
  }
}

KTEST(usercopy, user_strings_on_kernel_buffers) {
  // Kernel-mode limit (0): kernel addresses are fine, and every entry agrees.
  static const char abc[] = "abc";
  static const struct {
    long n, len;
  } nlen[] = {{10, 4}, {4, 4}, {3, 4 /* n + 1 */}, {2, 3}, {0, 1}};
  KEXPECT_EQ(4, __strlen_user_asm(abc));
  KEXPECT_EQ(4, __strlen_kernel_asm(abc));
  KEXPECT_EQ(1, __strlen_user_asm(""));
  for (const auto &c : nlen) {
    KEXPECT_EQ(c.len, __strnlen_user_asm(abc, c.n));
    KEXPECT_EQ(c.len, __strnlen_user_nocheck_asm(abc, c.n));
  }

  // Copies: the count leaves out the 0; with no 0 within n exactly n bytes are written.
  static const struct {
    long n, ret, written;
  } ncpy[] = {{10, 3, 4}, {4, 3, 4}, {3, 3, 3}, {2, 2, 2}, {0, 0, 0}};
  for (const auto &c : ncpy) {
    for (int nocheck = 0; nocheck <= 1; nocheck++) {
      char dst[8];
      fill_bytes((u8 *)dst, sizeof(dst), GUARD_BYTE);
      long ret = nocheck ? __strncpy_from_user_nocheck_asm(dst, abc, c.n)
                         : __strncpy_from_user_asm(dst, abc, c.n);
      KEXPECT_EQ(c.ret, ret);
      KEXPECT_EQ(-1, first_diff((const u8 *)dst, (const u8 *)abc, c.written));
      KEXPECT_EQ(GUARD_BYTE, (u8)dst[c.written]);
    }
  }
}

KTEST(usercopy, address_limit) {
  static const char abc[] = "abc";  // a kernel address: bit 31 set
  char dst[8];
  fill_bytes((u8 *)dst, sizeof(dst), GUARD_BYTE);
  {
    user_limit limit;
    KEXPECT_EQ(0, __strlen_user_asm(abc));
    KEXPECT_EQ(0, __strnlen_user_asm(abc, 10));
    KEXPECT_EQ(-EFAULT, __strncpy_from_user_asm(dst, abc, 10));
    KEXPECT_EQ(GUARD_BYTE, (u8)dst[0]);
    // The unchecked entries leave the start address to their caller.
    KEXPECT_EQ(4, __strnlen_user_nocheck_asm(abc, 10));
    KEXPECT_EQ(3, __strncpy_from_user_nocheck_asm(dst, abc, 10));
  }
  KEXPECT_EQ(0u, *thread_info_word(TI_ADDR_LIMIT));
}


// A user string that runs up to the end of user space without its 0 is a fault: the routines
// stop at the limit instead of reading on into kernel memory (where a 0 soon turns up).
KTEST(usercopy, strings_stop_at_user_limit) {
  user_pair_mapping map;
  user_limit limit;
  u8 *const tail = &user_pages[1][4096 - 3];                   // backs 0x7ffffffd..0x7fffffff
  const char *const user_tail = (const char *)(USER_PAIR + 8192 - 3);
  const char *const user_cross = (const char *)(USER_PAIR + 4096 - 2);  // spans the two pages

  fill_bytes(user_pages[0] + 4096 - 2, 2, 'p');
  fill_bytes(user_pages[1], 3, 'q');
  user_pages[1][3] = 0;
  KEXPECT_EQ(6, __strlen_user_asm(user_cross));
  KEXPECT_EQ(6, __strnlen_user_asm(user_cross, 100));
  char dst[16];
  KEXPECT_EQ(5, __strncpy_from_user_asm(dst, user_cross, sizeof(dst)));
  KEXPECT_EQ(0, memcmp(dst, "ppqqq", 6));

  // Terminated right at the end of user space.
  tail[0] = 'x';
  tail[1] = 'y';
  tail[2] = 0;
  KEXPECT_EQ(3, __strlen_user_asm(user_tail));
  KEXPECT_EQ(3, __strnlen_user_asm(user_tail, 10));
  KEXPECT_EQ(2, __strncpy_from_user_asm(dst, user_tail, 10));

  // Unterminated up to the end.
  tail[2] = 'z';
  KEXPECT_EQ(0, __strlen_user_asm(user_tail));
  KEXPECT_EQ(0, __strnlen_user_asm(user_tail, 10));
  KEXPECT_EQ(0, __strnlen_user_nocheck_asm(user_tail, 10));
  KEXPECT_EQ(3, __strnlen_user_asm(user_tail, 2));   // n bytes read, none past the end
  KEXPECT_EQ(4, __strnlen_user_asm(user_tail, 3));   // n + 1: no 0 within n
  fill_bytes((u8 *)dst, sizeof(dst), GUARD_BYTE);
  KEXPECT_EQ(-EFAULT, __strncpy_from_user_asm(dst, user_tail, 10));
  KEXPECT_EQ(0, memcmp(dst, "xyz", 3));  // what was copied before the refusal stays
  KEXPECT_EQ(GUARD_BYTE, (u8)dst[3]);
  KEXPECT_EQ(-EFAULT, __strncpy_from_user_nocheck_asm(dst, user_tail, 10));
  KEXPECT_EQ(2, __strncpy_from_user_asm(dst, user_tail, 2));
  // Exactly n bytes that end at the boundary still count as crossing into the kernel's half.
  KEXPECT_EQ(-EFAULT, __strncpy_from_user_asm(dst, user_tail, 3));
}

KTEST(usercopy, strings_stop_at_half_boundary_under_kernel_limit) {
  // A kernel-mode access (limit 0) may start anywhere, but a copy that starts in user space
  // still may not run into the kernel's half.
  user_pair_mapping map;
  u8 *const tail = &user_pages[1][4096 - 3];
  fill_bytes(tail, 3, 'k');
  char dst[16];
  KEXPECT_EQ(-EFAULT, __strncpy_from_kernel_asm(dst, (const char *)(USER_PAIR + 8192 - 3), 10));
}


// The copy stops at the first bad byte and reports what it did not copy. A source fault
// zero-fills the rest of the destination (not so the in-atomic variant); a destination fault
// leaves the rest of the destination alone.
KTEST_LATE(usercopy, copy_faults) {
  user_pair_mapping map(false);
  recorded_bad_address() = 0;
  u8 *const page0 = user_pages[0];
  fill_pattern(page0, 4096, 41);
  fill_pattern(src_buf, sizeof(src_buf), 43);
  static const struct {
    bool to_user;     // destination (else source) runs into the invalid page
    int before;       // bytes of the user buffer below the boundary
    int kernel_off;   // offset of the kernel buffer from a word boundary
    int len;
    unsigned long left;
  } cases[] = {
      {false, 90, 2, 100, 10},  // the last 10 source bytes unmapped, both aligned alike
      {false, 90, 0, 100, 10},  // ... with the source unaligned against the destination
      {false, 37, 0, 60, 23},   // fault within an unaligned 16-byte block
      {false, 2, 0, 3, 1},      // short copy, byte loads
      {false, 0, 0, 1, 1},
      {false, 1, 3, 9, 8},      // the head's unaligned load pair straddles the boundary
      {true, 64, 0, 100, 36},   // aligned: the third 32-byte block and the tail not stored
      {true, 20, 1, 50, 30},    // unaligned source, word stores
      {true, 2, 2, 40, 38},     // destination head of 2 bytes stored, the words not
      {true, 1, 0, 2, 1},       // byte stores
      {true, 0, 0, 7, 7},
      {true, 101, 0, 104, 3},   // the final partial store: 101 = 25 words + 1 byte
  };
  for (const auto &c : cases) {
    for (int atomic = 0; atomic <= 1; atomic++) {
      if (c.to_user && atomic)
        continue;  // the variants differ only after source faults
      u8 *user = page0 + 4096 - c.before;
      const unsigned long user_addr = BOUNDARY - c.before;
      u8 *kbuf = dst_buf + GUARD + c.kernel_off;
      fill_bytes(dst_buf, sizeof(dst_buf), GUARD_BYTE);
      unsigned long v0;
      unsigned long left;
      if (c.to_user) {
        fill_bytes(user, c.before, GUARD_BYTE);
        left = copy_user_call(__copy_user, (void *)user_addr, src_buf + c.kernel_off, c.len, &v0);
      } else {
        left = copy_user_call(atomic ? __copy_user_inatomic : __copy_user, kbuf,
                              (const void *)user_addr, c.len, &v0);
      }
      const int done = c.len - (int)c.left;
      bool ok = left == c.left && recorded_bad_address() >= BOUNDARY && v0 == 0x5a5a5a5a;
      if (c.to_user) {
        ok = ok && first_diff(user, src_buf + c.kernel_off, done) < 0;
      } else {
        fill_bytes(ref_buf, sizeof(ref_buf), GUARD_BYTE);
        for (int i = 0; i < c.len; i++)
          ref_buf[GUARD + c.kernel_off + i] = i < done ? user[i] : atomic ? GUARD_BYTE : 0;
        ok = ok && first_diff(dst_buf, ref_buf, sizeof(dst_buf)) < 0;
      }
      if (!ok) {
        pr_err("copy %s user-%d kernel+%d len %d atomic %d: left %lu, bad address %08x\n",
               c.to_user ? "to" : "from", c.before, c.kernel_off, c.len, atomic, left,
               recorded_bad_address());
        KEXPECT_EQ(c.left, left);
        KEXPECT_TRUE(ok);
      }
      recorded_bad_address() = 0;
    }
  }
}

KTEST_LATE(usercopy, fill_and_string_faults) {
  user_pair_mapping map(false);
  recorded_bad_address() = 0;
  static const struct {
    int before, len;
    unsigned long left;
  } cases[] = {
      {0, 2, 2},        // short fill on a bad page
      {2, 3, 1},        // byte stores running into it
      {-1, 10, 10},     // the first partial store faults
      {4, 7, 3},        // the final partial store faults
      {64, 100, 36},    // the partial-block stores fault
      {100, 200, 100},  // a 64-byte block faults: 8 after the blocks + 92 of the second block
      {3, 70, 67},
  };
  for (const auto &c : cases) {
    u8 *user = user_pages[0] + 4096 - c.before;
    if (c.before > 0)
      fill_bytes(user, c.before, GUARD_BYTE);
    unsigned long left = bzero_call((void *)(BOUNDARY - c.before), c.len);
    KEXPECT_EQ(c.left, left);
    if (c.before > 0)
      KEXPECT_EQ(-1, first_diff(user, ref_zero(), c.before));
  }

  user_limit limit;
  fill_bytes(user_pages[0] + 4096 - 4, 4, 's');
  const char *s = (const char *)(BOUNDARY - 4);
  char dst[16];
  fill_bytes((u8 *)dst, sizeof(dst), GUARD_BYTE);
  recorded_bad_address() = 0;
  KEXPECT_EQ(0, __strlen_user_asm(s));
  KEXPECT_EQ(0, __strnlen_user_asm(s, 10));
  KEXPECT_EQ(5, __strnlen_user_asm(s, 4));  // no byte past n is read
  KEXPECT_EQ(-EFAULT, __strncpy_from_user_asm(dst, s, 10));
  KEXPECT_EQ(0, memcmp(dst, "ssss", 4));
  KEXPECT_EQ(GUARD_BYTE, (u8)dst[4]);
  KEXPECT_EQ((u32)BOUNDARY, recorded_bad_address());
}

namespace {

// The fault-aware code of one routine: [start, end) in the kernel text.
struct code_range {
  const char *name;
  const void *start, *end;
};

bool is_load_or_store(u32 insn) {
  u32 op = insn >> 26;
  return (op >= 0x20 && op <= 0x2e && op != 0x2f);
}

bool listed(u32 addr) {
  for (const exception_table_entry *e = __start___ex_table; e < __stop___ex_table; e++) {
    if (e->insn == addr)
      return true;
  }
  return false;
}

}  // namespace

// Every load and store of the fault-aware routines is in the fix-up table (except reads of the
// thread's own record through gp), and every entry leads back into the kernel text.
KTEST(usercopy, fixup_table_entries) {
  const auto at = [](auto *fn) { return reinterpret_cast<const void *>(fn); };
  // The routines' files are linked in this order, each file's text in one piece.
  const code_range ranges[] = {
      {"copy", at(__copy_user_inatomic), at(memmove)},
      {"fill", at(memset), at(__strlen_user_asm)},
      {"strlen", at(__strlen_user_asm), at(__strnlen_user_asm)},
      {"strnlen", at(__strnlen_user_asm), at(__strncpy_from_user_asm)},
  };
  for (const auto &r : ranges) {
    KASSERT_TRUE(r.start < r.end && (const char *)r.end - (const char *)r.start < 4096);
    int loads_stores = 0;
    for (const u32 *p = (const u32 *)r.start; p < (const u32 *)r.end; p++) {
      u32 base = (*p >> 21) & 31;
      if (!is_load_or_store(*p) || base == 28)
        continue;
      loads_stores++;
      if (!listed((u32)(unsigned long)p)) {
        pr_err("%s+%#x is not in the fix-up table\n", r.name,
               (unsigned)((const char *)p - (const char *)r.start));
        KEXPECT_TRUE(listed((u32)(unsigned long)p));
      }
    }
    KEXPECT_TRUE(loads_stores > 0);
  }
  for (const exception_table_entry *e = __start___ex_table; e < __stop___ex_table; e++) {
    KEXPECT_TRUE(e->insn >= (u32)(unsigned long)_text && e->insn < (u32)(unsigned long)_etext);
    KEXPECT_TRUE(e->nextinsn >= (u32)(unsigned long)_text &&
                 e->nextinsn < (u32)(unsigned long)_etext);
  }
}

KTEST(usercopy, search_extable) {
  static const exception_table_entry table[] = {
      {0x80001000, 1}, {0x80001008, 2}, {0x80001010, 3}, {0x80002000, 4}, {0x90000000, 5}};
  const exception_table_entry *last = &table[4];
  static const struct {
    u32 addr;
    u32 found;  // nextinsn of the entry found, 0 for none
  } cases[] = {{0x80001000, 1}, {0x80001010, 3}, {0x90000000, 5}, {0x80001004, 0},
               {0x7fffffff, 0}, {0x90000004, 0}, {0xffffffff, 0}};
  for (const auto &c : cases) {
    const exception_table_entry *e = search_extable(table, last, c.addr);
    KEXPECT_EQ(c.found, e ? e->nextinsn : 0u);
  }
  // An empty range (first after last) finds nothing.
  KEXPECT_TRUE(search_extable(&table[1], &table[0], 0x80001008) == nullptr);
  KEXPECT_TRUE(search_extable(&table[0], &table[0], 0x80001000) == &table[0]);
}
