// The %p extensions. Every result is also produced at every smaller buffer size, which must give
// the same length and a prefix of the text (the cursor accounting of each extension). Addresses
// are compared with the host's inet_ntop where both define the text.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "kernel_fixture.h"

#include <vorex/gfp.h>
#include <vorex/capability.h>
#include <vorex/clk.h>
#include <vorex/cred.h>
#include <vorex/dcache.h>
#include <vorex/fs.h>
#include <vorex/genhd.h>
#include <vorex/ioport.h>
#include <vorex/kallsyms.h>
#include <vorex/sched.h>
#include <vorex/pointer_format.h>

// The formatter under test, called with an explicit va_list so kfmt can replay the same arguments
// at each buffer size.
extern "C" int vx_vsnprintf(char *, size_t, const char *, va_list);

// Test doubles: a two-entry symbol table, one clock rate, and the current task's rights.
namespace {
// One symbol: its address range, and its module name, or null for a symbol outside any module.
struct fake_sym {
  const char *name;
  unsigned long start, size;
  const char *module;
};
// func_a covers 0x1000 to 0x10ff, and mod_fn covers 0x2000 to 0x203f in module mymod.
const fake_sym syms[] = {{"func_a", 0x1000, 0x100, nullptr}, {"mod_fn", 0x2000, 0x40, "mymod"}};
bool g_cap_syslog, g_ids_unchanged;
}  // namespace

// Linear scan of the two entries; an address outside both returns null, which makes %pS print
// plain hex such as "0x5000".
const char *kallsyms_lookup(unsigned long addr, unsigned long *size, unsigned long *offset, char **modname,
                            char *namebuf) {
  for (const auto &s : syms) {
    if (addr >= s.start && addr < s.start + s.size) {
      *size = s.size;
      *offset = addr - s.start;
      *modname = const_cast<char *>(s.module);
      // namebuf belongs to the caller and is what gets returned, as the formatter expects.
      strcpy(namebuf, s.name);
      return namebuf;
    }
  }
  return nullptr;
}
// A fixed rate that %pCr must print whatever clock pointer it is given.
unsigned long clk_get_rate(struct clk *) { return 27000000; }
// True only for CAP_SYSLOG, and only while g_cap_syslog is set.
bool has_capability_noaudit(task_struct *, int cap) { return cap == CAP_SYSLOG && g_cap_syslog; }
// Effective ids equal the real ones exactly when g_ids_unchanged says so.
const cred *current_cred() {
  // One static cred, rewritten on each call, so a test can flip g_ids_unchanged between format
  // calls.
  static cred c;
  c.uid.val = 1000;
  c.gid.val = 1000;
  c.euid.val = g_ids_unchanged ? 1000 : 0;
  c.egid.val = 1000;
  return &c;
}

