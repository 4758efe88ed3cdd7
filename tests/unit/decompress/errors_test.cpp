// Broken and unsupported input: every front end fails with its message and never succeeds on a
// stream whose checks do not hold.
#include <gtest/gtest.h>

#include <vorex/decompress/gunzip.h>
#include <vorex/decompress/unlz4.h>
#include <vorex/decompress/unlzo.h>
#include <vorex/decompress/unxz.h>

#include "tool_streams.h"

extern "C" {
#include "zlib.h"
}

namespace decompress_test {
namespace {

const Bytes &data() {
  static const Bytes d = fixture_bytes(300000, 3);
  return d;
}

// lzop's header: magic (9), version (2), library version (2), version needed (2), method (1),
// level (1), flags (4), mode (4), mtime low (4), mtime high (4), name length (1), name, checksum.
constexpr size_t LZOP_MTIME = 9 + 2 + 2 + 2 + 1 + 1 + 4 + 4;
size_t lzop_header_size(const Bytes &f) { return LZOP_MTIME + 8 + 1 + f[LZOP_MTIME + 8] + 4; }

struct ErrorCase {
  const char *what;
  const char *command;
  decompress_fn fn;
  void (*damage)(Bytes &);
  const char *message;
};

const ErrorCase cases[] = {
    {"xz_crc64", "xz -c FILE", unxz, nullptr,
     "Input was encoded with settings that are not supported by this XZ decoder"},
    {"xz_x86_filter", "xz --check=crc32 --x86 --lzma2 -c FILE", unxz, nullptr,
     "Input was encoded with settings that are not supported by this XZ decoder"},
    {"xz_cut_by_one_byte", "xz --check=crc32 -c FILE", unxz, [](Bytes &b) { b.pop_back(); },
     "XZ-compressed data is corrupt"},
    {"gzip_extra_field", "gzip -n -c FILE", gunzip,
     [](Bytes &b) {
       // FEXTRA with six bytes of extra data: inflate reads them as a block of the reserved type.
       b[3] |= 0x04;
       b.insert(b.begin() + 10, {0x06, 0x00, 'V', 'X', 0x02, 0x00, 0x00, 0x00});
     },
     "uncompression error"},
    {"gzip_crc", "gzip -n -c FILE", gunzip, [](Bytes &b) { b[b.size() - 8] ^= 0x01; }, "crc error"},
    {"gzip_length", "gzip -n -c FILE", gunzip, [](Bytes &b) { b[b.size() - 2] ^= 0x01; }, "length error"},
    {"gzip_trailer_missing", "gzip -n -c FILE", gunzip, [](Bytes &b) { b.resize(b.size() - 5); }, "crc error"},
    {"not_gzip", "gzip -n -c FILE", gunzip, [](Bytes &b) { b[2] = 0x07; }, "Not a gzip file"},
    {"lzop_block_checksum", "lzop -c FILE", unlzo,
     [](Bytes &b) { b[lzop_header_size(b) + 8] ^= 0x01; },  // after the block's two lengths
     "checksum error"},
    {"lzop_header", "lzop -c FILE", unlzo, [](Bytes &b) { b[LZOP_MTIME] ^= 0x01; }, "checksum error"},
    {"lzop_short_header", "lzop -c FILE", unlzo, [](Bytes &b) { b.resize(20); }, "invalid header"},
    {"lzop_block_data", "lzop -c FILE", unlzo, [](Bytes &b) { b[lzop_header_size(b) + 12 + 100] ^= 0x55; },
     nullptr},  // any message: the decoder or the checksum refuses it
    {"lz4_cut", "lz4 -l -c FILE", unlz4, [](Bytes &b) { b.pop_back(); }, "data corrupted"},
    {"lz4_bad_magic", "lz4 -l -c FILE", unlz4, [](Bytes &b) { b[0] ^= 1; }, "invalid header"},
};

class BrokenStream : public testing::TestWithParam<ErrorCase> {};

TEST_P(BrokenStream, FailsWithItsMessage) {
  const ErrorCase &c = GetParam();
  Bytes packed = tool(c.command, data());
  ASSERT_FALSE(packed.empty());
  if (c.damage) c.damage(packed);
  for (Mode mode : {Mode::Flush, Mode::Fill}) {
    Result r = run(c.fn, packed, mode);
    EXPECT_EQ(r.rc, -1) << c.what;
    if (c.message) {
      EXPECT_EQ(r.message, c.message) << c.what;
    } else {
      EXPECT_FALSE(r.message.empty()) << c.what;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokenStream, testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.what); });

TEST(Unlzo, HeaderChecksumMayBeACrc32) {
  // lzop writes an Adler-32 header checksum; with flag 0x1000 the same bytes carry a CRC-32.
  Bytes packed = tool("lzop -c FILE", data());
  size_t hs = lzop_header_size(packed);
  packed[9 + 2 + 2 + 2 + 1 + 1 + 2] |= 0x10;  // flags, big-endian: 0x00001000
  uint32_t crc = crc32(0, packed.data() + 9, hs - 4 - 9);
  for (int i = 0; i < 4; i++) packed[hs - 4 + i] = uint8_t(crc >> (24 - 8 * i));
  Result r = run(unlzo, packed, Mode::Flush);
  EXPECT_EQ(r.rc, 0) << r.message;
  EXPECT_TRUE(r.out == data());
}

long huge_chunk_fill(void *buf, unsigned long size) {
  // The magic, then a chunk length one above the largest compressed chunk.
  static const uint8_t stream[] = {0x02, 0x21, 0x4c, 0x18, 0x91, 0x80, 0x80, 0x00};
  static_assert(0x00808091 == 8421520 + 1);
  size_t n = std::min<size_t>(size, sizeof stream);
  memcpy(buf, stream, n);
  return n;
}

TEST(Unlz4, ChunkLongerThanTheInputBufferIsRefused) {
  std::string message;
  static std::string *msg;
  msg = &message;
  int rc = unlz4(nullptr, 0, huge_chunk_fill, [](void *, unsigned long l) { return (long)l; }, nullptr, nullptr,
                 [](const char *x) { *msg = x; });
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(message, "chunk length is longer than allocated");
}

// Calls that name no input, both kinds of input, or no place for the output are refused with
// the front end's own words before anything is read.
TEST(RecordFrontEnds, ArgumentRefusals) {
  static std::string message;
  static unsigned char byte;
  auto fill = [](void *, unsigned long) { return 0L; };
  auto flush = [](void *, unsigned long l) { return (long)l; };
  auto error = [](const char *x) { message = x; };
  const struct {
    const char *name;
    decompress_fn fn;
    const char *both;
  } fronts[] = {{"unlz4", unlz4, "Both input pointer and fill function provided,"},
                {"unlzo", unlzo, "Both input pointer and fill function provided, don't know what to do"}};
  for (const auto &f : fronts) {
    SCOPED_TRACE(f.name);
    long pos = 7;
    message.clear();
    EXPECT_EQ(-1, f.fn(&byte, 1, fill, flush, nullptr, &pos, error));
    EXPECT_EQ(f.both, message);
    EXPECT_EQ(0, pos);
    message.clear();
    EXPECT_EQ(-1, f.fn(nullptr, 0, nullptr, flush, nullptr, nullptr, error));
    EXPECT_EQ("NULL input pointer and missing fill function", message);
    message.clear();
    EXPECT_EQ(-1, f.fn(&byte, 1, nullptr, nullptr, nullptr, nullptr, error));
    EXPECT_EQ("NULL output pointer and no flush function provided", message);
  }
}

}  // namespace
}  // namespace decompress_test
