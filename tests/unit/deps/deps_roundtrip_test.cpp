// The dependency libraries, built from the same sources as the kernel's, decode streams made by the
// standard command-line tools (and by the libraries' own encoders where the kernel uses a bare
// format), and refuse truncated streams. A broken fetch or build of any of them fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

extern "C" {
#include "bzlib.h"
#include "jitterentropy.h"
#include "lz4.h"
#include "lzma.h"
#include "minilzo.h"
#include "xz.h"
#include "zlib.h"
}

using Bytes = std::vector<uint8_t>;

// bzip2 reports a broken internal invariant here; the kernel's version panics.
extern "C" void bz_internal_error(int errcode) {
  ADD_FAILURE() << "bzip2 internal error " << errcode;
  abort();
}

namespace {

Bytes random_bytes(size_t n, uint32_t seed) {
  Bytes b(n);
  uint32_t x = seed | 1;
  for (auto &c : b) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = uint8_t(x >> 24);
  }
  return b;
}

// Text-like data with long repeats and some variation, so every encoder finds matches.
Bytes compressible_bytes(size_t n) {
  Bytes b;
  b.reserve(n);
  const std::string words[] = {"vorex ", "kernel ", "initramfs ", "cpio ", "070701 ", "\n"};
  for (uint32_t i = 0; b.size() < n; ++i) {
    const std::string &w = words[(i * 7 + i / 13) % 6];
    b.insert(b.end(), w.begin(), w.end());
  }
  b.resize(n);
  return b;
}

// Runs `command` as a filter over `in` and returns its standard output.
Bytes filter(const std::string &command, const Bytes &in) {
  char in_name[] = "/tmp/vorex-deps-in-XXXXXX";
  char out_name[] = "/tmp/vorex-deps-out-XXXXXX";
  int in_fd = mkstemp(in_name), out_fd = mkstemp(out_name);
  EXPECT_GE(in_fd, 0);
  EXPECT_GE(out_fd, 0);
  EXPECT_EQ(write(in_fd, in.data(), in.size()), ssize_t(in.size()));
  close(in_fd);
  close(out_fd);
  std::string cmd = command + " < " + in_name + " > " + out_name;
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  Bytes out;
  if (FILE *f = fopen(out_name, "rb")) {
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    fclose(f);
  }
  unlink(in_name);
  unlink(out_name);
  return out;
}

uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// --- Decoders, driven the way the kernel's front ends drive them. Each returns the decoded bytes
// only when the stream ended properly.

voidpf z_alloc(voidpf, uInt items, uInt size) { return calloc(items, size); }
void z_free(voidpf, voidpf p) { free(p); }

// gzip member: skip the fixed header (the tool sets no optional fields for stdin), then raw
// inflate; the trailer is not part of the deflate stream.
std::optional<Bytes> gunzip(const Bytes &in) {
  if (in.size() < 10 || in[0] != 0x1f || in[1] != 0x8b || in[2] != 8 || in[3] != 0) return {};
  z_stream s{};
  s.zalloc = z_alloc;
  s.zfree = z_free;
  if (inflateInit2(&s, -MAX_WBITS) != Z_OK) return {};
  s.next_in = const_cast<Bytef *>(in.data() + 10);
  s.avail_in = uInt(in.size() - 10);
  Bytes out;
  int r;
  do {  // 32 KB output pieces, as the streaming front end hands them on
    uint8_t buf[0x8000];
    s.next_out = buf;
    s.avail_out = sizeof buf;
    r = inflate(&s, Z_NO_FLUSH);
    out.insert(out.end(), buf, s.next_out);
  } while (r == Z_OK);
  inflateEnd(&s);
  if (r != Z_STREAM_END) return {};
  return out;
}

std::optional<Bytes> unxz_single(const Bytes &in) {
  xz_dec *d = xz_dec_init(XZ_SINGLE, 0);
  if (!d) return {};
  Bytes out(16 << 20);
  xz_buf b{in.data(), 0, in.size(), out.data(), 0, out.size()};
  xz_ret r = xz_dec_run(d, &b);
  xz_dec_end(d);
  if (r != XZ_STREAM_END) return {};
  out.resize(b.out_pos);
  return out;
}

