/* Process creation and its rules as a program meets them: fork and the wait status, the clone
 * and unshare flag checks, supplementary groups and capability sets. */
#define _GNU_SOURCE
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "utest.h"

/* The capget/capset records as the kernel's ABI has them (version 3: two 32-bit words per set). */
#define CAP_VERSION_3 0x20080522
#define CAP_KILL 5
struct cap_header {
  unsigned int version;
  int pid;
};
struct cap_data {
  unsigned int effective, permitted, inheritable;
};

UTEST(process, fork_exit_status_through_wait4) {
  pid_t pid = fork();
  UASSERT_TRUE(pid >= 0);
  if (pid == 0) _exit(7);
  int status = -1;
  struct rusage ru;
  UEXPECT_EQ(pid, wait4(pid, &status, 0, &ru));
  UEXPECT_EQ(0x0700, status);
  /* Reaped: nothing is left to wait for. */
  UEXPECT_ERRNO(ECHILD, wait4(-1, &status, 0, 0));
}

UTEST(process, death_by_signal_status) {
  pid_t pid = fork();
  UASSERT_TRUE(pid >= 0);
  if (pid == 0) {
    for (;;) pause();
  }
  UEXPECT_EQ(0, kill(pid, SIGKILL));
  int status = -1;
  UEXPECT_EQ(pid, wait4(pid, &status, 0, 0));
  UEXPECT_EQ(SIGKILL, status);
}

/* A bare clone with `flags`; a child it should not have made leaves at once. */
static long bare_clone(unsigned long flags) {
  long r = syscall(SYS_clone, flags | SIGCHLD, 0, 0, 0, 0);
  if (r == 0) _exit(99);
  if (r > 0) waitpid((pid_t)r, 0, 0);
  return r;
}

UTEST(process, clone_and_unshare_flag_rules) {
  static const unsigned long refused[] = {
      CLONE_SIGHAND,            /* shared handlers need a shared address space */
      CLONE_THREAD | CLONE_VM,  /* a thread needs shared handlers */
      CLONE_NEWNS | CLONE_FS,   /* a new mount namespace cannot share the root */
  };
  for (unsigned i = 0; i < sizeof(refused) / sizeof(refused[0]); i++)
    UEXPECT_ERRNO(EINVAL, bare_clone(refused[i]));
  /* unshare: an unknown flag is refused; the shares of a lone process are its own already. */
  UEXPECT_ERRNO(EINVAL, unshare(0x80));
  UEXPECT_EQ(0, unshare(CLONE_VM | CLONE_SIGHAND | CLONE_FILES | CLONE_FS));
}

UTEST(process, supplementary_groups) {
  static gid_t many[65537];
  const gid_t three[] = {10, 20, 30};
  gid_t back[8] = {0};
  UEXPECT_ERRNO(EINVAL, setgroups(65537, many));
  UASSERT_EQ(0, setgroups(3, three));
  UEXPECT_EQ(3, getgroups(0, 0));
  UEXPECT_ERRNO(EINVAL, getgroups(2, back));
  UASSERT_EQ(3, getgroups(8, back));
  UEXPECT_EQ(10, back[0]);
  UEXPECT_EQ(20, back[1]);
  UEXPECT_EQ(30, back[2]);
  /* The largest list is accepted. */
  UEXPECT_EQ(0, setgroups(65536, many));
  UEXPECT_EQ(65536, getgroups(0, 0));
}

static long capget_of(pid_t pid, struct cap_data data[2]) {
  struct cap_header hdr = {CAP_VERSION_3, pid};
  return syscall(SYS_capget, &hdr, data);
}

UTEST(process, capget_reads_another_task) {
  struct cap_data own[2], other[2];
  UASSERT_EQ(0, capget_of(0, own));
  UASSERT_TRUE(own[0].effective & (1u << CAP_KILL));
  pid_t pid = fork();
  UASSERT_TRUE(pid >= 0);
  if (pid == 0) {
    /* The child drops CAP_KILL from its effective set, then stops for the parent to look. */
    struct cap_header hdr = {CAP_VERSION_3, 0};
    struct cap_data d[2];
    if (syscall(SYS_capget, &hdr, d)) _exit(1);
    d[0].effective &= ~(1u << CAP_KILL);
    if (syscall(SYS_capset, &hdr, d)) _exit(2);
    raise(SIGSTOP);
    _exit(0);
  }
  int status = 0;
  UASSERT_EQ(pid, waitpid(pid, &status, WUNTRACED));
  UASSERT_TRUE(WIFSTOPPED(status));
  UEXPECT_EQ(0, capget_of(pid, other));
  UEXPECT_EQ(own[0].effective & ~(1u << CAP_KILL), other[0].effective);
  UEXPECT_EQ(own[0].permitted, other[0].permitted);
  UEXPECT_EQ(own[1].effective, other[1].effective);
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  UEXPECT_ERRNO(ESRCH, capget_of(pid, other));
}
