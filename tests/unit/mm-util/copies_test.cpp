// Copies of strings and buffers into allocated memory, from kernel memory and from user memory
// (the host fixture's: one range of it faults).
#include <cstring>
#include <gtest/gtest.h>

#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/slab.h>
#include <vorex/string.h>
#include "kernel_fixture.h"

namespace {

class Copies : public ::testing::Test {
 protected:
  void SetUp() override { fixture::reset(); }
  void TearDown() override {
    EXPECT_EQ(0, fixture::live_allocations());
    fixture::reset();
  }
};

TEST_F(Copies, KernelStringsAndBuffers) {
  char *s = kstrndup("abcdef", 3, GFP_KERNEL);
  ASSERT_NE(nullptr, s);
  EXPECT_STREQ("abc", s);
  kfree(s);
  s = kstrndup("ab", 10, GFP_KERNEL);
  EXPECT_STREQ("ab", s);
  kfree(s);
  EXPECT_EQ(nullptr, kstrndup(nullptr, 4, GFP_KERNEL));
  const unsigned char bytes[] = {0, 1, 0xff, 0};
  void *b = kmemdup(bytes, sizeof bytes, GFP_KERNEL);
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(0, memcmp(bytes, b, sizeof bytes));
  kfree(b);
  fixture::fail_allocs_after(0);
  EXPECT_EQ(nullptr, kstrndup("abc", 3, GFP_KERNEL));
  EXPECT_EQ(nullptr, kmemdup(bytes, sizeof bytes, GFP_KERNEL));
  EXPECT_EQ(nullptr, kstrdup("abc", GFP_KERNEL));
}

// strndup_user with a limit of 8: what comes back for each user string.
TEST_F(Copies, UserStringWithinLimit) {
  static char user[32];
  struct Case {
    const char *text;     // copied to the user buffer (without its 0 when `unterminated`)
    bool unterminated;
    size_t bad_at;        // first faulting byte (0: none)
    long result;          // 0: a copy equal to text
  } const cases[] = {
      {"1234567", false, 0, 0},           // limit - 1 characters and the 0: fits exactly
      {"", false, 0, 0},
      {"12345678", true, 0, -EINVAL},     // limit characters, no 0 within them
      {"123456789abc", false, 0, -EINVAL},
      {"123", false, 1, -EFAULT},         // unreadable after the first byte
      {"123", false, 32, 0},              // the fault lies beyond the string
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    fixture::reset();
    memset(user, 'x', sizeof user);
    memcpy(user, c.text, strlen(c.text) + (c.unterminated ? 0 : 1));
    if (c.bad_at && c.bad_at < sizeof user) {
      fixture::user_bad = user + c.bad_at;
      fixture::user_bad_len = sizeof user - c.bad_at;
    }
    char *p = strndup_user(user, 8);
    if (c.result) {
      ASSERT_TRUE(IS_ERR(p));
      EXPECT_EQ(c.result, PTR_ERR(p));
    } else {
      ASSERT_FALSE(IS_ERR_OR_NULL(p));
      EXPECT_STREQ(c.text, p);
      kfree(p);
    }
    EXPECT_EQ(0, fixture::live_allocations());
  }
  fixture::reset();
  strcpy(user, "ok");
  fixture::fail_allocs_after(0);
  EXPECT_EQ(-ENOMEM, PTR_ERR(strndup_user(user, 8)));
}

TEST_F(Copies, UserBuffers) {
  static char user[16] = "0123456789";
  char *p = static_cast<char *>(memdup_user_nul(user, 0));  // one byte: the 0
  ASSERT_FALSE(IS_ERR_OR_NULL(p));
  EXPECT_EQ('\0', p[0]);
  kfree(p);
  p = static_cast<char *>(memdup_user_nul(user, 4));
  ASSERT_FALSE(IS_ERR_OR_NULL(p));
  EXPECT_STREQ("0123", p);
  kfree(p);
  p = static_cast<char *>(memdup_user(user, 10));
  ASSERT_FALSE(IS_ERR_OR_NULL(p));
  EXPECT_EQ(0, memcmp(user, p, 10));
  kfree(p);

  // A fault frees the buffer: nothing stays allocated.
  fixture::user_bad = user + 6;
  fixture::user_bad_len = 1;
  EXPECT_EQ(-EFAULT, PTR_ERR(memdup_user(user, 10)));
  EXPECT_EQ(-EFAULT, PTR_ERR(memdup_user_nul(user, 10)));
  EXPECT_EQ(0, fixture::live_allocations());
  fixture::fail_allocs_after(0);
  EXPECT_EQ(-ENOMEM, PTR_ERR(memdup_user(user, 4)));
  EXPECT_EQ(-ENOMEM, PTR_ERR(memdup_user_nul(user, 4)));
}

}  // namespace
