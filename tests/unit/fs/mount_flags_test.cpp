// mount(2)'s flag word: the per-mount flags, the flags handed to the super block, and the
// operation the word selects.
#include <gtest/gtest.h>

#include <vorex/mount.h>

#include "fs/namespace_mount_flags.h"

namespace {

// Short aliases keep the table rows on one line.
constexpr int RELATIME = MNT_RELATIME, NOATIME = MNT_NOATIME, RO = MNT_READONLY;

// One mount(2) word and the decoded result it must produce. propagation is the single propagation
// type selected, or 0 when the word names none or is malformed.
struct row {
  const char *what;
  unsigned long word;
  int cur;  // the target mount's flags (a remount keeps their access-time bits)
  int mnt_flags;
  // The word with its per-mount and access-time bits removed. In the rows shown, the marker upper
  // half is removed as well, and MS_REMOUNT is dropped on a remount.
  unsigned long sb_flags;
  mount_request req;
  int propagation;
};

// The rows fix the operation precedence: remount over bind, bind over propagation, and propagation
// over move. With no access-time bit, a new mount gets RELATIME, and strictatime wins over
// noatime.
const row kRows[] = {
    {"marker and read-only: a plain read-only new mount", 0xC0ED0001ul, 0, RELATIME | RO, MS_RDONLY, MOUNT_REQ_NEW, 0},
    {"marker alone", 0xC0ED0000ul, 0, RELATIME, 0, MOUNT_REQ_NEW, 0},
    // Another upper half is not the marker: its bits stay flags (here three propagation types).
    {"upper half not the marker", 0xC0EE0001ul, 0, RELATIME | RO, 0x808E0001ul, MOUNT_REQ_PROPAGATION, 0},
    {"no atime bit: relatime", 0, 0, RELATIME, 0, MOUNT_REQ_NEW, 0},
    {"noatime without relatime", MS_NOATIME, 0, NOATIME, 0, MOUNT_REQ_NEW, 0},
    {"strictatime: neither", MS_STRICTATIME, 0, 0, 0, MOUNT_REQ_NEW, 0},
    {"strictatime beats noatime", MS_STRICTATIME | MS_NOATIME, 0, 0, 0, MOUNT_REQ_NEW, 0},
    {"per-mount bits stay off the super block",
     MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_NODIRATIME | MS_SYNCHRONOUS | MS_KERNMOUNT | MS_BORN | MS_ACTIVE, 0,
     MNT_NOSUID | MNT_NODEV | MNT_NOEXEC | MNT_NODIRATIME | RELATIME, MS_SYNCHRONOUS, MOUNT_REQ_NEW, 0},
    {"remount naming no atime bit keeps the mount's", MS_REMOUNT | MS_RDONLY, NOATIME | MNT_NODIRATIME | MNT_NOSUID,
     NOATIME | MNT_NODIRATIME | RO, MS_RDONLY, MOUNT_REQ_REMOUNT, 0},
    {"remount naming relatime takes it", MS_REMOUNT | MS_RELATIME, NOATIME, RELATIME, 0, MOUNT_REQ_REMOUNT, 0},
    {"remount naming strictatime clears", MS_REMOUNT | MS_STRICTATIME, NOATIME, 0, 0, MOUNT_REQ_REMOUNT, 0},
    {"remount keeps posixacl and drops the remount bit", MS_REMOUNT | MS_POSIXACL | MS_LAZYTIME, RELATIME, RELATIME,
     MS_POSIXACL | MS_LAZYTIME, MOUNT_REQ_REMOUNT, 0},
    {"remount wins over bind", MS_REMOUNT | MS_BIND | MS_RDONLY, RELATIME, RELATIME | RO, MS_BIND | MS_RDONLY,
     MOUNT_REQ_REMOUNT, 0},
    {"bind wins over propagation and move", MS_BIND | MS_REC | MS_SHARED | MS_MOVE, 0, RELATIME,
     MS_BIND | MS_REC | MS_SHARED | MS_MOVE, MOUNT_REQ_BIND, 0},
    {"private", MS_PRIVATE, 0, RELATIME, MS_PRIVATE, MOUNT_REQ_PROPAGATION, MS_PRIVATE},
    {"recursive silent shared", MS_SHARED | MS_REC | MS_SILENT, 0, RELATIME, MS_SHARED | MS_REC | MS_SILENT,
     MOUNT_REQ_PROPAGATION, MS_SHARED},
    {"private with nosuid is still a propagation change", MS_PRIVATE | MS_NOSUID, 0, RELATIME | MNT_NOSUID,
     MS_PRIVATE, MOUNT_REQ_PROPAGATION, MS_PRIVATE},
    {"private and shared: malformed", MS_PRIVATE | MS_SHARED, 0, RELATIME, MS_PRIVATE | MS_SHARED,
     MOUNT_REQ_PROPAGATION, 0},
    {"slave with read-only: malformed", MS_SLAVE | MS_RDONLY, 0, RELATIME | RO, MS_SLAVE | MS_RDONLY,
     MOUNT_REQ_PROPAGATION, 0},
    {"unbindable with move: propagation first, malformed", MS_UNBINDABLE | MS_MOVE, 0, RELATIME,
     MS_UNBINDABLE | MS_MOVE, MOUNT_REQ_PROPAGATION, 0},
    {"move", MS_MOVE, 0, RELATIME, MS_MOVE, MOUNT_REQ_MOVE, 0},
};

TEST(MountFlags, WordsDecode) {
  for (const row &r : kRows) {
    // Names the failing row in every expectation message.
    SCOPED_TRACE(r.what);
    // out is left uninitialised, so every row depends on the decoder writing all four checked
    // fields.
    mount_request_flags out;
    mount_flags_decode(r.word, r.cur, &out);
    EXPECT_EQ(r.mnt_flags, out.mnt_flags);
    EXPECT_EQ(r.sb_flags, out.sb_flags);
    EXPECT_EQ(r.req, out.req);
    EXPECT_EQ(r.propagation, out.propagation);
  }
}

}  // namespace
