// The kernel's string, memory and character-class routines, against simple models and, where
// the contracts agree, the host C library.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <vorex/string.h>
#include <vorex/ctype.h>

// The kernel's routines that share a C-library name are renamed to vx_NAME in the native build.
extern "C" {
void *vx_memcpy(void *, const void *, size_t);
void *vx_memmove(void *, const void *, size_t);
void *vx_memset(void *, int, size_t);
int vx_memcmp(const void *, const void *, size_t);
void *vx_memchr(const void *, int, size_t);
size_t vx_strlen(const char *);
size_t vx_strnlen(const char *, size_t);
char *vx_strcpy(char *, const char *);
char *vx_strncpy(char *, const char *, size_t);
char *vx_strcat(char *, const char *);
char *vx_strncat(char *, const char *, size_t);
int vx_strcmp(const char *, const char *);
int vx_strncmp(const char *, const char *, size_t);
int vx_strcasecmp(const char *, const char *);
int vx_strncasecmp(const char *, const char *, size_t);
char *vx_strchr(const char *, int);
char *vx_strrchr(const char *, int);
char *vx_strchrnul(const char *, int);
size_t vx_strspn(const char *, const char *);
size_t vx_strcspn(const char *, const char *);
char *vx_strpbrk(const char *, const char *);
char *vx_strsep(char **, const char *);
char *vx_strstr(const char *, const char *);
}

