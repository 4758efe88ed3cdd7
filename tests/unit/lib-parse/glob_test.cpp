// Shell-style glob matching.
#include <gtest/gtest.h>

#include <vorex/glob.h>

namespace {

// Each row pairs a pattern and a subject with the expected result. The rows cover "*" spanning
// "/", a "[" with no closing "]" taken literally, "]" as a class's first member, "-" literal at
// either end of a class, and a trailing backslash matching itself. Class bounds compare as
// unsigned bytes, so 0xe9 falls inside 0x80-0xff and outside 0x01-0x7f.
TEST(Glob, Table) {
  const struct {
    const char *pat, *s;
    bool match;
  } cases[] = {
      {"*.txt", "notes.txt", true},
      {"*.txt", "notes.txt.bak", false},
      {"*", "", true},
      {"*", "a/b", true},
      {"?*", "", false},
      {"?", "", false},
      {"a?c", "abc", true},
      {"a*b*c", "a-b-b-c", true},
      {"*ab", "aab", true},
      {"*a*b", "xaxxbxb", true},
      {"", "", true},
      {"", "x", false},
      {"abc", "ab", false},
      // Classes.
      {"[!a-c]x", "dx", true},
      {"[!a-c]x", "bx", false},
      {"[a-c]x", "bx", true},
      {"[]]x", "]x", true},
      {"[!]]x", "]x", false},
      {"[!]]x", "ax", true},
      {"[c-a]", "b", false},
      {"[-a]", "-", true},
      {"[a-]", "-", true},
      {"[a-]", "b", false},
      {"[a", "[a", true},
      {"[a-", "[a-", true},
      {"x[", "x[", true},
      {"[ab]", "", false},
      {"[!a]", "", false},
      {"*[!a]", "b", true},
      {"[\x80-\xff]", "\xe9", true},
      {"[\x01-\x7f]", "\xe9", false},
      // Escapes.
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"\\[a]", "[a]", true},
      {"a\\", "a\\", true},
      {"a\\", "a", false},
      // No case folding.
      {"A*", "abc", false},
  };
  // The streamed pattern and subject identify the failing row, since a bare bool mismatch would
  // not.
  for (const auto &c : cases) EXPECT_EQ(c.match, glob_match(c.pat, c.s)) << c.pat << " / " << c.s;
}

}  // namespace