namespace {

// Fills the bytes around the output window, so any write outside it changes a byte the test
// checks.
constexpr char CANARY = (char)0xa5;

// Formats once into a large buffer to get the reference text and length n, then again at every
// size from 0 to n+1. Each pass must return n and leave the first size-1 characters plus a NUL.
// For "%p" of 0x1234, n is 8; at size 3 the buffer holds "00" and a NUL.
std::string kfmt(const char *fmt, ...) {
  va_list ap, aq;
  va_start(ap, fmt);
  char full[1024];
  // The formatter consumes the list it is given, so each call gets a fresh copy and ap stays
  // untouched for the next size.
  va_copy(aq, ap);
  int n = vx_vsnprintf(full, sizeof full, fmt, aq);
  va_end(aq);
  EXPECT_LT(n, (int)sizeof full);
  // If the text filled the buffer, it is cut to 1023 characters; the EXPECT_LT above has already
  // failed in that case.
  std::string text(full, n < (int)sizeof full ? n : sizeof full - 1);
  for (int size = 0; size <= n + 1; size++) {
    std::string area(size + 16, CANARY);
    va_copy(aq, ap);
    // Writing from offset 8 leaves 8 canary bytes before the window and 8 after it.
    int m = vx_vsnprintf(&area[8], size, fmt, aq);
    va_end(aq);
    EXPECT_EQ(n, m) << fmt << " at size " << size;
    // A size of 0 allows no write at all, so only the return value and the canaries are checked.
    if (size) {
      // strnlen stops at size, so a missing NUL gives a string one character too long and fails
      // here.
      EXPECT_EQ(text.substr(0, size - 1), std::string(&area[8], strnlen(&area[8], size))) << fmt << " at size " << size;
    }
    for (int i = 0; i < 8; i++) {
      EXPECT_EQ(CANARY, area[i]) << fmt;
      EXPECT_EQ(CANARY, area[8 + size + i]) << fmt << " wrote past size " << size;
    }
  }
  va_end(ap);
  return text;
}

class Pointer : public ::testing::Test {
 protected:
  // kptr_restrict belongs to the formatter and outlives a test; it is reset here and again in
  // TearDown.
  void SetUp() override {
    fixture::reset();
    kptr_restrict = 0;
    g_cap_syslog = g_ids_unchanged = false;
  }
  void TearDown() override { kptr_restrict = 0; }
};

TEST_F(Pointer, PlainAndNull) {
  EXPECT_EQ("00001234", kfmt("%p", (void *)0x1234));
  // Without a width the pointer is zero-padded to 8 digits; with an explicit width the padding is
  // spaces.
  EXPECT_EQ("      1234", kfmt("%10p", (void *)0x1234));
  EXPECT_EQ("  (null)", kfmt("%p", (void *)nullptr));
  EXPECT_EQ("(null)    ", kfmt("%-10p", (void *)nullptr));
  EXPECT_EQ("  (null)|", kfmt("%pM|", (void *)nullptr));  // every extension but K
  // The unknown letters and the digit after %p are swallowed, not printed.
  EXPECT_EQ("0000abcd", kfmt("%pZz9", (void *)0xabcd));  // unknown letters: the plain pointer
}

TEST_F(Pointer, RestrictedPointer) {
  void *p = (void *)0x80001234;
  // With kptr_restrict at 0 the address prints as is.
  EXPECT_EQ("80001234", kfmt("%pK", p));
  EXPECT_EQ("00000000", kfmt("%pK", (void *)nullptr));  // no "(null)" for K
  kptr_restrict = 2;
  g_cap_syslog = g_ids_unchanged = true;
  EXPECT_EQ("00000000", kfmt("%pK", p));
  // The hidden value prints as the number 0 under the given width, not as 8 zero digits.
  EXPECT_EQ("         0", kfmt("%10pK", p));
  kptr_restrict = 1;
  EXPECT_EQ("80001234", kfmt("%pK", p));
  g_ids_unchanged = false;  // a set-id program must not see addresses
  EXPECT_EQ("00000000", kfmt("%pK", p));
  g_ids_unchanged = true;
  g_cap_syslog = false;
  EXPECT_EQ("00000000", kfmt("%pK", p));
  g_cap_syslog = true;
  fixture::set_in_interrupt(true);
  // In interrupt context with kptr_restrict 1 the rights are not checked; an error text is printed
  // in place of the address.
  EXPECT_EQ("pK-error", kfmt("%pK", p));
  EXPECT_EQ("pK-error  |", kfmt("%-10pK|", p));
  fixture::set_in_interrupt(false);
  kptr_restrict = 7;
  // A kptr_restrict value other than 0, 1 or 2 hides the address.
  EXPECT_EQ("00000000", kfmt("%pK", p));
}

TEST_F(Pointer, Symbols) {
  // S and F give name, offset and size; s and f give the name alone.
  EXPECT_EQ("func_a+0x10/0x100", kfmt("%pS", (void *)0x1010));
  EXPECT_EQ("func_a+0x10/0x100", kfmt("%pF", (void *)0x1010));
  EXPECT_EQ("func_a", kfmt("%ps", (void *)0x1010));
  EXPECT_EQ("func_a", kfmt("%pf", (void *)0x1010));
  EXPECT_EQ("mod_fn+0x4/0x40 [mymod]", kfmt("%pS", (void *)0x2004));
  EXPECT_EQ("mod_fn [mymod]", kfmt("%ps", (void *)0x2004));
  EXPECT_EQ("0x5000", kfmt("%pS", (void *)0x5000));
  // A return address just past the end still names the calling function.
  EXPECT_EQ("func_a+0x100/0x100", kfmt("%pB", (void *)0x1100));
  // 0x1100 lies past func_a's last byte, so %pS prints hex, while %pB finds func_a and still
  // reports offset 0x100.
  EXPECT_EQ("0x1100", kfmt("%pS", (void *)0x1100));
  // With R, 0x1011 prints offset 0x10, where plain %pS prints 0x11.
  EXPECT_EQ("func_a+0x10/0x100", kfmt("%pSR", (void *)0x1011));
  EXPECT_EQ("func_a+0x11/0x100", kfmt("%pS", (void *)0x1011));
  // Width pads and precision cuts the symbol text as for a string.
  EXPECT_EQ("func_a    |fun", kfmt("%-10ps|%.3ps", (void *)0x1000, (void *)0x1000));
}

// Fills start, end and flags; every other field is zero or null.
struct resource res(u32 start, u32 end, unsigned long flags) { return {start, end, nullptr, flags, 0, nullptr, nullptr, nullptr}; }

TEST_F(Pointer, Resources) {
  static const struct {
    const char *fmt;
    struct resource r;
    const char *out;
  } cases[] = {
      {"%pR", res(0x10000000, 0x1000ffff, IORESOURCE_MEM | IORESOURCE_PREFETCH), "[mem 0x10000000-0x1000ffff pref]"},
      {"%pR", res(5, 5, IORESOURCE_IRQ), "[irq 5]"},
      {"%pR", res(0, 0xfff, IORESOURCE_MEM | IORESOURCE_UNSET), "[mem size 0x00001000]"},
      {"%pR", res(0x3f8, 0x3ff, IORESOURCE_IO), "[io  0x03f8-0x03ff]"},
      {"%pR", res(0, 0xff, IORESOURCE_BUS), "[bus 00-ff]"},
      {"%pR", res(2, 3, IORESOURCE_DMA | IORESOURCE_DISABLED), "[dma 2-3 disabled]"},
      {"%pR",
       res(0, 0xfff, IORESOURCE_MEM | IORESOURCE_MEM_64 | IORESOURCE_PREFETCH | IORESOURCE_WINDOW | IORESOURCE_DISABLED),
       "[mem 0x00000000-0x00000fff 64bit pref window disabled]"},
      {"%pr", res(0x10000000, 0x1000ffff, IORESOURCE_MEM | IORESOURCE_PREFETCH),
       "[mem 0x10000000-0x1000ffff flags 0x2200]"},
      {"%pr", res(0, 0xfff, IORESOURCE_MEM | IORESOURCE_UNSET), "[mem 0x00000000-0x00000fff flags 0x20000200]"},
      {"%pR", res(0, 0xfff, IORESOURCE_UNSET), "[??? 0x00000000-0x00000fff flags 0x20000000]"},
      {"%24pR", res(5, 5, IORESOURCE_IRQ), "                 [irq 5]"},
      {"%.5pR", res(5, 5, IORESOURCE_IRQ), "[irq "},
  };
  for (const auto &c : cases) EXPECT_EQ(c.out, kfmt(c.fmt, &c.r)) << c.fmt;
}

TEST_F(Pointer, HexBytes) {
  u8 b[100];
  for (int i = 0; i < 100; i++) b[i] = (u8)(i + 1);
  // The width gives the byte count, and the letter after h chooses the separator.
  EXPECT_EQ("01 02 03", kfmt("%*ph", 3, b));
  EXPECT_EQ("010203", kfmt("%*phN", 3, b));
  EXPECT_EQ("01:02:03", kfmt("%*phC", 3, b));
  EXPECT_EQ("01-02-03", kfmt("%*phD", 3, b));
  EXPECT_EQ("01", kfmt("%ph", b));
  EXPECT_EQ("", kfmt("%*ph", 0, b));
  std::string l = kfmt("%*ph", 100, b);
  // 100 bytes are asked for and 64 are printed: 64 pairs and 63 spaces. The last pair is byte 64,
  // which holds 0x40.
  EXPECT_EQ(64u * 3 - 1, l.size());  // at most 64 bytes
  EXPECT_EQ("40", l.substr(l.size() - 2));
  // A pointer of 16 prints "(null)".
  EXPECT_EQ("(null)", kfmt("%*ph", 3, (void *)16));
}

TEST_F(Pointer, Bitmaps) {
  u32 all[2] = {~0u, ~0u};
  // The width is a bit count. Hex comes in 32-bit chunks, most significant first, and the top
  // chunk uses only as many digits as its bits need: 36 bits gives "f" then 8 digits.
  EXPECT_EQ("f,ffffffff", kfmt("%*pb", 36, all));
  EXPECT_EQ("ffffffff,ffffffff", kfmt("%*pb", 64, all));
  u32 two[2] = {0x1, 0x80000000};
  EXPECT_EQ("80000000,00000001", kfmt("%*pb", 64, two));
  u32 small[1] = {0x5 | 0xf00};  // bits beyond the count are not shown
  // 8 bits give 2 digits, and bits 8 to 11 of the word are dropped.
  EXPECT_EQ("05", kfmt("%*pb", 8, small));
  EXPECT_EQ("00000f05", kfmt("%*pb", 32, small));
  EXPECT_EQ("", kfmt("%*pb", 0, all));
  EXPECT_EQ("", kfmt("%pb", all));  // no width: no bits

  u32 runs[2] = {0xf | 0x20 | 0x380, 0x80000001};  // 0-3, 5, 7-9, 32, 63
  EXPECT_EQ("0-3,5,7-9,32,63", kfmt("%*pbl", 64, runs));
  EXPECT_EQ("0-3,5,7-9", kfmt("%*pbl", 10, runs));
  // With 9 bits, the run 7-9 is cut at bit 8.
  EXPECT_EQ("0-3,5,7-8", kfmt("%*pbl", 9, runs));
  u32 none[1] = {0};
  EXPECT_EQ("", kfmt("%*pbl", 32, none));
  EXPECT_EQ("0-63", kfmt("%*pbl", 64, all));
}

TEST_F(Pointer, MacAddresses) {
  const u8 mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  EXPECT_EQ("00:1a:2b:3c:4d:5e", kfmt("%pM", mac));
  // R reverses the byte order, F uses hyphens, and lowercase m drops the separators.
  EXPECT_EQ("5e:4d:3c:2b:1a:00", kfmt("%pMR", mac));
  EXPECT_EQ("00-1a-2b-3c-4d-5e", kfmt("%pMF", mac));
  EXPECT_EQ("001a2b3c4d5e", kfmt("%pm", mac));
  EXPECT_EQ("5e4d3c2b1a00", kfmt("%pmR", mac));
  EXPECT_EQ("   001a2b3c4d5e", kfmt("%15pm", mac));
}

TEST_F(Pointer, Ipv4) {
  const u8 a[4] = {192, 168, 1, 2};
  EXPECT_EQ("192.168.1.2", kfmt("%pI4", a));
  // Lowercase i pads each part to three digits.
  EXPECT_EQ("192.168.001.002", kfmt("%pi4", a));
  // h and l reverse the bytes here, while n and b keep them in memory order.
  EXPECT_EQ("2.1.168.192", kfmt("%pI4h", a));
  EXPECT_EQ("2.1.168.192", kfmt("%pI4l", a));
  EXPECT_EQ("192.168.1.2", kfmt("%pI4n", a));
  EXPECT_EQ("192.168.1.2", kfmt("%pI4b", a));
  EXPECT_EQ("    192.168.1.2", kfmt("%15pI4", a));

  // A fixed seed makes the run repeatable; inet_ntop reads v's bytes in memory order, as %pI4
  // does.
  std::mt19937 rng(42);
  for (int i = 0; i < 500; i++) {
    u32 v = rng();
    char host[INET_ADDRSTRLEN];
    ASSERT_NE(nullptr, inet_ntop(AF_INET, &v, host, sizeof host));
    EXPECT_EQ(host, kfmt("%pI4", &v));
  }
}

TEST_F(Pointer, Ipv6) {
  u8 a[16];
  ASSERT_EQ(1, inet_pton(AF_INET6, "2001:db8:0:0:1:0:0:1", a));
  // c shortens the longest zero run to ::; of two equal runs, the first one is shortened.
  EXPECT_EQ("2001:db8::1:0:0:1", kfmt("%pI6c", a));  // first of two equal runs
  EXPECT_EQ("2001:0db8:0000:0000:0001:0000:0000:0001", kfmt("%pI6", a));
  EXPECT_EQ("20010db8000000000001000000000001", kfmt("%pi6", a));
  EXPECT_EQ("20010db8000000000001000000000001", kfmt("%pi6c", a));  // c only with capital I

  static const struct {
    const char *in, *out;
  } cases[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},  // a single zero group stays
      {"::ffff:192.168.1.1", "::ffff:192.168.1.1"},
      {"fe80::5efe:10.0.0.1", "fe80::5efe:10.0.0.1"},          // ISATAP
      {"fe80::200:5efe:10.0.0.1", "fe80::200:5efe:10.0.0.1"},  // ISATAP, global bit
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(1, inet_pton(AF_INET6, c.in, a)) << c.in;
    EXPECT_EQ(c.out, kfmt("%pI6c", a)) << c.in;
  }