namespace {

constexpr int E2BIG_ = 7;
constexpr int EINVAL_ = 22;
constexpr unsigned char CANARY = 0xa5;

// strscpy over every source length, size and alignment, checked against the contract: the
// returned length or -E2BIG, the copied prefix, the terminator, nothing written at or beyond
// size, and after the terminator only zeros (the word path) or untouched bytes.
TEST(Strscpy, AllLengthsSizesAndAlignments) {
  alignas(8) char src_area[64];
  alignas(8) unsigned char dst_area[64];
  const char *text = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (int soff = 0; soff < 4; soff++)
    for (int doff = 0; doff < 4; doff++)
      for (size_t len = 0; len <= 20; len++)
        for (size_t size = 0; size <= 24; size++) {
          SCOPED_TRACE(testing::Message() << "soff=" << soff << " doff=" << doff
                                          << " len=" << len << " size=" << size);
          memset(src_area, 'z', sizeof(src_area));  // garbage after the NUL must not leak
          memcpy(src_area + soff, text, len);
          src_area[soff + len] = '\0';
          memset(dst_area, CANARY, sizeof(dst_area));
          char *dst = (char *)dst_area + doff;
          ssize_t r = strscpy(dst, src_area + soff, size);
          size_t copied;
          if (size == 0) {
            EXPECT_EQ(-E2BIG_, r);
            copied = 0;
          } else if (len < size) {
            EXPECT_EQ((ssize_t)len, r);
            copied = len;
          } else {
            EXPECT_EQ(-E2BIG_, r);
            copied = size - 1;
          }
          EXPECT_EQ(0, memcmp(dst, text, copied));
          if (size) {
            EXPECT_EQ('\0', dst[copied]);
          }
          for (size_t i = copied + 1; i < size; i++)
            EXPECT_TRUE(dst_area[doff + i] == 0 || dst_area[doff + i] == CANARY) << i;
          for (size_t i = doff + size; i < sizeof(dst_area); i++)
            ASSERT_EQ(CANARY, dst_area[i]) << "write beyond size at " << i;
          for (int i = 0; i < doff; i++)
            ASSERT_EQ(CANARY, dst_area[i]);
        }
}

TEST(Strscpy, WordHoldingTheTerminatorIsWrittenWhole) {
  alignas(4) char src[16] = "hello";
  memset(src + 6, 'q', 10);
  alignas(4) char dst[16];
  memset(dst, 'x', sizeof(dst));
  EXPECT_EQ(5, strscpy(dst, src, sizeof(dst)));
  EXPECT_EQ(std::string("hello\0\0\0xxxxxxxx", 16), std::string(dst, 16));
}

TEST(StringCopy, LcpyLcatNcatCat) {
  char buf[16];
  memset(buf, 'x', sizeof(buf));
  EXPECT_EQ(6u, strlcpy(buf, "abcdef", 4));
  EXPECT_STREQ("abc", buf);
  EXPECT_EQ('x', buf[4]);
  buf[0] = 'q';
  EXPECT_EQ(6u, strlcpy(buf, "abcdef", 0));  // size 0 writes nothing
  EXPECT_EQ('q', buf[0]);

  strcpy(buf, "abc");
  EXPECT_EQ(6u, strlcat(buf, "def", 5));
  EXPECT_STREQ("abcd", buf);
  strcpy(buf, "abc");
  EXPECT_EQ(6u, strlcat(buf, "def", sizeof(buf)));
  EXPECT_STREQ("abcdef", buf);

  // A destination not terminated within size is left alone; the result still signals overflow.
  memset(buf, 'y', sizeof(buf));
  EXPECT_GE(strlcat(buf, "zz", 4), 4u);
  for (int i = 0; i < 16; i++)
    EXPECT_EQ('y', buf[i]);

  strcpy(buf, "ab");
  EXPECT_EQ(buf, vx_strncat(buf, "cdef", 2));
  EXPECT_STREQ("abcd", buf);
  vx_strncat(buf, "zz", 0);
  EXPECT_STREQ("abcd", buf);
  vx_strncat(buf, "ef", 10);
  EXPECT_STREQ("abcdef", buf);
  vx_strcat(buf, "gh");
  EXPECT_STREQ("abcdefgh", buf);

  char pad[8];
  memset(pad, 'x', sizeof(pad));
  vx_strncpy(pad, "ab", 6);
  EXPECT_EQ(0, memcmp(pad, "ab\0\0\0\0xx", 8));
}

TEST(StringSearch, CharactersAndSets) {
  const char *s = "hello world";
  EXPECT_EQ(s + 2, vx_strchr(s, 'l'));
  EXPECT_EQ(s + 9, vx_strrchr(s, 'l'));
  EXPECT_EQ(s + 11, vx_strchr(s, '\0'));   // the NUL itself can be found
  EXPECT_EQ(s + 11, vx_strrchr(s, '\0'));
  EXPECT_EQ(nullptr, vx_strchr(s, 'z'));
  EXPECT_EQ(nullptr, vx_strrchr(s, 'z'));
  EXPECT_EQ(s + 4, vx_strchrnul(s, 'o'));
  EXPECT_EQ(s + 11, vx_strchrnul(s, 'z'));
  EXPECT_EQ(s + 4, strnchr(s, 5, 'o'));
  EXPECT_EQ(nullptr, strnchr(s, 4, 'o'));
  EXPECT_EQ(nullptr, strnchr("ab", 10, 'z'));  // stops at the NUL

  EXPECT_EQ(5u, vx_strspn(s, "ehlo"));
  EXPECT_EQ(0u, vx_strspn(s, ""));
  EXPECT_EQ(4u, vx_strcspn(s, "o "));
  EXPECT_EQ(11u, vx_strcspn(s, ""));
  EXPECT_EQ(s + 5, vx_strpbrk(s, " w"));
  EXPECT_EQ(nullptr, vx_strpbrk(s, "xyz"));
  EXPECT_EQ(5u, vx_strnlen(s, 5));
  EXPECT_EQ(11u, vx_strnlen(s, 50));
  EXPECT_EQ(11u, vx_strlen(s));
}

TEST(StringSearch, Substrings) {
  const char *h = "abcdefabc";
  EXPECT_EQ(h + 2, vx_strstr(h, "cde"));
  EXPECT_EQ(h, vx_strstr(h, ""));
  EXPECT_EQ(nullptr, vx_strstr(h, "abd"));
  EXPECT_EQ(nullptr, vx_strstr("ab", "abc"));
  EXPECT_EQ(h + 2, strnstr(h, "cde", 5));   // ends exactly at the limit
  EXPECT_EQ(nullptr, strnstr(h, "cde", 4));
  EXPECT_EQ(h, strnstr(h, "", 0));
  EXPECT_EQ(h + 5, strnstr(h, "fab", 100));  // a limit past the string's end
  EXPECT_EQ(nullptr, strnstr(h, "abcx", 100));
}

// A haystack whose NUL is the last byte before an inaccessible page: a search with a limit far
// beyond the string must stop at the NUL, or it faults.
TEST(StringSearch, StrnstrStopsAtTheHaystacksEnd) {
  const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  char *map = static_cast<char *>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(MAP_FAILED, static_cast<void *>(map));
  ASSERT_EQ(0, mprotect(map + page, page, PROT_NONE));
  char *h = map + page - 8;
  memcpy(h, "abcdefg", 8);
  EXPECT_EQ(nullptr, strnstr(h, "gh", 4096));
  EXPECT_EQ(nullptr, strnstr(h, "zz", 1u << 20));
  EXPECT_EQ(h + 5, strnstr(h, "fg", 4096));
  EXPECT_EQ(nullptr, strnstr(h + 7, "x", 4096));  // the empty haystack at the very end
  munmap(map, 2 * page);
}

TEST(StringSearch, StrsepYieldsEmptyTokens) {
  char text[] = "a,,b";
  char *cur = text;
  std::vector<std::string> tokens;
  while (char *t = vx_strsep(&cur, ","))
    tokens.push_back(t);
  EXPECT_EQ((std::vector<std::string>{"a", "", "b"}), tokens);
  EXPECT_EQ(nullptr, cur);
  EXPECT_EQ(nullptr, vx_strsep(&cur, ","));
}

TEST(StringCompare, CaseFoldingByTheClassTable) {
  EXPECT_EQ(0, vx_strcasecmp("HeLLo", "hello"));
  EXPECT_LT(vx_strcasecmp("abc", "ABD"), 0);
  EXPECT_EQ('c', vx_strcasecmp("abc", "AB"));
  EXPECT_EQ(0, vx_strcasecmp("\xc4x", "\xe4X"));   // Latin-1 letters fold too
  EXPECT_NE(0, vx_strcasecmp("\xd7", "\xf7"));     // the two non-letters do not
  EXPECT_EQ(0, vx_strncasecmp("ABC", "abd", 2));
  EXPECT_EQ('c' - 'd', vx_strncasecmp("ABC", "abd", 3));
  EXPECT_EQ(0, vx_strncasecmp("x", "y", 0));
  EXPECT_EQ('c', vx_strncasecmp("abc", "ab", 10));  // stops at the first NUL
  EXPECT_EQ(-'C', vx_strncasecmp("AB", "abC", 10));
  EXPECT_EQ(0, vx_strncasecmp("abc", "ABC", 10));

  EXPECT_EQ(0, vx_strcmp("abc", "abc"));
  EXPECT_LT(vx_strcmp("abc", "abd"), 0);
  EXPECT_GT(vx_strcmp("ab\xff", "ab1"), 0);   // bytes compare unsigned
  EXPECT_EQ(0, vx_strncmp("abcx", "abcy", 3));
  EXPECT_LT(vx_strncmp("ab", "abc", 3), 0);
}

TEST(StringCompare, SysfsStreqAndMatchString) {
  struct { const char *a, *b; bool eq; } cases[] = {
      {"on", "on\n", true},   {"on\n", "on", true},    {"on", "on", true},
      {"on", "on\n\n", false}, {"on", "o", false},     {"", "\n", true},
      {"on\n", "on\n", true},  {"on\nx", "on", false}, {"off", "on", false},
  };
  for (auto &c : cases)
    EXPECT_EQ(c.eq, sysfs_streq(c.a, c.b)) << c.a << "|" << c.b;

  const char *const modes[] = {"on", "off", nullptr, "auto"};
  EXPECT_EQ(1, match_string(modes, 4, "off"));
  EXPECT_EQ(-EINVAL_, match_string(modes, 4, "auto"));  // the NULL entry ends the search
  EXPECT_EQ(-EINVAL_, match_string(modes, 0, "on"));
  EXPECT_EQ(-EINVAL_, match_string(modes, 4, "on\n"));  // exact comparison
}

TEST(StringEdit, TrimSkipReplace) {
  char a[] = "  x  ";
  char *r = strim(a);
  EXPECT_EQ(a + 2, r);
  EXPECT_STREQ("x", r);
  EXPECT_EQ('\0', a[3]);
  char empty[] = "";
  EXPECT_EQ(empty, strim(empty));
  char blanks[] = " \t\n";
  EXPECT_STREQ("", strim(blanks));
  char latin[] = "\xa0y\xa0";
  EXPECT_STREQ("y", strim(latin));   // 0xA0 is white space in the table
  EXPECT_STREQ("ab ", skip_spaces("\t\v\f\r ab "));

  char path[] = "a/b/c";
  char *end = strreplace(path, '/', '!');
  EXPECT_STREQ("a!b!c", path);
  EXPECT_EQ(path + 5, end);
}

TEST(Memory, CompareAndScan) {
  EXPECT_EQ(0, vx_memcmp("abc", "abd", 0));
  EXPECT_EQ(0, vx_memcmp("abc", "abc", 3));
  EXPECT_EQ(0xff - 0x01, vx_memcmp("a\xff", "a\x01", 2));   // unsigned difference
  EXPECT_EQ('c' - 'd', vx_memcmp("abc", "abd", 3));

  char area[10] = "abcdefgh";
  EXPECT_EQ(area + 3, vx_memchr(area, 'd', 10));
  EXPECT_EQ(nullptr, vx_memchr(area, 'd', 3));
  EXPECT_EQ(area + 8, vx_memchr(area, 0, 10));
  EXPECT_EQ(area + 3, memscan(area, 'd', 10));
  EXPECT_EQ(area + 10, memscan(area, 'z', 10));   // absent: just past the area
  EXPECT_EQ(area, memscan(area, 'z', 0));
}

TEST(Memory, MemchrInvAllAlignmentsAndPositions) {
  alignas(8) unsigned char buf[128];
  memset(buf, 0xff, 100);
  EXPECT_EQ(nullptr, memchr_inv(buf, 0xff, 100));
  buf[69] = 0x7f;
  EXPECT_EQ(buf + 69, memchr_inv(buf, 0xff, 100));
  EXPECT_EQ(nullptr, memchr_inv(buf, 0x1ff, 69));   // the byte value is taken modulo 256

  for (size_t off = 0; off < 8; off++)
    for (size_t len = 0; len <= 40; len++) {
      memset(buf, 0x3c, sizeof(buf));
      ASSERT_EQ(nullptr, memchr_inv(buf + off, 0x3c, len)) << off << "/" << len;
      for (size_t pos = 0; pos < len; pos++) {
        buf[off + pos] = 0x3d;
        ASSERT_EQ(buf + off + pos, memchr_inv(buf + off, 0x3c, len)) << off << "/" << len << "/" << pos;
        buf[off + pos] = 0x3c;
      }
      buf[off + len] = 0;   // a difference just past the area is not seen
      ASSERT_EQ(nullptr, memchr_inv(buf + off, 0x3c, len));
    }
}

// The block copy, move and fill against the host's, over alignments and lengths, with guard bytes
// that must stay untouched.
TEST(Memory, CopyMoveFillMatchHost) {
  alignas(8) unsigned char src[128], mine[128], ref[128];
  for (size_t i = 0; i < sizeof(src); i++)
    src[i] = (unsigned char)(i * 7 + 3);
  for (size_t so = 0; so < 4; so++)
    for (size_t dof = 0; dof < 4; dof++)
      for (size_t n = 0; n <= 70; n++) {
        memset(mine, 0xee, sizeof(mine));
        memset(ref, 0xee, sizeof(ref));
        EXPECT_EQ(mine + dof, vx_memcpy(mine + dof, src + so, n));
        memcpy(ref + dof, src + so, n);
        ASSERT_EQ(0, memcmp(mine, ref, sizeof(ref))) << "memcpy " << so << " " << dof << " " << n;

        EXPECT_EQ(mine + dof, vx_memset(mine + dof, 0x1c5, n));
        memset(ref + dof, 0x1c5, n);
        ASSERT_EQ(0, memcmp(mine, ref, sizeof(ref))) << "memset " << dof << " " << n;

        // Overlapping moves in both directions inside one buffer.
        for (int shift : {-5, -1, 1, 3, 8}) {
          size_t from = 16 + so, to = 16 + so + shift;
          memcpy(mine, src, sizeof(src));
          memcpy(ref, src, sizeof(src));
          EXPECT_EQ(mine + to, vx_memmove(mine + to, mine + from, n));
          memmove(ref + to, ref + from, n);
          ASSERT_EQ(0, memcmp(mine, ref, sizeof(ref))) << "memmove " << shift << " " << n;
        }
      }

  unsigned char secret[32];
  memset(secret, 0x55, sizeof(secret));
  memzero_explicit(secret + 1, 30);
  EXPECT_EQ(0x55, secret[0]);
  EXPECT_EQ(0x55, secret[31]);
  for (int i = 1; i < 31; i++)
    EXPECT_EQ(0, secret[i]);
}

// ASCII classes agree with the host's C locale; the Latin-1 half follows the table's definition.
TEST(Ctype, ClassesAsciiAgainstHostAndLatin1) {
  for (int c = 0; c < 128; c++) {
    SCOPED_TRACE(c);
    EXPECT_EQ(!!(isalnum)(c), isalnum(c));
    EXPECT_EQ(!!(isalpha)(c), isalpha(c));
    EXPECT_EQ(!!(iscntrl)(c), iscntrl(c));
    EXPECT_EQ(!!(isdigit)(c), isdigit(c));
    EXPECT_EQ(!!(isgraph)(c), isgraph(c));
    EXPECT_EQ(!!(islower)(c), islower(c));
    EXPECT_EQ(!!(isprint)(c), isprint(c));
    EXPECT_EQ(!!(ispunct)(c), ispunct(c));
    EXPECT_EQ(!!(isspace)(c), isspace(c));
    EXPECT_EQ(!!(isupper)(c), isupper(c));
    EXPECT_EQ(!!(isxdigit)(c), isxdigit(c));
    EXPECT_EQ((tolower)(c), tolower(c));
    EXPECT_EQ((toupper)(c), toupper(c));
  }
  EXPECT_EQ(0x80, _ctype[' '] & 0x80);   // hard space
  EXPECT_EQ(0, _ctype['\t'] & 0x80);
  for (int c = 0x80; c < 0xa0; c++)
    EXPECT_EQ(0, _ctype[c]) << c;
  EXPECT_TRUE(isspace(0xa0) && isprint(0xa0) && !isgraph(0xa0));
  for (int c = 0xa1; c <= 0xbf; c++)
    EXPECT_TRUE(ispunct(c)) << c;
  for (int c = 0xc0; c <= 0xff; c++) {
    SCOPED_TRACE(c);
    bool times_or_divide = c == 0xd7 || c == 0xf7;
    EXPECT_EQ(times_or_divide, ispunct(c));
    EXPECT_EQ(!times_or_divide && c <= 0xde, isupper(c));
    EXPECT_EQ(!times_or_divide && c >= 0xdf, islower(c));
    if (c <= 0xde && !times_or_divide) {
      EXPECT_EQ(c + 32, tolower(c));
    }
  }
  EXPECT_EQ(0xd7, tolower(0xd7));
  // A plain (signed) char holding a Latin-1 byte classifies like the byte.
  char e_acute = (char)0xe9;
  EXPECT_TRUE(isalpha(e_acute));
  EXPECT_TRUE(isxdigit('F') && isxdigit('a') && !isxdigit('g'));
}

}  // namespace
