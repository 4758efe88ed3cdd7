// Internet checksums: partial sums against a plain RFC 1071 sum at every alignment and length,
// the fused copies, faults in user copies, and IPv4/UDP/TCP packets checked by tshark.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kernel_fixture.h"

#include <vorex/checksum.h>
#include <vorex/uaccess.h>

// User memory natively comes from the fixture; g_bad/g_bad_len name its faulting range.
static const void *&g_bad = fixture::user_bad;
static size_t &g_bad_len = fixture::user_bad_len;

namespace {

// RFC 1071, section 4.1, on little-endian 16-bit words, folded and not complemented.
u16 rfc1071_sum(const u8 *p, size_t len, u32 start = 0) {
  u64 sum = start;
  for (size_t i = 0; i + 1 < len; i += 2) sum += (u32)p[i] | (u32)p[i + 1] << 8;
  if (len & 1) sum += p[len - 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return (u16)sum;
}
u16 folded(u32 sum) { return (u16)~csum_fold(sum); }

std::vector<u8> random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<u8> v(n);
  for (u8 &b : v) b = (u8)rng();
  return v;
}

struct CsumTest : testing::Test {
  void SetUp() override {
    fixture::reset();
    g_bad = nullptr;
    g_bad_len = 0;
  }
};

TEST_F(CsumTest, EdgeValues) {
  const u8 two[] = {0x01, 0x02};
  EXPECT_EQ(0x02010000u, csum_partial(two, 2, 0));
  EXPECT_EQ(0x0201, folded(csum_partial(two, 2, 0)));
  EXPECT_EQ(0x12345678u, csum_partial(two, 0, 0x12345678));
  EXPECT_EQ(1u, csum_add(0xffffffffu, 1));
  // The same bytes at an even and at an odd address fold alike, short or long.
  alignas(8) u8 buf[64];
  for (size_t len : {3u, 7u, 8u, 9u, 40u}) {
    auto data = random_bytes(len, (unsigned)len);
    memcpy(buf, data.data(), len);
    u16 even = folded(csum_partial(buf, (int)len, 0));
    memcpy(buf + 1, data.data(), len);
    EXPECT_EQ(even, folded(csum_partial(buf + 1, (int)len, 0))) << len;
  }
}

// A negative length sums nothing and copies nothing: the caller's sum comes back as it was.
TEST_F(CsumTest, NegativeLengthsReturnTheSumUnchanged) {
  u8 src[16], dst[16];
  memset(src, 0x5a, sizeof(src));
  for (int len : {-1, -2, -4096, INT32_MIN}) {
    memset(dst, 0xee, sizeof(dst));
    int err = 7;
    EXPECT_EQ(0x12345678u, csum_partial(src, len, 0x12345678)) << len;
    EXPECT_EQ(0x12345678u, csum_partial_copy_nocheck(src, dst, len, 0x12345678)) << len;
    EXPECT_EQ(0x12345678u, __csum_partial_copy_kernel(src, dst, len, 0x12345678, &err)) << len;
    EXPECT_EQ(0x12345678u, __csum_partial_copy_from_user(src, dst, len, 0x12345678, &err)) << len;
    EXPECT_EQ(0x12345678u, __csum_partial_copy_to_user(src, dst, len, 0x12345678, &err)) << len;
    EXPECT_EQ(7, err) << len;
    for (u8 b : dst) EXPECT_EQ(0xee, b) << len;
  }
}

TEST_F(CsumTest, PartialSumMatchesRfc1071AtEveryAlignmentAndLength) {
  auto data = random_bytes(2048 + 8, 1);
  std::vector<u8> ones(2048 + 8, 0xff);  // all-ones data exercises the carries hardest
  for (const auto *src : {&data, &ones}) {
    for (size_t align = 0; align < 8; align++) {
      alignas(8) static u8 buf[2048 + 16];
      memcpy(buf + align, src->data(), 2048);
      for (size_t len = 0; len <= 2048; len++) {
        u32 s = csum_partial(buf + align, (int)len, 0x1234abcd);
        ASSERT_EQ(rfc1071_sum(buf + align, len, 0xabcd + 0x1234), folded(s)) << "align " << align << " len " << len;
      }
    }
  }
}

TEST_F(CsumTest, CopyProducesTheCopyAndItsSum) {
  auto data = random_bytes(600, 2);
  alignas(8) static u8 src[640], dst[640];
  for (size_t sa = 0; sa < 4; sa++)
    for (size_t da = 0; da < 8; da++)
      for (size_t len : {0u, 1u, 2u, 3u, 5u, 8u, 31u, 32u, 33u, 127u, 128u, 129u, 511u, 600u}) {
        memcpy(src + sa, data.data(), len);
        memset(dst, 0xee, sizeof(dst));
        SCOPED_TRACE(testing::Message() << sa << "/" << da << " len " << len);
        int err = 0;
        u32 sums[3] = {csum_partial_copy_nocheck(src + sa, dst + da, (int)len, 7),
                       __csum_partial_copy_from_user(src + sa, dst + da, (int)len, 7, &err),
                       __csum_partial_copy_to_user(src + sa, dst + da, (int)len, 7, &err)};
        for (u32 s : sums) EXPECT_EQ(rfc1071_sum(data.data(), len, 7), folded(s));
        EXPECT_EQ(0, memcmp(dst + da, data.data(), len));
        EXPECT_EQ(0xee, dst[da + len]);
        EXPECT_EQ(0, err);
      }
}

TEST_F(CsumTest, FaultsInUserCopies) {
  auto data = random_bytes(200, 3);
  std::vector<u8> dst(200, 0xee);
  // The second half of the user source is unmapped: the first half is copied and summed, the
  // rest of the destination zeroed, and the error word set.
  g_bad = data.data() + 100;
  g_bad_len = 100;
  int err = 0;
  u32 s = __csum_partial_copy_from_user(data.data(), dst.data(), 200, 0, &err);
  EXPECT_EQ(-14, err);
  EXPECT_EQ(0, memcmp(dst.data(), data.data(), 100));
  EXPECT_EQ(std::vector<u8>(100, 0), std::vector<u8>(dst.begin() + 100, dst.end()));
  EXPECT_EQ(rfc1071_sum(data.data(), 100), folded(s));
  // A faulting store gives an invalid sum.
  g_bad = dst.data() + 150;
  g_bad_len = 1;
  err = 0;
  EXPECT_EQ(0xffffffffu, __csum_partial_copy_to_user(data.data(), dst.data(), 200, 0, &err));
  EXPECT_EQ(-14, err);
}

// ---- Packets checked by tshark ----

void put16(std::vector<u8> &p, size_t off, u16 v) {
  p[off] = (u8)(v >> 8);
  p[off + 1] = (u8)v;
}
u16 stored(__sum16 s) { return __builtin_bswap16(s); }  // the field is stored as the sum's bytes

// An IPv4 packet (with `opt_words` words of options) carrying UDP or TCP with `payload` bytes,
// every checksum filled in by the kernel's routines.
std::vector<u8> make_packet(u8 proto, size_t opt_words, size_t payload, unsigned seed, bool corrupt) {
  size_t ihl = 5 + opt_words, l4hdr = proto == 17 ? 8 : 20;
  std::vector<u8> p(ihl * 4 + l4hdr + payload, 0);
  auto body = random_bytes(payload, seed);
  if (payload) memcpy(p.data() + ihl * 4 + l4hdr, body.data(), payload);
  p[0] = (u8)(0x40 | ihl);
  put16(p, 2, (u16)p.size());
  put16(p, 4, (u16)seed);
  p[8] = 64;
  p[9] = proto;
  const u8 saddr[4] = {192, 0, 2, (u8)(seed + 1)}, daddr[4] = {198, 51, 100, 7};
  memcpy(&p[12], saddr, 4);
  memcpy(&p[16], daddr, 4);
  for (size_t i = 20; i < ihl * 4; i++) p[i] = i == 20 ? 1 : 0;  // NOP options
  u8 *l4 = p.data() + ihl * 4;
  size_t l4len = l4hdr + payload;
  put16(p, ihl * 4, (u16)(1000 + seed));
  put16(p, ihl * 4 + 2, 53);
  if (proto == 17) {
    put16(p, ihl * 4 + 4, (u16)l4len);
  } else {
    l4[12] = 5 << 4;
    l4[13] = 0x18;
    put16(p, ihl * 4 + 14, 8192);
  }
  u32 src, dst;
  memcpy(&src, saddr, 4);
  memcpy(&dst, daddr, 4);
  __sum16 c = csum_tcpudp_magic(src, dst, (u32)l4len, proto, csum_partial(l4, (int)l4len, 0));
  if (proto == 17 && c == 0) c = 0xffff;
  size_t coff = proto == 17 ? 6 : 16;
  put16(p, ihl * 4 + coff, (u16)(stored(c) ^ (corrupt ? 1 : 0)));
  // The header checksum goes in last, over the zeroed field.
  alignas(4) u8 hdr[60];
  memcpy(hdr, p.data(), ihl * 4);
  put16(p, 10, stored(ip_fast_csum(hdr, (unsigned)ihl)));
  return p;
}

TEST_F(CsumTest, PacketsVerifiedByTshark) {
  if (system("command -v tshark > /dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  struct pkt_case {
    u8 proto;
    size_t opts, payload;
    bool corrupt;
  };
  std::vector<pkt_case> cases;
  unsigned seed = 0;
  for (u8 proto : {(u8)17, (u8)6})
    for (size_t payload : {0u, 1u, 2u, 7u, 8u, 99u, 512u, 1401u}) cases.push_back({proto, seed++ % 3, payload, false});
  cases.push_back({17, 0, 33, true});  // the oracle must notice a wrong sum
  cases.push_back({6, 1, 34, true});

  char path[] = "/tmp/vorex-csum-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE *f = fdopen(fd, "wb");
  const u32 ghdr[6] = {0xa1b2c3d4, 2 | 4u << 16, 0, 0, 65535, 101};  // LINKTYPE_RAW
  fwrite(ghdr, sizeof(ghdr), 1, f);
  seed = 0;
  for (const auto &c : cases) {
    auto p = make_packet(c.proto, c.opts, c.payload, seed++, c.corrupt);
    const u32 rec[4] = {seed, 0, (u32)p.size(), (u32)p.size()};
    fwrite(rec, sizeof(rec), 1, f);
    fwrite(p.data(), p.size(), 1, f);
  }
  fclose(f);

  std::string cmd = std::string("tshark -r ") + path +
                    " -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -o tcp.check_checksum:TRUE"
                    " -T fields -e ip.checksum.status -e udp.checksum.status -e tcp.checksum.status 2>/dev/null";
  FILE *out = popen(cmd.c_str(), "r");
  ASSERT_NE(nullptr, out);
  std::vector<std::string> lines;
  char line[256];
  while (fgets(line, sizeof(line), out)) lines.push_back(line);
  pclose(out);
  unlink(path);

  ASSERT_EQ(cases.size(), lines.size());
  for (size_t i = 0; i < cases.size(); i++) {
    // One of the UDP and TCP fields is empty; scanf's whitespace skips it.
    int ip = -1, l4 = -1;
    sscanf(lines[i].c_str(), "%d %d", &ip, &l4);
    EXPECT_EQ(1, ip) << "packet " << i << ": " << lines[i];
    EXPECT_EQ(cases[i].corrupt ? 0 : 1, l4) << "packet " << i << ": " << lines[i];
  }
}

}  // namespace