  // Random addresses with many zero groups, against the host's text. The host prints
  // IPv4-compatible addresses (first 96 bits zero) and ISATAP ones its own way; skip those.
  std::mt19937 rng(7);
  int compared = 0;
  for (int i = 0; i < 3000; i++) {
    u16 g[8];
    // Each group is zero with probability one half, giving many zero runs of varied length.
    for (auto &w : g) w = (rng() & 1) ? 0 : (u16)rng();
    // Every 50th address is made IPv4-mapped, so the dotted tail is compared too.
    if (i % 50 == 0) {
      memset(g, 0, 10);
      g[5] = 0xffff;  // IPv4-mapped
    }
    for (int k = 0; k < 8; k++) a[2 * k] = (u8)(g[k] >> 8), a[2 * k + 1] = (u8)g[k];
    // compat: the first six groups, 96 bits, are zero. isatap: bytes 8 to 11 read 00 or 02, then
    // 00, 5e, fe.
    bool compat = !g[0] && !g[1] && !g[2] && !g[3] && !g[4] && !g[5];
    bool isatap = (a[8] | 2) == 2 && !a[9] && a[10] == 0x5e && a[11] == 0xfe;
    if (compat || isatap) continue;
    char host[INET6_ADDRSTRLEN];
    ASSERT_NE(nullptr, inet_ntop(AF_INET6, a, host, sizeof host));
    EXPECT_EQ(host, kfmt("%pI6c", a));
    compared++;
  }
  // Checks that the skip rules leave most of the addresses compared.
  EXPECT_GT(compared, 2500);
}

