// fcntl's lock records and the lock-listing line, over hand-made records.
#include <gtest/gtest.h>

#include <string>

#include <vorex/errno.h>
#include <vorex/filelock.h>
#include <vorex/mount.h>
#include <vorex/pid.h>
#include <vorex/seq_file.h>

// The listing asks the pid of a lock's process as the reader sees it; here every process is seen
// as this number.
static pid_t reader_sees = 0;
// Every lock listing calls this for a lock's process; it ignores which pid it is given and returns
// reader_sees, so a test chooses the number printed by setting that variable.
pid_t pid_vnr(struct pid *) { return reader_sees; }

namespace {

// One call of flock_range: the whence, base, start and len inputs, the expected error, and, only
// when the error is 0, the expected inclusive first and last byte.
struct range_case {
  int whence;
  loff_t base, start, len;
  int error;
  loff_t first, last;
};

TEST(FlockRange, WhenceStartAndLength) {
  // A negative length covers the bytes just before start: 10 and -5 give 5..9, 10 and -10 give
  // 0..9, and -11 would begin at -1, so it is refused; a length of 0 runs to OFFSET_MAX.
  const range_case cases[] = {
      {SEEK_SET, 0, 10, -5, 0, 5, 9},
      {SEEK_SET, 0, 10, -10, 0, 0, 9},
      {SEEK_SET, 0, 10, -11, -EINVAL, 0, 0},
      {SEEK_SET, 0, 7, 0, 0, 7, OFFSET_MAX},
      {SEEK_SET, 0, 0, 1, 0, 0, 0},
      {SEEK_SET, 0, -1, 5, -EINVAL, 0, 0},
      {3, 0, 0, 1, -EINVAL, 0, 0},
      {-1, 0, 0, 1, -EINVAL, 0, 0},
      // SEEK_END of a 100-byte file, SEEK_CUR at position 40.
      {SEEK_END, 100, -10, 5, 0, 90, 94},
      {SEEK_END, 100, -101, 5, -EINVAL, 0, 0},
      {SEEK_CUR, 40, 2, 3, 0, 42, 44},
      // Sums beyond the largest offset are refused, never wrapped.
      {SEEK_SET, 0, OFFSET_MAX, 2, -EOVERFLOW, 0, 0},
      {SEEK_SET, 0, OFFSET_MAX, 1, 0, OFFSET_MAX, OFFSET_MAX},
      {SEEK_CUR, OFFSET_MAX, 1, 1, -EOVERFLOW, 0, 0},
      {SEEK_END, 10, OFFSET_MAX, 0, -EOVERFLOW, 0, 0},
      {SEEK_SET, 0, 5, OFFSET_MAX, -EOVERFLOW, 0, 0},
      {SEEK_SET, 0, OFFSET_MAX, -OFFSET_MAX - 1, -EINVAL, 0, 0},
  };
  for (const auto &c : cases) {
    // The -7 values let a failing case show that neither output was touched.
    loff_t first = -7, last = -7;
    int err = flock_range(c.whence, c.base, c.start, c.len, &first, &last);
    SCOPED_TRACE(testing::Message() << "whence " << c.whence << " base " << c.base << " start " << c.start
                                    << " len " << c.len);
    EXPECT_EQ(c.error, err);
    if (!c.error) {
      EXPECT_EQ(c.first, first);
      EXPECT_EQ(c.last, last);
    } else {
      EXPECT_EQ(-7, first);  // nothing written on failure
      EXPECT_EQ(-7, last);
    }
  }
}

// The zero-initialised record leaves fl_file and fl_pid_ref null unless a test sets them.
struct file_lock make_lock(unsigned int flags, unsigned char type, loff_t start, loff_t end, unsigned int pid) {
  struct file_lock fl = {};
  fl.fl_flags = flags;
  fl.fl_type = type;
  fl.fl_start = start;
  fl.fl_end = end;
  fl.fl_pid = pid;
  return fl;
}

TEST(FlockAnswer, RecordsOfBothWidths) {
  struct flock narrow = {};
  struct flock64 wide = {};
  // A lock to the end of any file is answered with length 0.
  struct file_lock fl = make_lock(FL_POSIX, F_WRLCK, 7, OFFSET_MAX, 300);
  // An end of OFFSET_MAX comes back as length 0 rather than as a byte count.
  ASSERT_EQ(0, posix_lock_to_flock(&narrow, &fl));
  EXPECT_EQ(F_WRLCK, narrow.l_type);
  EXPECT_EQ(SEEK_SET, narrow.l_whence);
  EXPECT_EQ(7, narrow.l_start);
  EXPECT_EQ(0, narrow.l_len);
  EXPECT_EQ(300, narrow.l_pid);

  // An open-file lock has no process to name.
  fl = make_lock(FL_POSIX | FL_OFDLCK, F_RDLCK, 10, 19, 300);
  // The end is inclusive, so 10..19 has length 19 - 10 + 1 = 10.
  posix_lock_to_flock64(&wide, &fl);
  EXPECT_EQ(-1, wide.l_pid);
  EXPECT_EQ(10, wide.l_start);
  EXPECT_EQ(10, wide.l_len);

  // Beyond 2^31 - 1 the 32-bit record cannot tell, the 64-bit one can.
  const struct {
    loff_t start, end;
    int error;
  } cases[] = {
      {0x7fffffff, 0x7fffffff, 0},
      {0x7fffffff, OFFSET_MAX, 0},
      {0x80000000LL, 0x80000000LL, -EOVERFLOW},
      {0x80000000LL, OFFSET_MAX, -EOVERFLOW},
      {0, 0x80000000LL, -EOVERFLOW},
  };
  // The 32-bit record is refused once the start or the end passes 0x7fffffff; an end of OFFSET_MAX
  // is still accepted because it is written as length 0. The 64-bit record keeps the start in
  // every case.
  for (const auto &c : cases) {
    fl = make_lock(FL_POSIX, F_WRLCK, c.start, c.end, 1);
    // Clearing narrow keeps one case's fields from leaking into the next.
    narrow = {};
    EXPECT_EQ(c.error, posix_lock_to_flock(&narrow, &fl)) << c.start << ".." << c.end;
    posix_lock_to_flock64(&wide, &fl);
    EXPECT_EQ(c.start, wide.l_start);
  }
  fl = make_lock(FL_POSIX, F_WRLCK, 0x80000000LL, 0x80000000LL, 1);
  // l_start is set before a refused conversion so the next check can see that the record was left
  // alone.
  narrow.l_start = 5;
  ASSERT_EQ(-EOVERFLOW, posix_lock_to_flock(&narrow, &fl));
  EXPECT_EQ(5, narrow.l_start);  // left as it was

  // The 32-bit record widens with its signs.
  struct flock in = {};
  in.l_type = F_RDLCK;
  in.l_whence = SEEK_END;
  in.l_start = -10;
  in.l_len = -3;
  in.l_pid = 44;
  // The negative start and length must survive the widening unchanged.
  flock_widen(&wide, &in);
  EXPECT_EQ(-10, wide.l_start);
  EXPECT_EQ(-3, wide.l_len);
  EXPECT_EQ(SEEK_END, wide.l_whence);
  EXPECT_EQ(44, wide.l_pid);
}

// Hand-made inodes and files to list locks over.
struct listing : testing::Test {
  struct super_block sb = {};
  struct inode inode = {};
  struct file file = {};
  char buf[512] = {};
  struct seq_file m = {};

