// Exec through the "#!" loader (registered at start-up): the nesting limit counted in scripts
// that end in a program (the probe handler stands for it), and a script reached through a
// close-on-exec descriptor, whose name would be gone when its interpreter opened it.
#include <vorex/binfmts.h>
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/ktest.h>
#include <vorex/namei.h>
#include <vorex/sprintf.h>
#include <vorex/syscalls.h>

#include "fs/tests/exec_fixture.h"

KTEST_LATE(exec_scripts, five_scripts_run_six_are_too_deep) {
  exec_fs fs;
  KASSERT_EQ(0, fs.err);
  KASSERT_EQ(0, fs.make("prog", "VXT probe program\n"));
  // s1 runs s0 ... s5 runs s4; s0 runs the program: s4 heads five scripts, s5 six.
  char name[8], text[32];
  for (int i = 0; i <= 5; i++) {
    snprintf(name, sizeof(name), "s%d", i);
    if (i == 0)
      snprintf(text, sizeof(text), "#!/prog\n");
    else
      snprintf(text, sizeof(text), "#!/s%d\n", i - 1);
    KASSERT_EQ(0, fs.make(name, text));
  }
  const char *argv[] = {"x", nullptr};
  KEXPECT_EQ(PROBE_REACHED, do_execve("/s0", argv, nullptr));
  KEXPECT_EQ(PROBE_REACHED, do_execve("/s4", argv, nullptr));
  KEXPECT_EQ(-ELOOP, do_execve("/s5", argv, nullptr));
}

KTEST_LATE(exec_scripts, cloexec_script_descriptor) {
  exec_fs fs;
  KASSERT_EQ(0, fs.make("prog", "VXT probe program\n"));
  KASSERT_EQ(0, fs.make("script", "#!/prog\n"));
  const char *argv[] = {"x", nullptr};
  int fd = (int)sys_open("/script", O_RDONLY, 0);
  int cfd = (int)sys_open("/script", O_RDONLY | O_CLOEXEC, 0);
  KASSERT_TRUE(fd >= 0 && cfd >= 0);
  KEXPECT_EQ(PROBE_REACHED, do_execveat(fd, getname_kernel(""), argv, nullptr, AT_EMPTY_PATH));
  KEXPECT_EQ(-ENOENT, do_execveat(cfd, getname_kernel(""), argv, nullptr, AT_EMPTY_PATH));
  sys_close((unsigned)fd);
  sys_close((unsigned)cfd);
}