TEST_F(Pointer, SocketAddresses) {
  sockaddr_in in4 = {};
  in4.sin_family = AF_INET;
  in4.sin_port = htons(8080);
  inet_pton(AF_INET, "10.1.2.3", &in4.sin_addr);
  // S takes the family from the sockaddr; p adds the port.
  EXPECT_EQ("10.1.2.3", kfmt("%pIS", &in4));
  EXPECT_EQ("10.1.2.3:8080", kfmt("%pISp", &in4));
  EXPECT_EQ("010.001.002.003:8080", kfmt("%piSp", &in4));
  // h reverses the IPv4 bytes as it does for %pI4h.
  EXPECT_EQ("3.2.1.10", kfmt("%pISh", &in4));

  sockaddr_in6 in6 = {};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(80);
  in6.sin6_flowinfo = htonl(0xf0012345);  // the top 4 bits are not flow information
  in6.sin6_scope_id = 3;
  inet_pton(AF_INET6, "2001:db8::1", &in6.sin6_addr);
  // With a port, an IPv6 address is put in brackets.
  EXPECT_EQ("[2001:db8::1]:80", kfmt("%pISpc", &in6));
  // The flow label 0x12345 prints in decimal as 74565, and % adds the scope id.
  EXPECT_EQ("[2001:db8::1]:80/74565%3", kfmt("%pISpfsc", &in6));
  EXPECT_EQ("2001:db8::1", kfmt("%pISc", &in6));
  EXPECT_EQ("2001:0db8:0000:0000:0000:0000:0000:0001", kfmt("%pIS", &in6));
  EXPECT_EQ("[20010db8000000000000000000000001]%3", kfmt("%piSsc", &in6));
  // The numbers take the conversion's own width; a huge one is cut instead of overrunning the
  // text being assembled.
  std::string wide = kfmt("%300pISpfsc", &in6);
  // The result pads out to exactly the 300 columns asked for.
  EXPECT_EQ(300u, wide.size());
  EXPECT_NE(std::string::npos, wide.find("[2001:db8::1]:"));

  u16 bad = 1;
  // A family that is neither IPv4 nor IPv6 prints this fixed text.
  EXPECT_EQ("(invalid address)", kfmt("%pIS", &bad));
}