// Multi-call with a dynamically allocated dictionary, 4 KB buffers on both sides.
xz_ret unxz_multi_status(const Bytes &in, Bytes *out) {
  xz_dec *d = xz_dec_init(XZ_DYNALLOC, uint32_t(-1));
  if (!d) return XZ_MEM_ERROR;
  uint8_t ibuf[4096], obuf[4096];
  xz_buf b{ibuf, 0, 0, obuf, 0, sizeof obuf};
  size_t fed = 0;
  xz_ret r;
  do {
    if (b.in_pos == b.in_size) {
      size_t n = std::min(sizeof ibuf, in.size() - fed);
      memcpy(ibuf, in.data() + fed, n);
      fed += n;
      b.in_pos = 0;
      b.in_size = n;
    }
    r = xz_dec_run(d, &b);
    if (b.out_pos == sizeof obuf || r != XZ_OK) {
      out->insert(out->end(), obuf, obuf + b.out_pos);
      b.out_pos = 0;
    }
  } while (r == XZ_OK);
  xz_dec_end(d);
  return r;
}

std::optional<Bytes> unxz_multi(const Bytes &in) {
  Bytes out;
  if (unxz_multi_status(in, &out) != XZ_STREAM_END) return {};
  return out;
}

// The LZMA "alone" format of initrd images, through liblzma's decoder.
std::optional<Bytes> unlzma(const Bytes &in) {
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_alone_decoder(&s, UINT64_MAX) != LZMA_OK) return {};
  s.next_in = in.data();
  s.avail_in = in.size();
  Bytes out;
  lzma_ret r;
  do {
    uint8_t buf[4096];
    s.next_out = buf;
    s.avail_out = sizeof buf;
    r = lzma_code(&s, LZMA_RUN);
    out.insert(out.end(), buf, s.next_out);
  } while (r == LZMA_OK && (s.avail_in > 0 || s.avail_out == 0));
  lzma_end(&s);
  if (r != LZMA_STREAM_END) return {};
  return out;
}

// LZ4 legacy frame: magic, then chunks of (length, block) of at most 8 MB decoded each.
std::optional<Bytes> unlz4(const Bytes &in) {
  if (in.size() < 4 || le32(in.data()) != 0x184C2102) return {};
  Bytes out, chunk(8 << 20);
  size_t pos = 4;
  while (pos < in.size()) {
    if (in.size() - pos < 4) return {};
    uint32_t len = le32(&in[pos]);
    pos += 4;
    if (len == 0x184C2102) continue;
    if (len > in.size() - pos) return {};
    int n = LZ4_decompress_safe(reinterpret_cast<const char *>(&in[pos]),
                                reinterpret_cast<char *>(chunk.data()), int(len), int(chunk.size()));
    if (n < 0) return {};
    out.insert(out.end(), chunk.begin(), chunk.begin() + n);
    pos += len;
  }
  return out;
}

// One LZO1X block of known decompressed size, the unit an lzop file is made of.
struct LzoBlock {
  Bytes data;
  size_t original_size;
};

LzoBlock lzo_compress(const Bytes &in) {
  EXPECT_EQ(lzo_init(), LZO_E_OK);
  Bytes work(LZO1X_1_MEM_COMPRESS);
  Bytes out(in.size() + in.size() / 16 + 64 + 3);
  lzo_uint n = out.size();
  EXPECT_EQ(lzo1x_1_compress(in.data(), in.size(), out.data(), &n, work.data()), LZO_E_OK);
  out.resize(n);
  return {out, in.size()};
}

std::optional<Bytes> unlzo(const Bytes &in, size_t original_size) {
  Bytes out(original_size);
  lzo_uint n = out.size();
  if (lzo1x_decompress_safe(in.data(), in.size(), out.data(), &n, nullptr) != LZO_E_OK ||
      n != original_size)
    return {};
  return out;
}

