// Netlink attributes: framing against libmnl, the stream walk, policy validation, parsing, the
// writers' room checks and padding, and the typed copies.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kernel_fixture.h"
#include "mnl_oracle.h"
#include <vorex/errno.h>
#include <vorex/nlattr.h>

// The tick count the rate limiter reads; this program owns it.
volatile unsigned long jiffies = 1;

namespace {

using bytes = std::vector<uint8_t>;

// A linear buffer whose data start at `start` bytes into 8-aligned memory with `room` bytes of
// tail room. Unwritten memory holds 0xAA so that missing padding shows.
struct test_skb {
  alignas(8) unsigned char mem[8192];
  struct sk_buff skb;
  explicit test_skb(size_t start = 16, size_t room = 4096) {
    memset(mem, 0xAA, sizeof mem);
    skb.head = mem;
    skb.data = skb.tail = mem + start;
    skb.end = skb.tail + room;
    skb.len = skb.data_len = 0;
  }
  bytes data() const { return bytes(skb.data, skb.tail); }
};

// Appends one raw attribute (length field given separately, so it may lie) to a stream.
void raw_attr(bytes *s, uint16_t len_field, uint16_t type, const bytes &payload, bool pad = true) {
  s->push_back(len_field & 0xff);
  s->push_back(len_field >> 8);
  s->push_back(type & 0xff);
  s->push_back(type >> 8);
  s->insert(s->end(), payload.begin(), payload.end());
  if (pad)
    while (s->size() % 4) s->push_back(0);
}
void attr(bytes *s, uint16_t type, const bytes &payload, bool pad = true) {
  raw_attr(s, (uint16_t)(4 + payload.size()), type, payload, pad);
}
const struct nlattr *A(const bytes &s) { return reinterpret_cast<const struct nlattr *>(s.data()); }
bytes str(const char *s, bool nul) { return bytes(s, s + strlen(s) + (nul ? 1 : 0)); }

TEST(NlattrFraming, SameBytesAsLibmnl) {
  std::vector<mnl_op> ops;
  test_skb t;
  for (uint16_t n = 0; n < 10; n++) {  // every padding residue
    bytes payload(n);
    for (uint16_t i = 0; i < n; i++) payload[i] = (uint8_t)(0x30 + i);
    ops.push_back({mnl_op::put, (uint16_t)(n + 1), payload});
    ASSERT_EQ(nla_put(&t.skb, n + 1, n, payload.data()), 0);
  }
  ops.push_back({mnl_op::put, 20, {0x7f}});
  ASSERT_EQ(nla_put_u8(&t.skb, 20, 0x7f), 0);
  ops.push_back({mnl_op::put, 21, {0x34, 0x12}});
  ASSERT_EQ(nla_put_u16(&t.skb, 21, 0x1234), 0);
  ops.push_back({mnl_op::put, 22, str("eth0", true)});
  ASSERT_EQ(nla_put_string(&t.skb, 22, "eth0"), 0);
  ops.push_back({mnl_op::put, 23, {}});
  ASSERT_EQ(nla_put_flag(&t.skb, 23), 0);

  // Two levels of nesting; libmnl marks containers with the nested bit.
  ops.push_back({mnl_op::nest_start, 30, {}});
  struct nlattr *outer = nla_nest_start(&t.skb, 30 | NLA_NESTED_BIT);
  ops.push_back({mnl_op::put, 1, {0x78, 0x56, 0x34, 0x12}});
  nla_put_u32(&t.skb, 1, 0x12345678);
  ops.push_back({mnl_op::nest_start, 2, {}});
  struct nlattr *inner = nla_nest_start(&t.skb, 2 | NLA_NESTED_BIT);
  ops.push_back({mnl_op::put, 3, str("abc", false)});
  nla_put(&t.skb, 3, 3, "abc");
  ops.push_back({mnl_op::nest_end, 0, {}});
  nla_nest_end(&t.skb, inner);
  ops.push_back({mnl_op::nest_end, 0, {}});
  nla_nest_end(&t.skb, outer);

  EXPECT_EQ(t.data(), mnl_build_attrs(ops));
}

// The walk stops where libmnl's does, on well-formed and broken streams alike.
TEST(NlattrWalk, SameAttributesAsLibmnl) {
  std::mt19937 rng(4242);
  for (int round = 0; round < 2000; round++) {
    bytes s;
    int count = (int)(rng() % 6);
    for (int i = 0; i < count; i++) {
      bytes payload(rng() % 12, 0x11);
      uint16_t len_field = (uint16_t)(4 + payload.size());
      if (rng() % 8 == 0) len_field = (uint16_t)(rng() % 6);    // below a header
      if (rng() % 10 == 0) len_field = (uint16_t)(rng() % 80);  // past the end, maybe
      raw_attr(&s, len_field, (uint16_t)(rng() % 4 | (rng() % 2 ? NLA_NESTED_BIT : 0)), payload, rng() % 4 != 0);
    }
    for (int i = (int)(rng() % 4); i > 0; i--) s.push_back(0x22);  // a short tail
    s.resize(s.size() + 8, 0x33);  // readable slack beyond the stream's stated length
    int len = (int)s.size() - 8;

    std::vector<int> ours;
    const struct nlattr *nla;
    int rem;
    nla_for_each_attr(nla, A(s), len, rem) ours.push_back((int)((const uint8_t *)nla - s.data()));
    ASSERT_EQ(ours, mnl_walk_offsets(s.data(), len)) << "round " << round;

    // nla_find gives the first of the walk's attributes with that masked type.
    for (int type = 0; type < 4; type++) {
      const struct nlattr *want = nullptr;
      for (int off : ours)
        if (nla_type((const struct nlattr *)(s.data() + off)) == type) {
          want = (const struct nlattr *)(s.data() + off);
          break;
        }
      ASSERT_EQ(nla_find(A(s), len, type), want);
    }
  }
}

struct policy_case {
  const char *what;
  u16 type, limit;
  bytes payload;
  int expect;
};

TEST(NlattrPolicy, ValidateOneAttribute) {
  const bytes abcd = str("abcd", false), abcd0 = str("abcd", true);
  const policy_case cases[] = {
      {"u32 short", NLAT_U32, 0, bytes(3), -ERANGE},
      {"u32 exact", NLAT_U32, 0, bytes(4), 0},
      {"u32 longer (minimum only)", NLAT_U32, 0, bytes(8), 0},
      {"u8 empty", NLAT_U8, 0, {}, -ERANGE},
      {"u16 one byte", NLAT_U16, 0, bytes(1), -ERANGE},
      {"u64 seven", NLAT_U64, 0, bytes(7), -ERANGE},
      {"msecs seven", NLAT_MSECS, 0, bytes(7), -ERANGE},
      {"s8 empty", NLAT_S8, 0, {}, -ERANGE},
      {"s16 two", NLAT_S16, 0, bytes(2), 0},
      {"s32 three", NLAT_S32, 0, bytes(3), -ERANGE},
      {"s64 eight", NLAT_S64, 0, bytes(8), 0},
      {"u32 with limit 6 is a minimum", NLAT_U32, 6, bytes(5), -ERANGE},
      {"unspec no limit empty", NLAT_UNSPEC, 0, {}, 0},
      {"unspec limit 3 short", NLAT_UNSPEC, 3, bytes(2), -ERANGE},
      {"string abcd+NUL limit 4", NLAT_STRING, 4, abcd0, 0},
      {"string abcd limit 4", NLAT_STRING, 4, abcd, 0},
      {"string abcde limit 4", NLAT_STRING, 4, str("abcde", false), -ERANGE},
      {"string abcde+NUL limit 4", NLAT_STRING, 4, str("abcde", true), -ERANGE},
      {"string empty", NLAT_STRING, 4, {}, -ERANGE},
      {"string empty no limit", NLAT_STRING, 0, {}, -ERANGE},
      {"string no limit, no NUL", NLAT_STRING, 0, str("anything at all", false), 0},
      {"nul string abcd no NUL limit 4", NLAT_NUL_STRING, 4, abcd, -EINVAL},
      {"nul string ab+NUL limit 4", NLAT_NUL_STRING, 4, str("ab", true), 0},
      {"nul string abcd+NUL limit 4", NLAT_NUL_STRING, 4, abcd0, 0},
      {"nul string NUL past limit+1", NLAT_NUL_STRING, 4, str("abcdef", true), -EINVAL},
      {"nul string empty", NLAT_NUL_STRING, 0, {}, -EINVAL},
      {"nul string NUL anywhere, no limit", NLAT_NUL_STRING, 0, {'a', 0, 'b', 'c'}, 0},
      {"nul string NUL early, then too long", NLAT_NUL_STRING, 2, {'a', 0, 'b', 'c', 'd'}, -ERANGE},
      {"flag empty", NLAT_FLAG, 0, {}, 0},
      {"flag one byte", NLAT_FLAG, 0, bytes(1), -ERANGE},
      {"nested empty", NLAT_NESTED, 0, {}, 0},
      {"nested two bytes", NLAT_NESTED, 0, bytes(2), -ERANGE},
      {"nested header", NLAT_NESTED, 0, bytes(4), 0},
      {"nested limit 8, six bytes", NLAT_NESTED, 8, bytes(6), -ERANGE},
      {"binary at limit", NLAT_BINARY, 4, bytes(4), 0},
      {"binary over limit", NLAT_BINARY, 4, bytes(5), -ERANGE},
      {"binary no limit", NLAT_BINARY, 0, bytes(300), 0},
      {"compat short record", NLAT_NESTED_COMPAT, 6, bytes(5), -ERANGE},
      {"compat record alone", NLAT_NESTED_COMPAT, 6, bytes(6), 0},
      {"compat record, partial header", NLAT_NESTED_COMPAT, 6, bytes(8 + 3), -ERANGE},
      {"compat record, nested fits", NLAT_NESTED_COMPAT, 6, {0, 0, 0, 0, 0, 0, 0, 0, 6, 0, 1, 0, 'x', 'y'}, 0},
      {"compat record, nested overruns", NLAT_NESTED_COMPAT, 6, {0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 1, 0, 'x', 'y'}, -ERANGE},
  };
  for (const auto &c : cases) {
    bytes s;
    attr(&s, 1, c.payload);
    struct nla_policy pol[2] = {{}, {c.type, c.limit}};
    EXPECT_EQ(nla_validate(A(s), (int)s.size(), 1, pol), c.expect) << c.what;
    struct nlattr *tb[2];
    EXPECT_EQ(nla_parse(tb, 1, A(s), (int)s.size(), pol), c.expect) << c.what;
  }
}

TEST(NlattrPolicy, FirstFailureDecidesAndUnknownTypesPass) {
  // Types 0 and above the maximum are never checked; type 2 fails before type 1's later copy.
  const struct nla_policy pol[3] = {{NLAT_U32, 0}, {NLAT_U32, 0}, {NLAT_FLAG, 0}};
  bytes s;
  attr(&s, 0, bytes(1));
  attr(&s, 7, bytes(1));
  attr(&s, 1, bytes(4, 1));
  attr(&s, 2, bytes(1));
  attr(&s, 1, bytes(1));
  EXPECT_EQ(nla_validate(A(s), (int)s.size(), 2, pol), -ERANGE);
  struct nlattr *tb[3];
  EXPECT_EQ(nla_parse(tb, 2, A(s), (int)s.size(), pol), -ERANGE);
  EXPECT_EQ(tb[1], (const struct nlattr *)(s.data() + 16)) << "the table keeps what was stored before";
  EXPECT_EQ(tb[2], nullptr);

  // A policy code the table does not know is the family's bug: refused, never looked up.
  fixture::reset();
  const struct nla_policy bad[2] = {{}, {200, 0}};
  bytes one;
  attr(&one, 1, bytes(4));
  EXPECT_EQ(nla_validate(A(one), (int)one.size(), 1, bad), -EINVAL);
  EXPECT_EQ(fixture::warnings(), 1);
}

TEST(NlattrParse, TableAndLeftovers) {
  fixture::reset();
  // Lengths 5, 8 and 4 take 8 + 8 + 4 bytes and all three are found.
  bytes s;
  attr(&s, 1, bytes(1, 0x55));
  attr(&s, 2 | NLA_NESTED_BIT, bytes(4));
  attr(&s, 3 | NLA_NETORDER_BIT, {});
  ASSERT_EQ(s.size(), 20u);
  struct nlattr *tb[5];
  memset(tb, 0x5a, sizeof tb);
  EXPECT_EQ(nla_parse(tb, 4, A(s), (int)s.size(), nullptr), 0);
  EXPECT_EQ(tb[0], nullptr);
  EXPECT_EQ(tb[1], A(s));
  EXPECT_EQ(tb[2], (const struct nlattr *)(s.data() + 8));
  EXPECT_EQ(tb[3], (const struct nlattr *)(s.data() + 16));
  EXPECT_EQ(tb[4], nullptr);
  EXPECT_EQ(fixture::log(), "");

  // The same type twice: the second wins.
  bytes d;
  attr(&d, 1, {1});
  attr(&d, 1, {2});
  EXPECT_EQ(nla_parse(tb, 1, A(d), (int)d.size(), nullptr), 0);
  EXPECT_EQ(nla_get_u8(tb[1]), 2);

  // An unpadded last attribute leaves nothing over: no warning.
  bytes u;
  attr(&u, 1, bytes(4));
  attr(&u, 2, bytes(1), false);
  EXPECT_EQ(nla_parse(tb, 2, A(u), (int)u.size(), nullptr), 0);
  EXPECT_NE(tb[2], nullptr);
  EXPECT_EQ(fixture::log(), "");

  // A length field of 3 ends the walk: still success, and the bytes left are reported.
  bytes bad;
  attr(&bad, 1, bytes(4));
  raw_attr(&bad, 3, 2, bytes(4));
  attr(&bad, 3, bytes(4));
  EXPECT_EQ(nla_parse(tb, 3, A(bad), (int)bad.size(), nullptr), 0);
  EXPECT_NE(tb[1], nullptr);
  EXPECT_EQ(tb[2], nullptr);
  EXPECT_EQ(tb[3], nullptr);
  EXPECT_EQ(fixture::log().rfind("netlink: 16 bytes leftover after parsing attributes in process `", 0), 0u)
      << fixture::log();
  EXPECT_EQ(fixture::log().substr(fixture::log().size() - 3), "'.\n");

  // A tail shorter than a header.
  fixture::clear_log();
  bytes tail;
  attr(&tail, 1, bytes(4));
  tail.resize(tail.size() + 2);
  EXPECT_EQ(nla_parse(tb, 1, A(tail), (int)tail.size(), nullptr), 0);
  EXPECT_NE(fixture::log().find("netlink: 2 bytes leftover"), std::string::npos) << fixture::log();
}

// Leftover reports come from user input, so they are limited: 10 per 5 seconds, then a count
// of the ones held back when the next window opens.
TEST(NlattrParse, LeftoverReportsAreRateLimited) {
  bytes bad;
  attr(&bad, 1, bytes(4));
  bad.resize(bad.size() + 2);
  struct nlattr *tb[2];
  jiffies = jiffies + 100000;  // a fresh window, whatever earlier tests printed
  nla_parse(tb, 1, A(bad), (int)bad.size(), nullptr);
  fixture::reset();
  for (int i = 0; i < 12; i++) EXPECT_EQ(nla_parse(tb, 1, A(bad), (int)bad.size(), nullptr), 0);
  auto count = [](const std::string &hay, const std::string &needle) {
    int n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
    return n;
  };
  EXPECT_EQ(count(fixture::log(), "bytes leftover"), 9) << "one of the ten went before the reset";
  jiffies = jiffies + 5001;
  nla_parse(tb, 1, A(bad), (int)bad.size(), nullptr);
  EXPECT_NE(fixture::log().find("nla_parse: 3 callbacks suppressed\n"), std::string::npos) << fixture::log();
  EXPECT_EQ(count(fixture::log(), "bytes leftover"), 10);
}

TEST(NlattrWrite, PutPaddingAndRoom) {
  // 5 payload bytes take 12: length field 9 and three zero bytes of padding.
  test_skb t;
  ASSERT_EQ(nla_put(&t.skb, 7, 5, "hello"), 0);
  EXPECT_EQ(t.data(), (bytes{9, 0, 7, 0, 'h', 'e', 'l', 'l', 'o', 0, 0, 0}));
  EXPECT_EQ(t.skb.len, 12u);

  // Exactly enough room succeeds; one byte short changes nothing.
  test_skb exact(16, 12), shortt(16, 11);
  EXPECT_EQ(nla_put(&exact.skb, 1, 5, "hello"), 0);
  EXPECT_EQ(nla_put(&shortt.skb, 1, 5, "hello"), -EMSGSIZE);
  EXPECT_EQ(nla_reserve(&shortt.skb, 1, 5), nullptr);
  EXPECT_EQ(shortt.skb.tail, shortt.skb.data);
  EXPECT_EQ(shortt.skb.len, 0u);
  EXPECT_EQ(shortt.skb.data[0], 0xAA) << "nothing written on failure";

  // A buffer with paged data has no tail room at all.
  test_skb paged;
  paged.skb.data_len = paged.skb.len = 100;
  EXPECT_EQ(nla_put_u32(&paged.skb, 1, 5), -EMSGSIZE);
  EXPECT_EQ(nla_append(&paged.skb, 1, "x"), -EMSGSIZE);

  // Reserving zeroes the padding but leaves the payload to the caller.
  test_skb r;
  struct nlattr *nla = nla_reserve(&r.skb, 4, 2);
  ASSERT_NE(nla, nullptr);
  EXPECT_EQ(r.data(), (bytes{6, 0, 4, 0, 0xAA, 0xAA, 0, 0}));

  // Without a header: the length rounded up, all zeroed; nla_append adds exactly its bytes but
  // checks for the rounded length.
  test_skb nh(16, 8);
  void *p = nla_reserve_nohdr(&nh.skb, 3);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(nh.data(), bytes(4, 0));
  EXPECT_EQ(nla_put_nohdr(&nh.skb, 5, "abcde"), -EMSGSIZE);
  EXPECT_EQ(nla_put_nohdr(&nh.skb, 2, "ab"), 0);
  EXPECT_EQ(nh.data(), (bytes{0, 0, 0, 0, 'a', 'b', 0, 0}));
  test_skb ap(16, 4);
  EXPECT_EQ(nla_append(&ap.skb, 3, "xyz"), 0);
  EXPECT_EQ(ap.data(), (bytes{'x', 'y', 'z'}));
  EXPECT_EQ(nla_append(&ap.skb, 1, "w"), -EMSGSIZE) << "1 rounds to 4, only 1 byte left";
}

TEST(NlattrWrite, SixtyFourBitAlignment) {
  const u64 v = 0x1122334455667788ull;
  // Tail 8-aligned: a 4-byte padding attribute first, so the payload lands 8-aligned.
  test_skb t(16);
  ASSERT_EQ(nla_put_64bit(&t.skb, 5, 8, &v, 9), 0);
  ASSERT_EQ(t.skb.len, 16u);
  EXPECT_EQ(bytes(t.skb.data, t.skb.data + 4), (bytes{4, 0, 9, 0}));
  struct nlattr *nla = (struct nlattr *)(t.skb.data + 4);
  EXPECT_EQ(nla_type(nla), 5);
  EXPECT_EQ((uintptr_t)nla_data(nla) % 8, 0u);
  EXPECT_EQ(nla_get_u64(nla), v);

  // Tail at 4 mod 8: no padding.
  test_skb u(20);
  ASSERT_EQ(nla_put_u64_64bit(&u.skb, 5, v, 9), 0);
  EXPECT_EQ(u.skb.len, 12u);
  EXPECT_EQ((uintptr_t)nla_data((struct nlattr *)u.skb.data) % 8, 0u);

  // The room check counts the padding only when it is needed.
  test_skb tight_pad(16, 12), fits_pad(16, 16), tight_nopad(20, 12);
  EXPECT_EQ(nla_put_64bit(&tight_pad.skb, 5, 8, &v, 9), -EMSGSIZE);
  EXPECT_EQ(tight_pad.skb.len, 0u);
  EXPECT_EQ(nla_reserve_64bit(&tight_pad.skb, 5, 8, 9), nullptr);
  EXPECT_EQ(nla_put_64bit(&fits_pad.skb, 5, 8, &v, 9), 0);
  EXPECT_EQ(nla_put_64bit(&tight_nopad.skb, 5, 8, &v, 9), 0);
}

TEST(NlattrRead, CopiesAndComparisons) {
  struct strl_case {
    bytes payload;
    size_t size;
    const char *stored;
    size_t ret;
  };
  const strl_case cases[] = {
      {str("0123456789", false), 4, "012", 10},
      {str("012345678", true), 4, "012", 9},
      {str("ab", true), 8, "ab", 2},
      {{}, 4, "", 0},
      {str("abc", false), 0, nullptr, 3},
  };
  for (const auto &c : cases) {
    bytes s;
    attr(&s, 1, c.payload);
    char dst[16];
    memset(dst, 'Z', sizeof dst);
    EXPECT_EQ(nla_strlcpy(dst, A(s), c.size), c.ret);
    if (c.stored) {
      EXPECT_STREQ(dst, c.stored);
      for (size_t i = strlen(c.stored); i < c.size; i++) EXPECT_EQ(dst[i], 0) << "destination not zero-filled";
    }
    EXPECT_EQ(dst[c.size], 'Z') << "wrote past the destination";
  }

  bytes s;
  attr(&s, 1, str("abc", true));
  char buf[8];
  memset(buf, 'Z', sizeof buf);
  EXPECT_EQ(nla_memcpy(buf, A(s), 6), 4);
  EXPECT_EQ(0, memcmp(buf, "abc\0\0\0ZZ", 8));
  EXPECT_EQ(nla_memcpy(buf, A(s), 2), 2);

  EXPECT_EQ(nla_memcmp(A(s), "abc", 4), 0);
  EXPECT_EQ(nla_memcmp(A(s), "abc", 3), 1);
  EXPECT_LT(nla_memcmp(A(s), "abd", 4), 0);
  EXPECT_EQ(nla_strcmp(A(s), "abc"), 0);
  EXPECT_EQ(nla_strcmp(A(s), "ab"), 1);
  EXPECT_EQ(nla_strcmp(A(s), "abcde"), -2);
  EXPECT_GT(nla_strcmp(A(s), "abb"), 0);
  bytes nonul;
  attr(&nonul, 1, str("abc", false));
  EXPECT_EQ(nla_strcmp(A(nonul), "abc"), 0);
}

TEST(NlattrPolicy, WorstCaseLength) {
  const struct nla_policy p[] = {{NLAT_U32, 0}, {NLAT_STRING, 16}};
  EXPECT_EQ(nla_policy_len(p, 2), 28);
  const struct nla_policy q[] = {{NLAT_FLAG, 0}, {NLAT_UNSPEC, 0}, {NLAT_NESTED, 0}, {NLAT_U8, 0}, {NLAT_BINARY, 3}};
  EXPECT_EQ(nla_policy_len(q, 5), 0 + 0 + 8 + 8 + 8);
}

}  // namespace
