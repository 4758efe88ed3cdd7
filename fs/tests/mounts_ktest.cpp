// The mount tables of /proc ("mounts") read in small pieces while the tree changes under the
// reader: the position a reader had cached is dropped once the namespace's event moved, so the
// reading goes on from the same line number of the new list, never from a mount that is gone.
#include <vorex/fcntl.h>
#include <vorex/ktest.h>
#include <vorex/printk.h>
#include <vorex/string.h>
#include <vorex/syscalls.h>

#include "fs/tests/mount_calls_fixture.h"

using namespace mount_fixture;

namespace {

char text[2048];

// Reads `fd` a byte at a time into text from `at` through the end of line number `lines` (from
// 1; 0: to the end of the file): the new fill level.
size_t read_lines(long fd, size_t at, int lines) {
  while (at + 1 < sizeof(text) && sys_read((unsigned)fd, text + at, 1) == 1) {
    at++;
    if (text[at - 1] == '\n' && lines && !--lines) break;
  }
  text[at] = 0;
  return at;
}

}  // namespace

KTEST_LATE(mounts, reader_restarts_after_tree_change) {
  mount_sandbox s;
  KASSERT_TRUE(s.ok);
  KASSERT_EQ(0l, sys_mkdir("/proc", 0555));
  KASSERT_EQ(0l, sys_mount("proc", "/proc", "proc", 0, nullptr));
  static const char *const names[] = {"/a", "/b", "/c", "/d"};
  for (const char *n : names) {
    KASSERT_EQ(0l, sys_mkdir(n, 0755));
    KASSERT_EQ(0l, sys_mount(n + 1, n, "ramfs", 0, nullptr));
  }
  long fd = sys_open("/proc/self/mounts", O_RDONLY, 0);
  KASSERT_TRUE(fd >= 0);
  // The sandbox's root, /proc and /a; then /a goes, and the fourth line of the new list is /c.
  size_t n = read_lines(fd, 0, 3);
  KEXPECT_EQ(0l, sys_umount("/a", 0));
  n = read_lines(fd, n, 0);
  sys_close((unsigned)fd);
  static const char want[] =
      "sandbox / ramfs rw 0 0\n"
      "proc /proc proc rw,relatime 0 0\n"
      "a /a ramfs rw,relatime 0 0\n"
      "c /c ramfs rw,relatime 0 0\n"
      "d /d ramfs rw,relatime 0 0\n";
  KEXPECT_EQ(0, strcmp(want, text));
  if (strcmp(want, text)) printk("mounts: read\n%s", text);

  // Unchanged, the cached position serves a reader that goes on where it stopped.
  fd = sys_open("/proc/self/mounts", O_RDONLY, 0);
  KASSERT_TRUE(fd >= 0);
  n = read_lines(fd, 0, 2);
  n = read_lines(fd, n, 0);
  sys_close((unsigned)fd);
  KEXPECT_EQ(0, strcmp("sandbox / ramfs rw 0 0\nproc /proc proc rw,relatime 0 0\nb /b ramfs rw,relatime 0 0\n"
                       "c /c ramfs rw,relatime 0 0\nd /d ramfs rw,relatime 0 0\n",
                       text));
}