// An lzop file: its header, then blocks of (uncompressed length, compressed length, checksums,
// LZO1X data), a stored copy where compression did not pay.
std::optional<Bytes> unlzop(const Bytes &in) {
  static const uint8_t magic[9] = {0x89, 'L', 'Z', 'O', 0, 0x0d, 0x0a, 0x1a, 0x0a};
  size_t pos = 0;
  auto take = [&](size_t n) -> const uint8_t * {
    if (in.size() - pos < n) return nullptr;
    pos += n;
    return &in[pos - n];
  };
  const uint8_t *p = take(9);
  if (!p || memcmp(p, magic, 9) != 0 || !(p = take(2))) return {};
  unsigned version = p[0] << 8 | p[1];
  if (!take(version >= 0x0940 ? 5 : 3) || !take(version >= 0x0940 ? 1 : 0) || !(p = take(4)))
    return {};
  uint32_t flags = be32(p);
  if (((flags & 0x800) && !take(4)) || !take(version >= 0x0940 ? 12 : 8) || !(p = take(1)) ||
      !take(*p + 4))
    return {};
  Bytes out;
  for (;;) {
    if (!(p = take(4))) return {};
    uint32_t dst_len = be32(p);
    if (dst_len == 0) return out;
    if (!(p = take(4))) return {};
    uint32_t src_len = be32(p);
    int checksums = bool(flags & 0x1) + bool(flags & 0x100);  // of the uncompressed data
    if (src_len < dst_len) checksums += bool(flags & 0x2) + bool(flags & 0x200);
    if (!take(4 * checksums) || !(p = take(src_len))) return {};
    if (src_len == dst_len) {
      out.insert(out.end(), p, p + src_len);
      continue;
    }
    size_t at = out.size();
    out.resize(at + dst_len);
    lzo_uint n = dst_len;
    if (lzo1x_decompress_safe(p, src_len, &out[at], &n, nullptr) != LZO_E_OK || n != dst_len)
      return {};
  }
}

std::optional<Bytes> bunzip2(const Bytes &in) {
  bz_stream s{};
  if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) return {};
  s.next_in = reinterpret_cast<char *>(const_cast<uint8_t *>(in.data()));
  s.avail_in = unsigned(in.size());
  Bytes out;
  int r;
  do {
    char buf[4096];
    s.next_out = buf;
    s.avail_out = sizeof buf;
    r = BZ2_bzDecompress(&s);
    out.insert(out.end(), buf, s.next_out);
  } while (r == BZ_OK && (s.avail_in > 0 || s.avail_out == 0));
  BZ2_bzDecompressEnd(&s);
  if (r != BZ_STREAM_END) return {};
  return out;
}

// --- The round trips.

struct Codec {
  const char *name;
  std::function<Bytes(const Bytes &)> encode;
  std::function<std::optional<Bytes>(const Bytes &)> decode;
};

const Codec codecs[] = {
    {"gzip", [](const Bytes &d) { return filter("gzip -9 -n -c", d); }, gunzip},
    // The kernel's XZ images carry CRC-32 checks, the only kind the embedded decoder verifies.
    {"xz_single", [](const Bytes &d) { return filter("xz --check=crc32 -3 -c", d); }, unxz_single},
    // An 8 MB dictionary, allocated by the multi-call decoder as the stream asks.
    {"xz_multi", [](const Bytes &d) { return filter("xz --check=crc32 -6 -c", d); }, unxz_multi},
    {"lzma", [](const Bytes &d) { return filter("xz --format=lzma -3 -c", d); }, unlzma},
    {"lz4_legacy", [](const Bytes &d) { return filter("lz4 -l -9 -c", d); }, unlz4},
    {"lzop", [](const Bytes &d) { return filter("lzop -c", d); }, unlzop},
    {"bzip2", [](const Bytes &d) { return filter("bzip2 -c", d); }, bunzip2},
};

struct Sample {
  const char *name;
  Bytes data;
};

std::vector<Sample> samples() {
  return {{"one_byte", {0x42}},
          {"random_4k_plus", random_bytes(4096 + 7, 1)},
          {"text_300k", compressible_bytes(300000)},
          {"random_300k", random_bytes(300000, 2)}};
}

void expect_round_trip(const Codec &c, const Sample &s) {
  SCOPED_TRACE(std::string(c.name) + " / " + s.name);
  Bytes packed = c.encode(s.data);
  ASSERT_FALSE(packed.empty());
  std::optional<Bytes> got = c.decode(packed);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got == s.data);
}

TEST(DepsRoundTrip, ToolStreamsDecodeToTheOriginal) {
  for (const Sample &s : samples())
    for (const Codec &c : codecs) expect_round_trip(c, s);
}

