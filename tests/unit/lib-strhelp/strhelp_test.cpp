// Size strings, escaping, quoted copies, hex conversion and dumps, allocated formatting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string>

#include "kernel_fixture.h"

#include <vorex/errno.h>
#include <vorex/hexdump.h>
#include <vorex/kasprintf.h>
#include <vorex/fs.h>
#include <vorex/mm.h>
#include <vorex/string.h>
#include <vorex/printk.h>
#include <vorex/slab.h>
#include <vorex/string_helpers.h>

// Test doubles of the memory-management and VFS services: strings inside `rodata` are shared
// like the kernel's read-only data; get_cmdline and file_path serve fixed texts.
namespace {
// Any pointer into this array counts as read-only data: kstrdup_const hands it back unchanged and
// kfree_const leaves it alone.
const char rodata[] = "read-only text";
// Served by get_cmdline; it may hold NULs between arguments.
std::string g_cmdline;
const char *g_path;  // NULL: path too long
bool in_rodata(const void *p) { return p >= rodata && p < rodata + sizeof rodata; }
}  // namespace

// Pairs with kfree_const: a shared pointer must never reach kfree, and a copy must be freed for
// the live-allocation check in TearDown to pass.
const char *kstrdup_const(const char *s, gfp_t gfp) { return in_rodata(s) ? s : kstrdup(s, gfp); }
void kfree_const(const void *s) {
  if (!in_rodata(s)) kfree(s);
}
// Copies at most buflen bytes, adds no terminator and returns the count, so a longer command line
// is cut at buflen.
int get_cmdline(struct task_struct *, char *buffer, int buflen) {
  int n = std::min((int)g_cmdline.size(), buflen);
  memcpy(buffer, g_cmdline.data(), n);
  return n;
}
// Writes the path and its NUL at the end of buf and returns a pointer into buf. For example,
// buflen 8 and "/x" put the text at buf + 5. A null g_path, or a path whose NUL does not fit,
// yields the error pointer -ENAMETOOLONG.
char *file_path(struct file *, char *buf, int buflen) {
  if (!g_path || (int)strlen(g_path) + 1 > buflen) return (char *)(long)-ENAMETOOLONG;
  char *p = buf + buflen - strlen(g_path) - 1;
  strcpy(p, g_path);
  return p;
}

