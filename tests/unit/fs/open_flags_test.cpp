// The translation of open(2)'s flags into an open request: access masks, the walk intent and
// lookup flags, the path-only and temporary-file rules, and the creation mode.
#include <gtest/gtest.h>

#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/fs.h>
#include <vorex/open.h>
#include <vorex/namei.h>

namespace {

// One open(2) flag word and the request it must build.
struct row {
  const char *what;
  int flags;
  // Rows with a nonzero err check only the error code.
  int err;           // 0: the fields below are checked
  int open_flag;
  int acc_mode;
  int intent;
  int lookup_flags;
};

constexpr int R = MAY_READ, W = MAY_WRITE, A = MAY_APPEND;
constexpr int F = LK_FOLLOW, D = LK_DIRECTORY;

// Rows of note: access mode 3 counts as read-write, and O_TRUNC adds write access. O_NOFOLLOW
// removes LK_FOLLOW and O_DIRECTORY adds LK_DIRECTORY. O_PATH keeps only itself, O_DIRECTORY and
// O_NOFOLLOW, with no access and no intent. O_TMPFILE needs write access, forbids O_CREAT, and
// implies a directory lookup.
const row kRows[] = {
    {"read-only", O_RDONLY, 0, O_RDONLY, R, LK_OPEN, F},
    {"write-only", O_WRONLY, 0, O_WRONLY, W, LK_OPEN, F},
    {"read-write", O_RDWR, 0, O_RDWR, R | W, LK_OPEN, F},
    {"access mode 3", 3, 0, 3, R | W, LK_OPEN, F},
    {"truncate adds write", O_RDONLY | O_TRUNC, 0, O_TRUNC, R | W, LK_OPEN, F},
    {"append", O_WRONLY | O_APPEND, 0, O_WRONLY | O_APPEND, W | A, LK_OPEN, F},
    {"create", O_WRONLY | O_CREAT, 0, O_WRONLY | O_CREAT, W, LK_OPEN | LK_CREATE, F},
    {"exclusive create", O_CREAT | O_EXCL, 0, O_CREAT | O_EXCL, R, LK_OPEN | LK_CREATE | LK_EXCL, F},
    {"O_EXCL alone", O_EXCL, 0, O_EXCL, R, LK_OPEN, F},
    {"directory, no follow", O_DIRECTORY | O_NOFOLLOW, 0, O_DIRECTORY | O_NOFOLLOW, R, LK_OPEN, D},
    {"close-on-exec is the descriptor's", O_RDONLY | O_CLOEXEC, 0, O_RDONLY, R, LK_OPEN, F},
    {"the no-notify bit is never taken", O_RDONLY | (int)FM_NONOTIFY, 0, O_RDONLY, R, LK_OPEN, F},
    {"sync adds data sync", O_WRONLY | __O_SYNC, 0, O_WRONLY | O_SYNC, W, LK_OPEN, F},
    {"path keeps directory and nofollow", O_PATH | O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_DIRECTORY | O_NOFOLLOW,
     0, O_PATH | O_DIRECTORY | O_NOFOLLOW, 0, 0, D},
    {"path alone", O_PATH, 0, O_PATH, 0, 0, F},
    {"temporary file", O_TMPFILE | O_RDWR, 0, O_TMPFILE | O_RDWR, R | W, LK_OPEN, F | D},
    {"temporary file, write-only, exclusive", O_TMPFILE | O_WRONLY | O_EXCL, 0, O_TMPFILE | O_WRONLY | O_EXCL, W,
     LK_OPEN, F | D},
    {"temporary-file bit without O_DIRECTORY", __O_TMPFILE | O_RDWR, -EINVAL, 0, 0, 0, 0},
    {"temporary file with O_CREAT", O_TMPFILE | O_CREAT | O_RDWR, -EINVAL, 0, 0, 0, 0},
    {"temporary file read-only", O_TMPFILE | O_RDONLY, -EINVAL, 0, 0, 0, 0},
    {"temporary file with path", O_TMPFILE | O_PATH | O_RDWR, 0, O_TMPFILE | O_PATH | O_RDWR, R | W, 0, F | D},
};

TEST(OpenFlags, Table) {
  for (const row &r : kRows) {
    SCOPED_TRACE(r.what);
    struct open_intent op = {};
    // The mode argument does not matter for these rows; it is checked in the next test.
    int err = build_open_intent(r.flags, 0644, &op);
    // ASSERT stops the row on a wrong error code, because the other fields mean nothing then.
    ASSERT_EQ(r.err, err);
    if (err) continue;
    EXPECT_EQ(r.open_flag, op.open_flag);
    EXPECT_EQ(r.acc_mode, op.acc_mode);
    EXPECT_EQ(r.intent, op.intent);
    EXPECT_EQ(r.lookup_flags, op.lookup_flags);
  }
}

TEST(OpenFlags, CreationModeIsARegularFileOnlyWhenCreating) {
  struct open_intent op = {};
  ASSERT_EQ(0, build_open_intent(O_CREAT | O_WRONLY, 0xffff, &op));
  // 0xffff masked to its permission bits gives 07777, and S_IFREG is then added.
  EXPECT_EQ(S_IFREG | 07777, op.mode);  // the type bits of the argument are not the caller's to give
  ASSERT_EQ(0, build_open_intent(O_TMPFILE | O_RDWR, 0600, &op));
  EXPECT_EQ(S_IFREG | 0600, op.mode);
  // op still holds the previous mode, so a result of 0 shows that the builder clears the mode when
  // neither O_CREAT nor O_TMPFILE is given.
  ASSERT_EQ(0, build_open_intent(O_RDWR, 0600, &op));
  EXPECT_EQ(0, op.mode);
}

}  // namespace