TEST_F(Pointer, EscapedText) {
  const char s[] = "a\tb\x01";
  // By default the tab becomes \t and byte 1 becomes octal \001.
  EXPECT_EQ("a\\tb\\001", kfmt("%*pE", 4, s));
  // h alone prints every byte, printable or not, as hex.
  EXPECT_EQ("\\x61\\x09\\x62\\x01", kfmt("%*pEh", 4, s));
  EXPECT_EQ("a\\x09b\\x01", kfmt("%*pEhp", 4, s));
  // s escapes the tab only and leaves byte 1 raw.
  EXPECT_EQ("a\\tb\x01", kfmt("%*pEs", 4, s));
  EXPECT_EQ("a", kfmt("%pE", s));  // one byte without a width
  EXPECT_EQ("", kfmt("%*pE", 0, s));
  // A pointer of 1 prints "(null)".
  EXPECT_EQ("(null)", kfmt("%*pE", 4, (void *)1));
  EXPECT_EQ("x\\0|", kfmt("x%*pE|", 1, ""));  // the NUL is data here
}

TEST_F(Pointer, Uuids) {
  u8 u[16];
  for (int i = 0; i < 16; i++) u[i] = (u8)i;
  // l reverses the bytes of the first three fields (4, 2 and 2 bytes); b keeps memory order and is
  // the default; capitals give uppercase hex.
  EXPECT_EQ("03020100-0504-0706-0809-0a0b0c0d0e0f", kfmt("%pUl", u));
  EXPECT_EQ("00010203-0405-0607-0809-0a0b0c0d0e0f", kfmt("%pUb", u));
  EXPECT_EQ("00010203-0405-0607-0809-0a0b0c0d0e0f", kfmt("%pU", u));
  EXPECT_EQ("00010203-0405-0607-0809-0A0B0C0D0E0F", kfmt("%pUB", u));
  EXPECT_EQ("03020100-0504-0706-0809-0A0B0C0D0E0F", kfmt("%pUL", u));
}

