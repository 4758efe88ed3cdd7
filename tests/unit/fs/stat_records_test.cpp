// The user status records: the old record's overflow rules, the two device encodings, zeroed
// padding, the overflow ids; and the inode's count of allocated bytes.
#include <gtest/gtest.h>

#include <cstring>

#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/stat.h>

namespace {

// A status that fits the old record in every field; the overflow test changes one field at a time
// from it. The device is major 3, minor 1, with the minor in the low 20 bits, which the old record
// shows as (3 << 8) | 1.
struct kstat plain() {
  struct kstat s = {};
  s.ino = 12;
  s.dev = (3u << 20) | 1;
  s.mode = 0100644;
  s.nlink = 2;
  s.uid.val = 1000;
  s.gid.val = 100;
  s.size = 5000;
  s.atime.tv_sec = 111;
  s.atime.tv_nsec = 1;
  s.mtime.tv_sec = 222;
  s.mtime.tv_nsec = 2;
  s.ctime.tv_sec = 333;
  s.ctime.tv_nsec = 3;
  s.blksize = 4096;
  s.blocks = 16;
  return s;
}

// Reads the 4 bytes at an offset with memcpy, so no aligned or typed access to the record is
// needed. The value is in host byte order.
u32 word(const void *rec, unsigned off) {
  u32 v;
  memcpy(&v, static_cast<const char *>(rec) + off, 4);
  return v;
}

TEST(stat_records, fields_land_at_their_offsets_and_padding_reads_zero) {
  struct kstat s = plain();
  struct stat_record r;
  // Filled with 0xee first, so a byte the fill leaves unwritten cannot read as zero.
  memset(&r, 0xee, sizeof(r));
  ASSERT_EQ(0, stat_record_fill(&s, &r));
  const struct {
    unsigned off;
    u32 value;
  } want[] = {{0, (3u << 8) | 1}, {16, 12},  {20, 0100644}, {24, 2},  {28, 1000}, {32, 100},
              {36, 0},          {48, 5000}, {56, 111},     {60, 1},  {64, 222},  {68, 2},
              {72, 333},        {76, 3},    {80, 4096},    {84, 16}};
  for (const auto &w : want) EXPECT_EQ(w.value, word(&r, w.off)) << "offset " << w.off;
  // These words, and every word from 88 up to 144, must be written as zero by the fill.
  for (unsigned off : {4u, 8u, 12u, 40u, 44u, 52u}) EXPECT_EQ(0u, word(&r, off)) << "offset " << off;
  for (unsigned off = 88; off < 144; off += 4) EXPECT_EQ(0u, word(&r, off)) << "offset " << off;

  struct stat64_record r64;
  memset(&r64, 0xee, sizeof(r64));
  // Values above 32 bits, which stat64 shows low word first. The inode reads 5 at 16 and 1 at 20,
  // the size 0x23456789 at 56 and 1 at 60, and the blocks 1 at 96 and 2 at 100.
  s.ino = 0x100000005ull;
  s.size = 0x123456789ll;
  s.blocks = 0x200000001ull;
  stat64_record_fill(&s, &r64);
  const struct {
    unsigned off;
    u32 value;
  } want64[] = {{0, (3u << 8) | 1}, {16, 5}, {20, 1},  {24, 0100644}, {28, 2},  {32, 1000}, {36, 100},
                {40, 0},           {56, 0x23456789}, {60, 1}, {64, 111}, {68, 1}, {72, 222}, {76, 2},
                {80, 333},         {84, 3}, {88, 4096}, {96, 1}, {100, 2}};
  for (const auto &w : want64) EXPECT_EQ(w.value, word(&r64, w.off)) << "offset " << w.off;
  for (unsigned off : {4u, 8u, 12u, 44u, 48u, 52u, 92u}) EXPECT_EQ(0u, word(&r64, off)) << "offset " << off;
}

// Each case pushes one field past what the old record holds: the old fill fails with -EOVERFLOW,
// while stat64 still shows the value. For node 8:300 (0x12C), the word is 0x2C | 8 << 8 | 0x100 <<
// 12 = 0x10082C.
TEST(stat_records, old_record_overflows_where_the_new_one_does_not) {
  const struct {
    const char *what;
    void (*change)(struct kstat *);
    unsigned off64;  // a word of stat64 that shows the value
    u32 value64;
  } cases[] = {
      {"size 2^31", [](struct kstat *s) { s->size = 1ll << 31; }, 56, 0x80000000u},
      {"node 8:300", [](struct kstat *s) { s->rdev = (8u << 20) | 300; }, 40, 0x10082Cu},
      {"device minor 256", [](struct kstat *s) { s->dev = 256; }, 0, (256u & 0xff) | (256u << 12)},
      {"device major 256", [](struct kstat *s) { s->dev = 256u << 20; }, 0, 256u << 8},
      {"inode 2^32", [](struct kstat *s) { s->ino = 1ull << 32; }, 20, 1},
  };
  for (const auto &c : cases) {
    struct kstat s = plain();
    c.change(&s);
    struct stat_record r;
    EXPECT_EQ(-EOVERFLOW, stat_record_fill(&s, &r)) << c.what;
    struct stat64_record r64;
    stat64_record_fill(&s, &r64);
    EXPECT_EQ(c.value64, word(&r64, c.off64)) << c.what;
  }
  // The largest values that still fit.
  struct kstat s = plain();
  // The largest values that fit: size 2^31 - 1, node 255:255 encoded as (255 << 8) | 255 = 0xffff,
  // and inode 2^32 - 1.
  s.size = 0x7fffffff;
  s.rdev = (255u << 20) | 255;
  s.ino = 0xffffffffu;
  struct stat_record r;
  ASSERT_EQ(0, stat_record_fill(&s, &r));
  EXPECT_EQ(0xffffu, r.st_rdev);
  EXPECT_EQ(0x7fffffff, r.st_size);
}

TEST(stat_records, ids_that_map_to_nobody_read_as_the_overflow_ids) {
  struct kstat s = plain();
  // An id of all ones maps to nobody. Both records report 65534 in its place, and the fill still
  // succeeds.
  s.uid.val = (u32)-1;
  s.gid.val = (u32)-1;
  struct stat_record r;
  ASSERT_EQ(0, stat_record_fill(&s, &r));
  EXPECT_EQ(65534u, r.st_uid);
  EXPECT_EQ(65534u, r.st_gid);
  struct stat64_record r64;
  stat64_record_fill(&s, &r64);
  EXPECT_EQ(65534u, r64.st_uid);
  EXPECT_EQ(65534u, r64.st_gid);
}

// i_blocks counts 512-byte units and i_bytes the remainder below 512. So 700 bytes is 1 block and
// 188, and taking 300 borrows a block: 512 + 188 - 300 = 400.
TEST(inode_bytes, blocks_and_remainder_carry_and_borrow) {
  struct inode inode;
  // Zeroed so the counters start at 0.
  memset(&inode, 0, sizeof(inode));
  spin_lock_init(&inode.i_lock);
  inode_add_bytes(&inode, 700);
  EXPECT_EQ(1u, inode.i_blocks);
  EXPECT_EQ(188u, inode.i_bytes);
  inode_sub_bytes(&inode, 300);
  EXPECT_EQ(0u, inode.i_blocks);
  EXPECT_EQ(400u, inode.i_bytes);
  // 400 + 112 reaches 512 exactly: one more block, no remainder.
  inode_add_bytes(&inode, 112);
  EXPECT_EQ(1u, inode.i_blocks);
  EXPECT_EQ(0u, inode.i_bytes);
  EXPECT_EQ(512, inode_get_bytes(&inode));
  // 5 << 32 bytes go into blocks, and inode_get_bytes gives blocks * 512 + bytes back unchanged.
  inode_add_bytes(&inode, 5ll << 32);
  EXPECT_EQ((5ll << 32) + 512, inode_get_bytes(&inode));
  // Setting 1025 replaces the count rather than adding to it: 2 blocks and 1 byte.
  inode_set_bytes(&inode, 1025);
  EXPECT_EQ(2u, inode.i_blocks);
  EXPECT_EQ(1u, inode.i_bytes);
  inode_sub_bytes(&inode, 1025);
  EXPECT_EQ(0, inode_get_bytes(&inode));
}

}  // namespace