// Chunk and block boundaries: an LZ4 legacy frame starts a new chunk after 8 MB, and bzip2 at
// its smallest block size (100 KB) splits the 300 KB sample above into several blocks.
TEST(DepsRoundTrip, StreamsCrossingChunkBoundaries) {
  const Codec *lz4 = std::find_if(std::begin(codecs), std::end(codecs),
                                  [](const Codec &c) { return !strcmp(c.name, "lz4_legacy"); });
  ASSERT_NE(lz4, std::end(codecs));
  expect_round_trip(*lz4, {"text_9m", compressible_bytes(9 << 20)});
  const Codec bzip2_small_blocks = {
      "bzip2_-1", [](const Bytes &d) { return filter("bzip2 -1 -c", d); }, bunzip2};
  expect_round_trip(bzip2_small_blocks, {"text_300k", compressible_bytes(300000)});
  expect_round_trip(bzip2_small_blocks, {"random_300k", random_bytes(300000, 2)});
}

TEST(DepsRoundTrip, TruncatedStreamsAreRefused) {
  Bytes data = compressible_bytes(200000);
  for (const Codec &c : codecs) {
    SCOPED_TRACE(c.name);
    Bytes packed = c.encode(data);
    // Cut in the middle, and just before the end of the compressed data (a gzip member's 8-byte
    // trailer is not part of it).
    for (size_t keep : {packed.size() / 2, packed.size() - 9}) {
      Bytes cut(packed.begin(), packed.begin() + keep);
      std::optional<Bytes> got = c.decode(cut);
      EXPECT_FALSE(got.has_value() && *got == data) << "kept " << keep;
    }
  }
}

// The kernel's own use of LZO1X, both ways, and the safe decoder's bounds.
TEST(DepsRoundTrip, Lzo1xSafeDecompression) {
  for (const Sample &s : samples()) {
    SCOPED_TRACE(s.name);
    LzoBlock b = lzo_compress(s.data);
    std::optional<Bytes> got = unlzo(b.data, b.original_size);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(*got == s.data);
  }
  // The safe decoder stops at the end of its input and its output instead of running past them.
  LzoBlock b = lzo_compress(compressible_bytes(100000));
  Bytes cut(b.data.begin(), b.data.begin() + b.data.size() / 2);
  EXPECT_FALSE(unlzo(cut, b.original_size).has_value());
  EXPECT_FALSE(unlzo(b.data, b.original_size - 1).has_value());
}

TEST(DepsRoundTrip, ZlibRawDeflateOfTheSameLibraryInflates) {
  Bytes data = compressible_bytes(100000);
  z_stream s{};
  s.zalloc = z_alloc;
  s.zfree = z_free;
  ASSERT_EQ(deflateInit2(&s, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes packed(deflateBound(&s, data.size()));
  s.next_in = data.data();
  s.avail_in = uInt(data.size());
  s.next_out = packed.data();
  s.avail_out = uInt(packed.size());
  ASSERT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  packed.resize(s.total_out);
  deflateEnd(&s);
  Bytes gz = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
  gz.insert(gz.end(), packed.begin(), packed.end());
  std::optional<Bytes> got = gunzip(gz);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got == data);
}

// The decoder checks CRC-32 only; a stream with another check type is refused as unsupported
// rather than decoded unverified, and a damaged one is reported as corrupt.
TEST(DepsRoundTrip, XzRefusesUnsupportedChecksAndCorruption) {
  Bytes data = compressible_bytes(50000);
  Bytes out;
  EXPECT_EQ(unxz_multi_status(filter("xz --check=crc64 -c", data), &out), XZ_OPTIONS_ERROR);
  EXPECT_EQ(unxz_multi_status(filter("xz --check=sha256 -c", data), &out), XZ_OPTIONS_ERROR);
  Bytes bad = filter("xz --check=crc32 -c", data);
  bad[bad.size() / 2] ^= 0x55;
  out.clear();
  EXPECT_EQ(unxz_multi_status(bad, &out), XZ_DATA_ERROR);
  bad = filter("xz --check=crc32 -c", data);
  bad[0] ^= 1;
  EXPECT_EQ(unxz_multi_status(bad, &out), XZ_FORMAT_ERROR);
}

TEST(DepsJitterEntropy, InitialisesAndProducesOutput) {
  ASSERT_EQ(jent_entropy_init(), 0);
  rand_data *ec = jent_entropy_collector_alloc(1, 0);
  ASSERT_NE(ec, nullptr);
  char a[64], b[64];
  ASSERT_EQ(jent_read_entropy(ec, a, sizeof a), ssize_t(sizeof a));
  ASSERT_EQ(jent_read_entropy(ec, b, sizeof b), ssize_t(sizeof b));
  EXPECT_NE(memcmp(a, b, sizeof a), 0);
  jent_entropy_collector_free(ec);
}

}  // namespace
