// The statfs family's user records: the 32-bit record's overflow rules, the 64-bit record, the
// reported flags; ustat's device numbers; the escapes of the mount tables' text fields.
#include <gtest/gtest.h>

#include <cstring>

#include <vorex/errno.h>
#include <vorex/mount.h>
#include <vorex/seq_file.h>
#include <vorex/stat.h>
#include <vorex/statfs.h>

namespace {

// A status whose every count fits in 32 bits; the overflow cases change one field from it. Its
// flags ST_VALID | ST_RELATIME appear in the record as 0x1020.
struct kstatfs ramfs_like() {
  struct kstatfs st = {};
  st.f_type = 0x858458f6;
  st.f_bsize = 4096;
  st.f_frsize = 4096;
  st.f_blocks = 100;
  st.f_bfree = 60;
  st.f_bavail = 50;
  st.f_files = 1000;
  st.f_ffree = 900;
  st.f_fsid[0] = 7;
  st.f_fsid[1] = 8;
  st.f_namelen = 255;
  st.f_flags = ST_VALID | ST_RELATIME;
  return st;
}

TEST(StatfsRecords, NativeRecordCopiesEveryFieldAndZeroesTheSpares) {
  struct kstatfs st = ramfs_like();
  struct statfs_record rec;
  // Filled with 0xa5 first, so spares left unwritten would show.
  memset(&rec, 0xa5, sizeof(rec));
  ASSERT_EQ(0, statfs_to_record(&st, &rec));
  EXPECT_EQ(0x858458f6u, rec.f_type);
  EXPECT_EQ(4096u, rec.f_bsize);
  EXPECT_EQ(4096u, rec.f_frsize);
  EXPECT_EQ(100u, rec.f_blocks);
  EXPECT_EQ(60u, rec.f_bfree);
  EXPECT_EQ(50u, rec.f_bavail);
  EXPECT_EQ(1000u, rec.f_files);
  EXPECT_EQ(900u, rec.f_ffree);
  EXPECT_EQ(7u, rec.f_fsid[0]);
  EXPECT_EQ(8u, rec.f_fsid[1]);
  EXPECT_EQ(255u, rec.f_namelen);
  EXPECT_EQ(0x1020u, rec.f_flags);
  for (u32 spare : rec.f_spare) EXPECT_EQ(0u, spare);
}

// What the 32-bit record cannot carry; the 64-bit record carries all of it.
TEST(StatfsRecords, NativeRecordOverflowRules) {
  // A count of 2^32 blocks of any kind is refused, while 2^32 - 1 is accepted. Negative sizes are
  // refused. File counts are refused at 2^32, except when both are all ones, which passes and
  // shows as 0xffffffff.
  static const struct {
    const char *what;
    void (*change)(struct kstatfs *);
    int want;
    u32 files;  // what the record shows for the file nodes when it succeeds
  } cases[] = {
      {"2^32 blocks", [](struct kstatfs *s) { s->f_blocks = 1ull << 32; }, -EOVERFLOW, 0},
      {"2^32 free blocks", [](struct kstatfs *s) { s->f_bfree = 1ull << 32; }, -EOVERFLOW, 0},
      {"2^32 available blocks", [](struct kstatfs *s) { s->f_bavail = 1ull << 32; }, -EOVERFLOW, 0},
      {"2^32 - 1 blocks", [](struct kstatfs *s) { s->f_blocks = 0xffffffffull; }, 0, 1000},
      {"negative block size", [](struct kstatfs *s) { s->f_bsize = -4096; }, -EOVERFLOW, 0},
      {"negative fragment size", [](struct kstatfs *s) { s->f_frsize = -1; }, -EOVERFLOW, 0},
      {"2^32 file nodes", [](struct kstatfs *s) { s->f_files = 1ull << 32; }, -EOVERFLOW, 0},
      {"2^32 free file nodes", [](struct kstatfs *s) { s->f_ffree = 1ull << 32; }, -EOVERFLOW, 0},
      {"unknown file nodes", [](struct kstatfs *s) { s->f_files = s->f_ffree = ~0ull; }, 0, 0xffffffffu},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    struct kstatfs st = ramfs_like();
    c.change(&st);
    struct statfs_record rec;
    EXPECT_EQ(c.want, statfs_to_record(&st, &rec));
    // The file count is compared only on success; a refused record's contents are not checked.
    if (c.want == 0) {
      EXPECT_EQ(c.files, rec.f_files);
    }
    struct statfs64_record rec64;
    // The 64-bit record gets the same inputs and carries each count unchanged, even the ones the
    // 32-bit record refused. Its return is not checked, and its pads and spares must come back
    // zero.
    memset(&rec64, 0xa5, sizeof(rec64));
    statfs_to_record64(&st, &rec64);
    EXPECT_EQ(st.f_blocks, rec64.f_blocks);
    EXPECT_EQ(st.f_bfree, rec64.f_bfree);
    EXPECT_EQ(st.f_bavail, rec64.f_bavail);
    EXPECT_EQ(st.f_files, rec64.f_files);
    EXPECT_EQ(st.f_ffree, rec64.f_ffree);
    EXPECT_EQ(0u, rec64.f_pad);
    EXPECT_EQ(0u, rec64.f_pad2);
    for (u32 spare : rec64.f_spare) EXPECT_EQ(0u, spare);
  }
}

// The valid bit 0x20 is always present. Read-only adds 0x1, nosuid 0x2, nodev with noexec 0xc,
// noatime with nodiratime 0xc00, and relatime 0x1000.
TEST(StatfsRecords, FlagsComeFromTheMountAndTheSuperBlock) {
  static const struct {
    int mnt;
    unsigned long sb;
    long want;
  } cases[] = {
      {0, 0, 0x20},
      {MNT_RELATIME, 0, 0x1020},
      {MNT_RELATIME | MNT_READONLY, 0, 0x1021},
      {MNT_RELATIME | MNT_NOSUID, 0, 0x1022},
      {MNT_NODEV | MNT_NOEXEC, 0, 0x2c},
      {MNT_NOATIME | MNT_NODIRATIME, 0, 0xc20},
      // The super block's read-only flag is not the mount's: statfs reports the mount's own.
      {0, MS_RDONLY | MS_SYNCHRONOUS | MS_MANDLOCK, 0x70},
      // Internal mount flags never leak.
      {MNT_SHARED | MNT_UNBINDABLE, 0, 0x20},
  };
  for (const auto &c : cases) EXPECT_EQ(c.want, statfs_flags(c.mnt, c.sb)) << std::hex << c.mnt << " " << c.sb;
}

// A user number keeps the minor's low 8 bits at 0-7, the major at 8-19 and the minor's upper bits
// at 20-31. Decoding gives the major above bit 20 and a 20-bit minor, and encoding returns the
// same user number; for example, 0x12345 gives major 0x123, minor 0x45.
TEST(StatfsRecords, UstatDecodesUserDeviceNumbers) {
  static const struct {
    u32 user;
    u32 major, minor;
  } cases[] = {
      {0x0801, 8, 1},
      {0x12345, 0x123, 0x45},
      {0xabc00000u | 0x12345, 0x123, 0xabc45},  // minor bits 20-31 move down by 12
      {0, 0, 0},
  };
  for (const auto &c : cases) {
    dev_t dev = new_decode_dev(c.user);
    EXPECT_EQ(c.major, (u32)(dev >> 20)) << std::hex << c.user;
    EXPECT_EQ(c.minor, (u32)(dev & 0xfffff)) << std::hex << c.user;
    EXPECT_EQ(c.user, new_encode_dev(dev)) << std::hex << c.user;
  }
}

// seq_escape writes each listed character as a backslash and three octal digits: space 040, tab
// 011, newline 012, backslash 134. Comma and equals are not listed and pass through.
TEST(StatfsRecords, MountTableEscapes) {
  static const struct {
    const char *in, *out;
  } cases[] = {
      {"a b", "a\\040b"}, {"a\tb", "a\\011b"}, {"a\\b", "a\\134b"}, {"a\nb", "a\\012b"}, {"a,b=c", "a,b=c"},
  };
  for (const auto &c : cases) {
    char buf[64];
    // Zeroed apart from the buffer and its size, so count starts at 0. The output is read by
    // count, not as a terminated string.
    struct seq_file m = {};
    m.buf = buf;
    m.size = sizeof(buf);
    seq_escape(&m, c.in, " \t\n\\");
    EXPECT_EQ(std::string(c.out), std::string(buf, m.count));
  }
}

}  // namespace