// Wraps a format and the caller's list in a nested_format, and passes the same struct to both %pV
// conversions.
std::string nested(const char *outer, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  struct nested_format nf = {fmt, &ap};
  std::string s = kfmt(outer, &nf, &nf);
  va_end(ap);
  return s;
}

TEST_F(Pointer, NestedFormat) {
  // Printed twice from the same list: the caller's arguments are not consumed.
  EXPECT_EQ("<7:x> <7:x>", nested("<%pV> <%pV>", "%d:%s", 7, "x"));
}

TEST_F(Pointer, FixedWidthHex) {
  u64 features = 0x123;
  // NF always prints 16 digits.
  EXPECT_EQ("0x0000000000000123", kfmt("%pNF", &features));
  u32 phys = 0x1234;
  // pa prints 8 digits for the 32-bit value it points to.
  EXPECT_EQ("0x00001234", kfmt("%pa", &phys));
  EXPECT_EQ("0x00001234", kfmt("%20pap", &phys));  // own width and flags are ignored
  EXPECT_EQ("0x00001234", kfmt("%-pad", &phys));
  EXPECT_EQ("0x00001234", kfmt("%pN", (void *)0x1234));
  // C and Cn print the clock pointer as hex; Cr prints the rate from clk_get_rate.
  EXPECT_EQ("0x00001234", kfmt("%pC", (void *)0x1234));
  EXPECT_EQ("0x00001234", kfmt("%pCn", (void *)0x1234));
  EXPECT_EQ("27000000", kfmt("%pCr", (void *)0x1234));
  EXPECT_EQ("    27000000", kfmt("%12pCr", (void *)0x1234));
}