namespace {

// Each test starts from a cleared fixture and must end with every allocation freed.
class StrHelp : public ::testing::Test {
 protected:
  void SetUp() override { fixture::reset(); }
  void TearDown() override { EXPECT_EQ(0, fixture::live_allocations()); }
};

std::string size_str(u64 size, u64 blk, string_size_units u) {
  char buf[32];
  string_get_size(size, blk, u, buf, sizeof buf);
  return buf;
}

// Worked case: 8000000 blocks of 512 bytes are 4096000000 bytes, which is 4.10 GB in powers of
// 1000 and 3.81 GiB in powers of 1024. The case 1999 x 512 = 1023488 bytes is 999.5 KiB, which
// rounds to 1000 KiB.
TEST_F(StrHelp, GetSize) {
  static const struct {
    u64 size, blk;
    string_size_units units;
    const char *text;
  } cases[] = {
      {0, 512, STRING_UNITS_10, "0 B"},
      {7, 0, STRING_UNITS_2, "0 B"},
      {1, 512, STRING_UNITS_10, "512 B"},
      {8000000, 512, STRING_UNITS_10, "4.10 GB"},
      {8000000, 512, STRING_UNITS_2, "3.81 GiB"},
      {1999, 512, STRING_UNITS_2, "1000 KiB"},  // carry without renormalisation
      {1000, 999500, STRING_UNITS_10, "1000 MB"},
      {1, 1536, STRING_UNITS_2, "1.50 KiB"},
      {12345, 1, STRING_UNITS_10, "12.3 kB"},
      {1ULL << 40, 1ULL << 40, STRING_UNITS_2, "1.00 YiB"},  // both factors above 32 bits
      {~0ULL, ~0ULL, STRING_UNITS_10, "UNK"},
  };
  // For the UNK case only the suffix is checked, so the number printed before it is left open.
  for (const auto &c : cases) {
    std::string s = size_str(c.size, c.blk, c.units);
    if (!strcmp(c.text, "UNK"))
      EXPECT_NE(std::string::npos, s.find(" UNK")) << s;
    else
      EXPECT_EQ(c.text, s) << c.size << " x " << c.blk;
  }
  // A 4-byte buffer keeps the first three characters of "4.10 GB" plus a terminator.
  char small[4];
  string_get_size(8000000, 512, STRING_UNITS_10, small, sizeof small);
  EXPECT_STREQ("4.1", small);
}

// The first call, with a null buffer and size 0, only measures. The second escapes into a string
// of exactly that size, so both counts must match; out holds no terminator.
std::string escape(const std::string &in, unsigned flags, const char *only = nullptr) {
  int n = string_escape_mem(in.data(), in.size(), nullptr, 0, flags, only);
  std::string out(n, '?');
  EXPECT_EQ(n, string_escape_mem(in.data(), in.size(), out.data(), out.size(), flags, only));
  return out;
}

// The quote case shows octal as the catch-all: '"' is 042 and 'q' is 161 in octal.
TEST_F(StrHelp, EscapeClasses) {
  static const struct {
    std::string in;
    unsigned flags;
    const char *out;
  } cases[] = {
      {"\t", ESC_SPACE, "\\t"},
      {"\x01", ESC_ANY_NP, "\\001"},
      {"\x01", ESC_HEX, "\\x01"},
      {"A", ESC_OCTAL, "\\101"},
      {"A", ESC_OCTAL | ESC_NP, "A"},
      {std::string("a\0b", 3), ESC_NULL, "a\\0b"},
      {"\\\a\x1b", ESC_SPECIAL, "\\\\\\a\\e"},
      {"\"q\"", ESC_ANY, "\\042\\161\\042"},  // double quote is in no class: octal takes it
      {"\n\x7f", ESC_SPACE | ESC_HEX, "\\n\\x7f"},
      {"\x80", ESC_SPACE, "\x80"},  // no selected class applies
      {"\xa0z", ESC_ANY_NP, "\xa0z"},  // hard space counts as printable
  };
  for (const auto &c : cases) EXPECT_EQ(c.out, escape(c.in, c.flags)) << c.flags;
  // Only the listed bytes are escaped; a listed byte no class applies to passes through.
  EXPECT_EQ("a\\x09\\x09b\n", escape("a\t\tb\n", ESC_HEX, "\t"));
  EXPECT_EQ("\x80", escape("\x80", ESC_SPACE, "\x80"));
  EXPECT_EQ("x\\nx", escape("x\nx", ESC_ANY, "\n"));
}

TEST_F(StrHelp, EscapeIntoShortBuffer) {
  char out[4] = {'#', '#', '#', '#'};
  // Each of the two bytes becomes four characters in octal (\001, \002), so 8 is returned even
  // though only 3 bytes are written.
  EXPECT_EQ(8, string_escape_mem("\x01\x02", 2, out, 3, ESC_OCTAL, nullptr));
  EXPECT_EQ(0, memcmp(out, "\\00#", 4));  // only the part that fits, no terminator
}

// dst is pre-filled with '#', so finding a NUL at dst[n] proves the terminator was written right
// after the n returned bytes.
std::string unescape(const char *in, unsigned flags, size_t size = 0) {
  char src[64], dst[64];
  memset(dst, '#', sizeof dst);
  strcpy(src, in);
  int n = string_unescape(src, dst, size, flags);
  EXPECT_EQ('\0', dst[n]);
  return std::string(dst, n);
}

TEST_F(StrHelp, Unescape) {
  EXPECT_EQ("A", unescape("\\101", UNESCAPE_OCTAL));
  // Octal 400 would not fit in a byte, so only \40 (a space) is decoded and the final 0 stays
  // literal.
  EXPECT_EQ(std::string(" 0"), unescape("\\400", UNESCAPE_OCTAL));
  EXPECT_EQ("\\q", unescape("\\q", UNESCAPE_ANY));
  EXPECT_EQ("ab\\", unescape("ab\\", UNESCAPE_ANY));
  EXPECT_EQ("\n\t\x1b\"\\", unescape("\\n\\t\\e\\\"\\\\", UNESCAPE_ANY));
  // After \x, f is followed by g, which is not a hex digit, so it decodes to 0x0f alone and g is
  // copied; \xab takes both digits.
  EXPECT_EQ("\x0f" "g\xab", unescape("\\xfg\\xab", UNESCAPE_HEX));
  EXPECT_EQ("\\xg", unescape("\\xg", UNESCAPE_HEX));
  EXPECT_EQ("\\n", unescape("\\n", UNESCAPE_OCTAL));  // class not selected
  EXPECT_EQ("ab", unescape("abcdef", 0, 3));  // size counts the NUL
  EXPECT_EQ("a\\", unescape("a\\n", UNESCAPE_ANY, 3));  // no room to decode: copied as is
  char buf[] = "x\\x41y";
  // The three decoded bytes are written over the source, and the new length 3 is returned.
  EXPECT_EQ(3, string_unescape_inplace(buf, UNESCAPE_ANY));
  EXPECT_STREQ("xAy", buf);
}

TEST_F(StrHelp, Quotable) {
  char *q = kstrdup_quotable("a\nb\x80\"c\\", GFP_KERNEL);
  ASSERT_NE(nullptr, q);
  // Newline, double quote and backslash become hex escapes, but 0x80 is kept raw.
  EXPECT_STREQ("a\\x0ab\x80\\x22c\\x5c", q);
  kfree(q);
  EXPECT_EQ(nullptr, kstrdup_quotable(nullptr, GFP_KERNEL));
  // 0 makes the next allocation fail; -1 turns failures off again.
  fixture::fail_allocs_after(0);
  EXPECT_EQ(nullptr, kstrdup_quotable("x", GFP_KERNEL));
  fixture::fail_allocs_after(-1);

  // NULs between arguments become spaces, and the trailing NULs add nothing.
  g_cmdline = std::string("/bin/sh\0-c\0echo\thi\0\0\0", 21);
  q = kstrdup_quotable_cmdline(nullptr, GFP_KERNEL);
  ASSERT_NE(nullptr, q);
  EXPECT_STREQ("/bin/sh -c echo\\x09hi", q);
  kfree(q);
  g_cmdline = std::string(5000, 'x');  // cut to 4095 bytes
  q = kstrdup_quotable_cmdline(nullptr, GFP_KERNEL);
  EXPECT_EQ(4095u, strlen(q));
  kfree(q);

  // fail_after is set for the single call only; -1 lets every allocation succeed.
  static const struct {
    bool has_file;
    const char *path;
    long fail_after;
    const char *out;
  } files[] = {
      {false, "/x", -1, "<unknown>"},
      {true, "/tmp/a\tb", -1, "/tmp/a\\x09b"},
      {true, nullptr, -1, "<too_long>"},
      {true, "/x", 0, nullptr},  // not even the fallback text can be copied
  };
  // Only its address matters: file_path ignores the file and serves g_path.
  struct file f = {};
  for (const auto &c : files) {
    g_path = c.path;
    fixture::fail_allocs_after(c.fail_after);
    q = kstrdup_quotable_file(c.has_file ? &f : nullptr, GFP_KERNEL);
    fixture::fail_allocs_after(-1);
    if (!c.out) {
      EXPECT_EQ(nullptr, q);
      continue;
    }
    ASSERT_NE(nullptr, q);
    EXPECT_STREQ(c.out, q);
    kfree(q);
  }
  fixture::fail_allocs_after(1);  // the temporary is allocated, the quoted copy is not
  EXPECT_EQ(nullptr, kstrdup_quotable_file(&f, GFP_KERNEL));
  fixture::fail_allocs_after(-1);
}

TEST_F(StrHelp, HexConversions) {
  EXPECT_EQ(15, hex_to_bin('F'));
  EXPECT_EQ(10, hex_to_bin('a'));
  EXPECT_EQ(-1, hex_to_bin('g'));
  EXPECT_EQ(-1, hex_to_bin('\0'));
  u8 out[3] = {0, 0, 0};
  EXPECT_EQ(0, hex2bin(out, "a1FF00", 3));
  EXPECT_EQ(0xa1, out[0]);
  EXPECT_EQ(0xff, out[1]);
  EXPECT_EQ(-1, hex2bin(out, "771g", 2));
  EXPECT_EQ(0x77, out[0]);  // stored before the bad pair
  EXPECT_EQ(-1, hex2bin(out, "7", 1));  // ends mid-pair at the NUL
  char text[8] = "#######";
  static const u8 in[] = {0xde, 0xad, 0x0f};
  // Two lowercase digits are written per byte, with no terminator, and the end is returned: 3
  // bytes end at text + 6, which leaves the seventh '#'.
  EXPECT_EQ(text + 6, bin2hex(text, in, 3));
  EXPECT_STREQ("dead0f#", text);
}

// line is pre-filled with '#', so std::string(line) relies on hex_dump_to_buffer having terminated
// it; linelen 0 returns an empty string without reading line.
std::string dump(const void *buf, size_t len, int rowsize, int groupsize, bool ascii, size_t linelen = 200,
                 int *ret = nullptr) {
  char line[200];
  memset(line, '#', sizeof line);
  int n = hex_dump_to_buffer(buf, len, rowsize, groupsize, line, linelen, ascii);
  if (ret) *ret = n;
  return linelen ? std::string(line) : std::string();
}

TEST_F(StrHelp, HexDumpLine) {
  static const u8 b4[] = {1, 2, 3, 4};
  // A 4-byte group prints its bytes as one little-endian word: 01 02 03 04 becomes 04030201.
  EXPECT_EQ("04030201", dump(b4, 4, 16, 4, false));
  EXPECT_EQ("01 02 03 04", dump(b4, 4, 16, 1, false));
  EXPECT_EQ("01 02 03 04", dump(b4, 4, 16, 3, false));  // bad group size
  EXPECT_EQ("01 02 03", dump(b4, 3, 16, 2, false));     // 2 does not divide 3
  EXPECT_EQ("0201 0403", dump(b4, 4, 16, 2, false));
  u8 b17[17];
  for (int i = 0; i < 17; i++) b17[i] = (u8)('a' + i);
  // With ASCII on, the text starts at column 49. Sixteen one-byte groups take 16*3-1 = 47
  // characters, followed by two spaces. The 17th byte lies outside the 16-byte row.
  std::string l = dump(b17, 17, 16, 1, true);
  EXPECT_EQ(49u + 16u, l.size());
  EXPECT_EQ("abcdefghijklmnop", l.substr(49));
  EXPECT_EQ(std::string(49 - 47, ' '), l.substr(47, 2));
  static const u8 b8[] = {0x41, 0x00, 0x7f, 0x80, 0xff, 0x20, 0x7e, 0x31};
  // With row size 32, the ASCII column sits at 69 even though only 8 bytes are shown;
  // non-printable bytes appear as '.' and 0x20 as a space.
  EXPECT_EQ("317e20ff807f0041" + std::string(69 - 16, ' ') + "A.... ~1", dump(b8, 8, 32, 8, true));
  EXPECT_EQ("317e20ff807f0041", dump(b8, 8, 7, 8, false));  // row size 7 becomes 16

  // Too small a buffer: a terminated prefix, and the length the whole line needs.
  int ret;
  // 5 bytes hold four characters and the NUL; the return value of 11 is the length of "01 02 03
  // 04".
  EXPECT_EQ("01 0", dump(b4, 4, 16, 1, false, 5, &ret));
  EXPECT_EQ(11, ret);
  dump(b4, 4, 16, 1, true, 5, &ret);
  EXPECT_EQ(49 + 4, ret);
  // The 8-character word does not fit 8 bytes alongside its NUL, yet the full length 8 is still
  // returned.
  dump(b4, 4, 16, 4, false, 8, &ret);
  EXPECT_EQ(8, ret);
  char untouched = '#';
  EXPECT_EQ(11, hex_dump_to_buffer(b4, 4, 16, 1, &untouched, 0, false));
  EXPECT_EQ('#', untouched);
  EXPECT_EQ("", dump(b4, 0, 16, 1, true));
}

TEST_F(StrHelp, PrintHexDump) {
  u8 b[20];
  for (int i = 0; i < 20; i++) b[i] = (u8)i;
  // Each row starts with the prefix and its offset in 8 hex digits; 20 bytes make one full 16-byte
  // row and one 4-byte row.
  print_hex_dump(KERN_INFO, "p ", DUMP_PREFIX_OFFSET, 16, 1, b, 20, false);
  EXPECT_EQ("p 00000000: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n"
            "p 00000010: 10 11 12 13\n",
            fixture::log());
  fixture::clear_log();
  print_hex_dump_bytes("", DUMP_PREFIX_NONE, "AB", 2);
  // print_hex_dump_bytes includes the ASCII column, so "AB" follows at column 49.
  EXPECT_EQ("41 42" + std::string(49 - 5, ' ') + "AB\n", fixture::log());
  fixture::clear_log();
  print_hex_dump(KERN_INFO, "", DUMP_PREFIX_ADDRESS, 32, 4, b, 20, false);
  EXPECT_EQ(1, std::count(fixture::log().begin(), fixture::log().end(), '\n'));  // one 32-byte row
  // The address prefix varies from run to run, so only the end of the line is matched.
  EXPECT_NE(std::string::npos, fixture::log().find(": 03020100 07060504 0b0a0908 0f0e0d0c 13121110\n"));
}

// Wraps the varargs into a va_list so kvasprintf_const can be called directly.
const char *vconst(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const char *s = kvasprintf_const(GFP_KERNEL, fmt, ap);
  va_end(ap);
  return s;
}

TEST_F(StrHelp, Kasprintf) {
  char *s = kasprintf(GFP_KERNEL, "%d-%s-%5x", 5, "x", 0xab);
  ASSERT_NE(nullptr, s);
  EXPECT_STREQ("5-x-   ab", s);
  EXPECT_EQ(10u, ksize(s));  // exactly the text and its NUL
  kfree(s);
  fixture::fail_allocs_after(0);
  EXPECT_EQ(nullptr, kasprintf(GFP_KERNEL, "%d", 1));
  fixture::fail_allocs_after(-1);

  EXPECT_EQ(rodata, vconst(rodata));  // no "%": the format itself, shared
  // "%s" with a read-only argument also returns that argument itself.
  EXPECT_EQ(rodata, vconst("%s", rodata));
  char dyn[] = "dyn";
  // A writable argument forces a fresh copy, which kfree_const then frees.
  const char *c = vconst("%s", dyn);
  EXPECT_NE(dyn, c);
  EXPECT_STREQ("dyn", c);
  kfree_const(c);
  // Any text beyond a lone "%s" gives a copy, even when the argument is read-only.
  c = vconst("<%s>", rodata);
  EXPECT_STREQ("<read-only text>", c);
  kfree_const(c);
  EXPECT_EQ(0, fixture::warnings());
}

}  // namespace