  void SetUp() override {
    // The device number is the major shifted left by 20, OR the minor; 0x1f and 3 appear in the
    // line as "1f:03".
    sb.s_dev = (0x1fu << 20) | 3;
    inode.i_sb = &sb;
    inode.i_ino = 1234;
    inode.i_mode = S_IFREG | 0644;
    file.f_inode = &inode;
    reader_sees = 0;
  }
  std::string line(struct file_lock *fl, loff_t id, const char *pfx = "") {
    // The seq_file is reset on every call so that count starts at 0; only the bytes written are
    // returned.
    m = {};
    m.buf = buf;
    m.size = sizeof(buf);
    lock_get_status(&m, fl, id, pfx);
    return std::string(buf, m.count);
  }
};

TEST_F(listing, PosixFlockAndWaiters) {
  struct file_lock fl = make_lock(FL_POSIX, F_WRLCK, 0, 99, 200);
  fl.fl_file = &file;
  // The fields in order are the id, the kind, ADVISORY or MANDATORY, the type, the pid,
  // device:inode, the start and the end.
  EXPECT_EQ("1: POSIX  ADVISORY  WRITE 200 1f:03:1234 0 99\n", line(&fl, 1));
  // An end of OFFSET_MAX is printed as EOF.
  fl.fl_end = OFFSET_MAX;
  fl.fl_start = 5;
  EXPECT_EQ("1: POSIX  ADVISORY  WRITE 200 1f:03:1234 5 EOF\n", line(&fl, 1));

  struct file_lock fk = make_lock(FL_FLOCK, F_RDLCK, 0, OFFSET_MAX, 201);
  fk.fl_file = &file;
  EXPECT_EQ("2: FLOCK  ADVISORY  READ  201 1f:03:1234 0 EOF\n", line(&fk, 2));
  struct file_lock waiter = make_lock(FL_FLOCK | FL_SLEEP, F_WRLCK, 0, OFFSET_MAX, 202);
  waiter.fl_file = &file;
  // The prefix goes straight after "id:", which is how a waiter is shown under the lock it waits
  // on.
  EXPECT_EQ("2: -> FLOCK  ADVISORY  WRITE 202 1f:03:1234 0 EOF\n", line(&waiter, 2, " ->"));

  // A held process reference wins over the recorded number.
  reader_sees = 77;
  // Any non-null address will do here, because the pid_vnr above never reads its argument.
  fk.fl_pid_ref = reinterpret_cast<struct pid *>(&sb);
  EXPECT_EQ("2: FLOCK  ADVISORY  READ  77 1f:03:1234 0 EOF\n", line(&fk, 2));
}

TEST_F(listing, KindsAndAccess) {
  const struct {
    unsigned int flags;
    unsigned char type;
    bool with_file;
    const char *want;
  } cases[] = {
      {FL_POSIX | FL_OFDLCK, F_RDLCK, true, "3: OFDLCK ADVISORY  READ  9 1f:03:1234 0 9\n"},
      {FL_POSIX | FL_ACCESS, F_RDLCK, true, "3: ACCESS ADVISORY  READ  9 1f:03:1234 0 9\n"},
      {FL_POSIX, F_WRLCK, false, "3: POSIX  *NOINODE* WRITE 9 <none>:0 0 9\n"},
      {FL_FLOCK, LOCK_MAND | LOCK_READ | LOCK_WRITE, true, "3: FLOCK  MSNFS     RW    9 1f:03:1234 0 EOF\n"},
      {FL_FLOCK, LOCK_MAND | LOCK_READ, true, "3: FLOCK  MSNFS     READ  9 1f:03:1234 0 EOF\n"},
      {FL_FLOCK, LOCK_MAND | LOCK_WRITE, true, "3: FLOCK  MSNFS     WRITE 9 1f:03:1234 0 EOF\n"},
      {FL_FLOCK, LOCK_MAND, true, "3: FLOCK  MSNFS     NONE  9 1f:03:1234 0 EOF\n"},
      // Leases are listed by the same line (this kernel grants none yet).
      {FL_LEASE | FL_DOWNGRADE_PENDING, F_WRLCK, true, "3: LEASE  BREAKING  READ  9 1f:03:1234 0 EOF\n"},
      {FL_LEASE | FL_UNLOCK_PENDING, F_UNLCK, true, "3: LEASE  BREAKING  UNLCK 9 1f:03:1234 0 EOF\n"},
      {FL_LEASE, F_WRLCK, true, "3: LEASE  ACTIVE    WRITE 9 1f:03:1234 0 EOF\n"},
      {FL_LEASE, F_RDLCK, false, "3: LEASE  BREAKER   READ  9 <none>:0 0 EOF\n"},
      {FL_DELEG | FL_LEASE, F_RDLCK, true, "3: DELEG  ACTIVE    READ  9 1f:03:1234 0 EOF\n"},
      {0, F_RDLCK, true, "3: UNKNOWN UNKNOWN  READ  9 1f:03:1234 0 EOF\n"},
  };
  for (const auto &c : cases) {
    struct file_lock fl = make_lock(c.flags, c.type, 0, 9, 9);
    fl.fl_file = c.with_file ? &file : nullptr;
    EXPECT_EQ(c.want, line(&fl, 3)) << std::hex << c.flags;
  }
}

TEST_F(listing, DevicesAndMandatoryFiles) {
  // Major 8 and minor 17 print as "08:11": the numbers are in hex and padded to two digits.
  sb.s_dev = (8u << 20) | 17;
  struct file_lock fl = make_lock(FL_POSIX, F_RDLCK, 0, 0, 1);
  fl.fl_file = &file;
  EXPECT_EQ("4: POSIX  ADVISORY  READ  1 08:11:1234 0 0\n", line(&fl, 4));
  // Values wider than two hex digits are printed in full: 0xabc and 0x12345.
  sb.s_dev = (0xabcu << 20) | 0x12345;
  EXPECT_EQ("4: POSIX  ADVISORY  READ  1 abc:12345:1234 0 0\n", line(&fl, 4));
  // Set-group-id without group execute on a mount that allows it.
  sb.s_dev = 0;
  sb.s_flags = MS_MANDLOCK;
  inode.i_mode = S_IFREG | S_ISGID | 0644;
  // The comma expression sets fl_type to F_WRLCK before the record is passed, and the lines after
  // it keep that type. Set-group-id without group execute, on a MS_MANDLOCK mount, shows
  // MANDATORY.
  EXPECT_EQ("4: POSIX  MANDATORY WRITE 1 00:00:1234 0 0\n", line(&(fl.fl_type = F_WRLCK, fl), 4));
  // Mode 0654 has group execute set, so the lock is listed as advisory again.
  inode.i_mode = S_IFREG | S_ISGID | 0654;
  EXPECT_EQ("4: POSIX  ADVISORY  WRITE 1 00:00:1234 0 0\n", line(&fl, 4));
  // Without MS_MANDLOCK on the mount, the same set-group-id mode stays advisory.
  sb.s_flags = 0;
  inode.i_mode = S_IFREG | S_ISGID | 0644;
  EXPECT_EQ("4: POSIX  ADVISORY  WRITE 1 00:00:1234 0 0\n", line(&fl, 4));
}

}  // namespace
