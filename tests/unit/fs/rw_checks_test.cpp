// The transfer range check and the seek library natively: every implementation against every
// whence, on files whose position, size and offset rules are set by the case.
#include <gtest/gtest.h>

#include <cstdint>

#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/uio.h>

#include "kernel_fixture.h"

namespace {

// A file on an inode of a super block, the way an open leaves them.
struct SeekFile {
  // The three records are members of one object, so each case owns them: the inode points at the
  // super block and the file at the inode, and all three live and die together.
  struct super_block sb = {};
  struct inode inode = {};
  struct file file = {};
  // Each construction resets the fixture first, so one case's state never reaches the next. The
  // mode defaults to a readable, seekable file.
  SeekFile(loff_t size, loff_t pos, fmode_t mode = FM_READ | FM_LSEEK) {
    fixture::reset();
    // A limit of 2^40 bytes. The generic case at 2^40 + 1 is refused with -EINVAL, while the
    // "default no maximum" case reaches 2^50 with default_llseek.
    sb.s_maxbytes = 1ll << 40;
    inode.i_sb = &sb;
    inode.i_size = size;
    inode.i_mode = S_IFREG | 0644;
    init_rwsem(&inode.i_rwsem);
    spin_lock_init(&inode.i_lock);
    file.f_inode = &inode;
    file.f_mode = mode;
    file.f_pos = pos;
    // A nonzero mark. The by-whence test expects a seek that moves the position to reset it to 0,
    // and any other outcome to leave 7.
    file.f_version = 7;
    spin_lock_init(&file.f_lock);
  }
};

// Worked limits. Without unsigned offsets, INT64_MAX - 10 plus 10 ends exactly at the largest
// offset and passes, while INT64_MAX - 5 plus 10 overflows and gives -EINVAL. With unsigned
// offsets, -100 plus 99 ends just below the top and passes, while -100 plus 100 reaches past it
// and gives -EOVERFLOW.
TEST(RwVerifyArea, CountsAndPositions) {
  const loff_t kMax = INT64_MAX;
  struct Case {
    const char *what;
    loff_t pos;
    size_t count;
    bool unsigned_offset;
    int want;
  } cases[] = {
      {"plain", 100, 10, false, 0},
      {"count negative as signed", 0, 0x80000000u, false, -EINVAL},
      {"largest count", 0, 0x7fffffffu, false, 0},
      {"negative position", -1, 1, false, -EINVAL},
      {"negative position, unsigned offsets", -100, 10, true, 0},
      {"count reaches past the top", -100, 100, true, -EOVERFLOW},
      {"count ends just below the top", -100, 99, true, 0},
      {"64-bit overflow", kMax - 5, 10, false, -EINVAL},
      {"64-bit overflow, unsigned offsets", kMax - 5, 10, true, 0},
      {"ends at the largest offset", kMax - 10, 10, false, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Size and position are both 0, since the range checked is c.pos and c.count, not the file's
    // own position. Only the offset mode differs between cases.
    SeekFile f(0, 0, FM_READ | (c.unsigned_offset ? FM_UNSIGNED_OFFSET : 0));
    EXPECT_EQ(c.want, rw_verify_area(READ, &f.file, &c.pos, c.count));
  }
}

// The library against each whence: the result, and the position afterwards.
TEST(SeekLibrary, ImplementationsByWhence) {
  using seek_fn = loff_t (*)(struct file *, loff_t, int);
  // Captureless lambdas convert to seek_fn and fix the size argument at 100 for fixed_size_llseek.
  // So "fixed end" gives 100 - 10 = 90, while the case's own size column stays 0.
  static const seek_fn fixed_100 = [](struct file *f, loff_t o, int w) { return fixed_size_llseek(f, o, w, 100); };
  // A cap of 50 for no_seek_end_llseek_size. From position 10, +40 reaches exactly 50 and is
  // taken; +41 would be 51 and is refused.
  static const seek_fn no_end_50 = [](struct file *f, loff_t o, int w) { return no_seek_end_llseek_size(f, o, w, 50); };
  struct Case {
    const char *what;
    seek_fn fn;
    loff_t size, pos, offset;
    int whence;
    // want is the return value, a position or a negative errno. pos_after is f_pos afterwards,
    // equal to pos in every failing case.
    loff_t want, pos_after;
  } cases[] = {
      {"generic set", generic_file_llseek, 1000, 10, 300, SEEK_SET, 300, 300},
      {"generic cur", generic_file_llseek, 1000, 10, 5, SEEK_CUR, 15, 15},
      {"generic cur 0", generic_file_llseek, 1000, 10, 0, SEEK_CUR, 10, 10},
      {"generic end", generic_file_llseek, 1000, 10, -1, SEEK_END, 999, 999},
      {"generic data inside", generic_file_llseek, 1000, 10, 500, SEEK_DATA, 500, 500},
      {"generic data at the end", generic_file_llseek, 1000, 10, 1000, SEEK_DATA, -ENXIO, 10},
      {"generic data past the end", generic_file_llseek, 1000, 10, 5000, SEEK_DATA, -ENXIO, 10},
      {"generic data negative", generic_file_llseek, 1000, 10, -1, SEEK_DATA, -ENXIO, 10},
      {"generic hole before the end", generic_file_llseek, 1000, 10, 3, SEEK_HOLE, 1000, 1000},
      {"generic hole at the end", generic_file_llseek, 1000, 10, 1000, SEEK_HOLE, -ENXIO, 10},
      {"generic negative", generic_file_llseek, 1000, 10, -1, SEEK_SET, -EINVAL, 10},
      {"generic past the largest size", generic_file_llseek, 0, 10, (1ll << 40) + 1, SEEK_SET, -EINVAL, 10},
      {"generic unknown whence", generic_file_llseek, 1000, 10, 7, 9, 7, 7},
      {"default end", default_llseek, 1000, 10, 24, SEEK_END, 1024, 1024},
      {"default cur", default_llseek, 1000, 10, -4, SEEK_CUR, 6, 6},
      {"default negative", default_llseek, 1000, 10, -11, SEEK_CUR, -EINVAL, 10},
      {"default no maximum", default_llseek, 0, 0, 1ll << 50, SEEK_SET, 1ll << 50, 1ll << 50},
      {"default data past the end", default_llseek, 1000, 10, 1000, SEEK_DATA, -ENXIO, 10},
      {"default hole", default_llseek, 1000, 10, 0, SEEK_HOLE, 1000, 1000},
      {"fixed end", fixed_100, 0, 0, -10, SEEK_END, 90, 90},
      {"fixed past the size", fixed_100, 0, 0, 101, SEEK_SET, -EINVAL, 0},
      {"fixed data", fixed_100, 0, 0, 0, SEEK_DATA, -EINVAL, 0},
      {"no end cur", no_seek_end_llseek, 1000, 10, 1ll << 60, SEEK_CUR, 10 + (1ll << 60), 10 + (1ll << 60)},
      {"no end end", no_seek_end_llseek, 1000, 10, 0, SEEK_END, -EINVAL, 10},
      {"no end sized past it", no_end_50, 0, 10, 41, SEEK_CUR, -EINVAL, 10},
      {"no end sized", no_end_50, 0, 10, 40, SEEK_CUR, 50, 50},
      {"noop", noop_llseek, 1000, 10, 500, SEEK_SET, 10, 10},
      {"none", no_llseek, 1000, 10, 0, SEEK_SET, -ESPIPE, 10},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh file per case, so a moved position or a cleared version never carries over.
    SeekFile f(c.size, c.pos);
    EXPECT_EQ(c.want, c.fn(&f.file, c.offset, c.whence));
    EXPECT_EQ(c.pos_after, f.file.f_pos);
    // The version goes with every change of position, and only then.
    EXPECT_EQ(c.pos_after != c.pos ? 0u : 7u, f.file.f_version);
  }
}

// With unsigned offsets, a negative position is returned as is by default_llseek, and by
// generic_file_llseek_size with OFFSET_MAX as its maximum.
TEST(SeekLibrary, UnsignedOffsetsAndTheSlotChoice) {
  SeekFile f(0, 0, FM_READ | FM_LSEEK | FM_UNSIGNED_OFFSET);
  EXPECT_EQ(-4096, default_llseek(&f.file, -4096, SEEK_SET));
  EXPECT_EQ(-4096, generic_file_llseek_size(&f.file, -4096, SEEK_SET, OFFSET_MAX, 0));

  // vfs_llseek takes the slot only for a file that may seek.
  struct file_operations fops = {};
  // default_llseek goes through the operations slot: SEEK_END with offset 0 returns the size, 100,
  // and leaves f_pos there.
  fops.llseek = default_llseek;
  SeekFile g(100, 0, FM_READ | FM_LSEEK);
  g.file.f_op = &fops;
  EXPECT_EQ(100, vfs_llseek(&g.file, 0, SEEK_END));
  // Without FM_LSEEK, vfs_llseek answers -ESPIPE, and f_pos stays at the 100 the earlier seek
  // left.
  g.file.f_mode &= ~FM_LSEEK;
  EXPECT_EQ(-ESPIPE, vfs_llseek(&g.file, 0, SEEK_SET));
  EXPECT_EQ(100, g.file.f_pos);
}

// Three 10-byte segments. iov_shorten returns how many segments hold the first `to` bytes and
// trims the last one kept: 11 keeps two, with the second cut to 1; 31 exceeds the 30-byte total
// and keeps all three at full length. 0 still reports one segment, of length 0, which keeps
// iov[kept - 1] in range.
TEST(IovShorten, KeepsTheSegmentsThatCarryTheLimit) {
  struct Case {
    size_t to;
    unsigned long kept;
    u32 last_len;
  } cases[] = {{0, 1, 0}, {5, 1, 5}, {10, 1, 10}, {11, 2, 1}, {30, 3, 10}, {31, 3, 10}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.to);
    // Rebuilt for each case because iov_shorten rewrites the lengths. The bases are null since
    // only lengths are checked.
    struct iovec iov[3] = {{nullptr, 10}, {nullptr, 10}, {nullptr, 10}};
    EXPECT_EQ(c.kept, iov_shorten(iov, 3, c.to));
    EXPECT_EQ(c.last_len, iov[c.kept - 1].len);
  }
}

}  // namespace