// The name is not copied: the dentry points at the caller's string, and its length comes from
// strlen.
struct dentry make_dentry(struct dentry *parent, const char *name) {
  struct dentry d = {};
  d.d_parent = parent;
  d.d_name.name = reinterpret_cast<const unsigned char *>(name);
  d.d_name.len = (u32)strlen(name);
  return d;
}

TEST_F(Pointer, DentryNames) {
  struct dentry root = make_dentry(nullptr, "/");
  // A dentry that is its own parent marks the top of the chain.
  root.d_parent = &root;
  struct dentry a = make_dentry(&root, "a");
  struct dentry b = make_dentry(&a, "b");
  static const struct {
    const char *fmt;
    const struct dentry *d;
    const char *out;
  } cases[] = {
      {"%pd", &b, "b"},        {"%pd2", &b, "a/b"},    {"%pd3", &b, "/a/b"},  {"%pd4", &b, "/a/b"},
      {"%pd4", &a, "/a"},      {"%pd", &root, "/"},    {"%pd2", &root, "/"},  {"%.2pd2", &b, "a/"},
      {"%5pd2", &b, "  a/b"},  {"%-5pd|", &b, "b    |"}, {"%pd9", &b, "b"},
  };
  for (const auto &c : cases) EXPECT_EQ(c.out, kfmt(c.fmt, c.d)) << c.fmt;
  struct file f = {};
  f.f_path.dentry = &b;
  // pD prints the dentry of the file's path.
  EXPECT_EQ("a/b", kfmt("%pD2", &f));
  EXPECT_EQ("b", kfmt("%pD", &f));
}

TEST_F(Pointer, BlockDevices) {
  struct gendisk sda = {"sda"}, mmc = {"mmcblk0"};
  struct hd_struct p0 = {0}, p1 = {1}, p12 = {12};
  struct block_device bd[4] = {};
  const std::pair<hd_struct *, gendisk *> parts[] = {{&p1, &sda}, {&p1, &mmc}, {&p0, &sda}, {&p12, &mmc}};
  for (int i = 0; i < 4; i++) bd[i].bd_part = parts[i].first, bd[i].bd_disk = parts[i].second;
  // The partition number is appended to the disk name, with "p" before it when the name ends in a
  // digit; partition 0 prints the disk alone.
  EXPECT_EQ("sda1", kfmt("%pg", &bd[0]));
  EXPECT_EQ("mmcblk0p1", kfmt("%pg", &bd[1]));
  EXPECT_EQ("sda", kfmt("%pg", &bd[2]));
  EXPECT_EQ("mmcblk0p12", kfmt("%pg", &bd[3]));
}

TEST_F(Pointer, FlagNames) {
  // Bits 0 and 4 are named locked and dirty; the zone bits are not printed.
  u32 page = 0x1 | 0x10 | (3u << 21);  // zone bits above bit 20
  EXPECT_EQ("locked|dirty", kfmt("%pGp", &page));
  u32 vma = 0x1 | 0x2 | 0x800000;
  // A bit with no name is printed as the hex of what is left.
  EXPECT_EQ("read|write|0x800000", kfmt("%pGv", &vma));
  gfp_t gfp = GFP_KERNEL;
  EXPECT_EQ("GFP_KERNEL", kfmt("%pGg", &gfp));
  gfp = GFP_KERNEL | __GFP_ZERO;
  EXPECT_EQ("GFP_KERNEL|__GFP_ZERO", kfmt("%pGg", &gfp));
  gfp = 0;
  // No flags print nothing.
  EXPECT_EQ("", kfmt("%pGg", &gfp));

  EXPECT_EQ(0, fixture::warnings());
  // An unknown letter after G prints nothing and warns only once, whatever the letter.
  EXPECT_EQ("[]", kfmt("[%pGx]", &vma));
  EXPECT_EQ("[]", kfmt("[%pGy]", &vma));
  EXPECT_EQ(1, fixture::warnings());  // once only
  EXPECT_NE(std::string::npos, fixture::log().find("Unsupported flags modifier: x\n"));
}

}  // namespace
