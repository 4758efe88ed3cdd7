// In-kernel checks of the string and formatting routines where the native tests cannot see the
// kernel's own widths (32-bit long, size_t, ptrdiff_t and pointers) or its processor (the
// word-at-a-time paths and the 64-bit decimal split run on a 32-bit core here).
#include <vorex/ktest.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>

namespace {

bool same(const char *a, const char *b) { return strcmp(a, b) == 0; }

}  // namespace

KTEST(format, native_widths) {
  static_assert(sizeof(long) == 4 && sizeof(size_t) == 4 && sizeof(void *) == 4);
  char buf[64];
  KEXPECT_EQ(10, snprintf(buf, sizeof(buf), "%zu", (size_t)-1));
  KEXPECT_TRUE(same(buf, "4294967295"));
  snprintf(buf, sizeof(buf), "%zd", (ssize_t)-1);
  KEXPECT_TRUE(same(buf, "-1"));
  snprintf(buf, sizeof(buf), "%ld %lu", (long)LONG_MIN, (unsigned long)-1L);
  KEXPECT_TRUE(same(buf, "-2147483648 4294967295"));
  snprintf(buf, sizeof(buf), "%lx|%tx", 0xdeadbeefUL, (ptrdiff_t)-1);
  KEXPECT_TRUE(same(buf, "deadbeef|ffffffffffffffff"));   // ptrdiff_t is fetched signed
  snprintf(buf, sizeof(buf), "%p|%p", (void *)0x80001234, (void *)0x10);
  KEXPECT_TRUE(same(buf, "80001234|00000010"));
  // A 64-bit argument after a 32-bit one sits 8-byte aligned in the argument list.
  snprintf(buf, sizeof(buf), "%d %lld %d", 1, -1234567890123LL, 2);
  KEXPECT_TRUE(same(buf, "1 -1234567890123 2"));
  KEXPECT_EQ(20, snprintf(buf, sizeof(buf), "%llu", 18446744073709551615ULL));
  KEXPECT_TRUE(same(buf, "18446744073709551615"));
  snprintf(buf, sizeof(buf), "%llu %llu", 100000000ULL, 10000000000000000ULL);
  KEXPECT_TRUE(same(buf, "100000000 10000000000000000"));
  KEXPECT_EQ(0, scnprintf(buf, 0, "x"));
}

KTEST(string, word_paths) {
  alignas(4) char src[16] = "hello";
  alignas(4) char dst[16];
  memset(dst, 'x', sizeof(dst));
  KEXPECT_EQ(5, strscpy(dst, src, sizeof(dst)));
  KEXPECT_TRUE(dst[5] == 0 && dst[6] == 0 && dst[7] == 0 && dst[8] == 'x');
  KEXPECT_EQ(-7, strscpy(dst, "abcdefgh", 8));
  KEXPECT_TRUE(same(dst, "abcdefg"));

  alignas(8) unsigned char area[100];
  memset(area, 0xff, sizeof(area));
  KEXPECT_TRUE(memchr_inv(area, 0xff, sizeof(area)) == nullptr);
  area[69] = 0;
  KEXPECT_TRUE(memchr_inv(area + 1, 0xff, 99) == area + 69);
}
