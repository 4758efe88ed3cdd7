// Each front end decodes what the standard tool wrote, in every calling mode, reports the exact
// input it consumed, and never hands the consumer more than its block at once.
#include <gtest/gtest.h>

#include <vorex/decompress/bunzip2.h>
#include <vorex/decompress/gunzip.h>
#include <vorex/decompress/unlz4.h>
#include <vorex/decompress/unlzma.h>
#include <vorex/decompress/unlzo.h>
#include <vorex/decompress/unxz.h>

#include "tool_streams.h"

namespace decompress_test {
namespace {

TEST(DecompressMethod, PicksTheFrontEndByTheFirstTwoBytes) {
  struct Case {
    std::vector<uint8_t> magic;
    const char *name;
    decompress_fn fn;
  } cases[] = {
      {{0x1f, 0x8b}, "gzip", gunzip}, {{0x1f, 0x9e}, "gzip", gunzip}, {{0x42, 0x5a}, "bzip2", bunzip2},
      {{0x5d, 0x00}, "lzma", unlzma}, {{0xfd, 0x37}, "xz", unxz},     {{0x89, 0x4c}, "lzo", unlzo},
      {{0x02, 0x21}, "lz4", unlz4},   {{0x1f}, nullptr, nullptr},     {{'P', 'K'}, nullptr, nullptr},
      {{0x5d, 0x01}, nullptr, nullptr},
  };
  for (const Case &c : cases) {
    const char *name = "unset";
    decompress_fn fn = decompress_method(c.magic.data(), c.magic.size(), &name);
    EXPECT_EQ(fn, c.fn) << std::hex << int(c.magic[0]);
    if (c.name) {
      EXPECT_STREQ(name, c.name);
    } else {
      EXPECT_EQ(name, nullptr);
    }
  }
}

struct Format {
  const char *command;
  decompress_fn fn;
  size_t block;  // the largest piece the consumer may receive
};

const Format formats[] = {
    {"gzip -n -c FILE", gunzip, 32 * 1024},
    {"gzip -N -c FILE", gunzip, 32 * 1024},  // with the file name in the header
    {"bzip2 -c FILE", bunzip2, 32 * 1024},
    {"xz --format=lzma -c FILE", unlzma, 32 * 1024},
    {"xz --check=crc32 -c FILE", unxz, 4 * 1024},
    {"lzop -c FILE", unlzo, 256 * 1024},
    {"lz4 -l -c FILE", unlz4, 8 << 20},
};

class FrontEnd : public testing::TestWithParam<Format> {};

TEST_P(FrontEnd, DecodesToolOutputExactlyInEveryMode) {
  static const Bytes data = fixture_bytes(3 << 20, 7);
  const Format &f = GetParam();
  Bytes packed = tool(f.command, data);
  ASSERT_FALSE(packed.empty());
  // Trailing bytes that are not part of the stream (the next piece of an archive): the
  // position must stop before them.
  Bytes with_tail = packed;
  with_tail.insert(with_tail.end(), {0, 0, 0, 0});

  Result flushed = run(f.fn, f.fn == unlz4 ? packed : with_tail, Mode::Flush);
  EXPECT_EQ(flushed.rc, 0) << flushed.message;
  EXPECT_TRUE(flushed.out == data) << f.command;
  EXPECT_EQ(flushed.pos, (long)packed.size());
  EXPECT_LE(flushed.max_flush, f.block);

  Result buffered = run(f.fn, packed, Mode::Buffer, data.size() + 64);
  EXPECT_EQ(buffered.rc, 0) << buffered.message;
  buffered.out.resize(data.size());
  EXPECT_TRUE(buffered.out == data) << f.command;
  EXPECT_EQ(buffered.pos, (long)packed.size());

  Result filled = run(f.fn, packed, Mode::Fill);
  EXPECT_EQ(filled.rc, 0) << filled.message;
  EXPECT_TRUE(filled.out == data) << f.command;
  EXPECT_EQ(filled.pos, (long)packed.size());
}

std::string format_name(const testing::TestParamInfo<Format> &info) {
  static const char *names[] = {"gzip_n", "gzip_N", "bzip2", "lzma", "xz", "lzop", "lz4"};
  return names[info.index];
}
INSTANTIATE_TEST_SUITE_P(Tools, FrontEnd, testing::ValuesIn(formats), format_name);

TEST(Unlz4, ConcatenatedLegacyStreamsDecodeAsOne) {
  Bytes a = fixture_bytes(100000, 1), b = fixture_bytes(70000, 2);
  Bytes packed = tool("lz4 -l -c FILE", a), second = tool("lz4 -l -c FILE", b);
  packed.insert(packed.end(), second.begin(), second.end());
  Result r = run(unlz4, packed, Mode::Flush);
  EXPECT_EQ(r.rc, 0) << r.message;
  Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());
  EXPECT_TRUE(r.out == both);
  EXPECT_EQ(r.pos, (long)packed.size());
}

TEST(Unlzo, IncompressibleBlocksAreStoredAndCopied) {
  Bytes noise = random_bytes(600000, 9);
  Bytes packed = tool("lzop -c FILE", noise);
  // Stored blocks make the file larger than its content: lzop could not compress it.
  ASSERT_GT(packed.size(), noise.size());
  Result r = run(unlzo, packed, Mode::Flush);
  EXPECT_EQ(r.rc, 0) << r.message;
  EXPECT_TRUE(r.out == noise);
  EXPECT_EQ(r.pos, (long)packed.size());
}

}  // namespace
}  // namespace decompress_test
