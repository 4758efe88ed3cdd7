/* prctl as programs use it: the command name, the parent-death signal, the no-new-privileges
 * and dumpable flags, the machine-check policy, the sub-reaper, the memory-map boundaries and the
 * FP mode. */
#define _GNU_SOURCE
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "utest.h"

/* Passes all five arguments straight to the raw prctl system call, so unused slots are zero and
   each case sees the kernel's own -1 and errno. */
static long pr(long option, unsigned long a2, unsigned long a3, unsigned long a4, unsigned long a5) {
  return syscall(SYS_prctl, option, a2, a3, a4, a5);
}

UTEST(prctl, command_name) {
  char name[32];
  UEXPECT_EQ(0, pr(PR_SET_NAME, (unsigned long)"abcdefghijklmnopqrst", 0, 0, 0));
  /* The name given is 20 characters, but only its first 15 come back, followed by a NUL; filling
     the buffer with 'x' first makes a missing terminator fail the strcmp. */
  memset(name, 'x', sizeof(name));
  UEXPECT_EQ(0, pr(PR_GET_NAME, (unsigned long)name, 0, 0, 0));
  UEXPECT_EQ(0, strcmp(name, "abcdefghijklmno"));
  UEXPECT_ERRNO(EFAULT, pr(PR_SET_NAME, 0x80001000ul, 0, 0, 0));
}

UTEST(prctl, argument_rules) {
  /* Each row must fail with EINVAL; the two bare option numbers are named only by their comments. */
  static const struct {
    long option;
    unsigned long a2, a3, a4, a5;
  } refused[] = {
      {5, 0, 0, 0, 0},  /* unaligned-access control */
      {40, 0, 0, 0, 0}, /* tid address */
      {PR_MCE_KILL, 1, 7, 0, 0},
      {PR_MCE_KILL, 3, 0, 0, 0},
      {PR_MCE_KILL, 0, 1, 0, 0},
      {PR_MCE_KILL_GET, 1, 0, 0, 0},
      {PR_SET_PDEATHSIG, 129, 0, 0, 0},
      {PR_SET_NO_NEW_PRIVS, 1, 1, 0, 0},
      {PR_SET_NO_NEW_PRIVS, 2, 0, 0, 0},
      {PR_GET_NO_NEW_PRIVS, 1, 0, 0, 0},
      {PR_SET_DUMPABLE, 2, 0, 0, 0},
      {PR_SET_TIMING, 1, 0, 0, 0},
      {PR_SET_THP_DISABLE, 1, 1, 0, 0},
  };
  for (unsigned i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
    errno = 0;
    long r = pr(refused[i].option, refused[i].a2, refused[i].a3, refused[i].a4, refused[i].a5);
    /* The row index is folded into both sides so a failure report shows which row broke: row 3
       giving errno 0 prints 3022 against 3000, since EINVAL is 22. */
    if (r != -1 || errno != EINVAL) UEXPECT_EQ(1000 * i + EINVAL, 1000 * i + errno);
  }
}

UTEST(prctl, flags_read_back) {
  /* The machine-check policy: a refused policy leaves the process flag set (early stays clear). */
  UEXPECT_ERRNO(EINVAL, pr(PR_MCE_KILL, PR_MCE_KILL_SET, 7, 0, 0));
  /* The refused policy above left the reading at late. */
  UEXPECT_EQ(PR_MCE_KILL_LATE, pr(PR_MCE_KILL_GET, 0, 0, 0, 0));
  UEXPECT_EQ(0, pr(PR_MCE_KILL, PR_MCE_KILL_SET, PR_MCE_KILL_EARLY, 0, 0));
  UEXPECT_EQ(PR_MCE_KILL_EARLY, pr(PR_MCE_KILL_GET, 0, 0, 0, 0));
  UEXPECT_EQ(0, pr(PR_MCE_KILL, PR_MCE_KILL_CLEAR, 0, 0, 0));
  UEXPECT_EQ(PR_MCE_KILL_DEFAULT, pr(PR_MCE_KILL_GET, 0, 0, 0, 0));

  /* Read, set, read back: the flag starts clear and reads 1 once set. */
  UEXPECT_EQ(0, pr(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0));
  UEXPECT_EQ(0, pr(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0));
  UEXPECT_EQ(1, pr(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0));

  UEXPECT_EQ(1, pr(PR_GET_DUMPABLE, 0, 0, 0, 0));
  UEXPECT_EQ(0, pr(PR_SET_DUMPABLE, 0, 0, 0, 0));
  UEXPECT_EQ(0, pr(PR_GET_DUMPABLE, 0, 0, 0, 0));

  UEXPECT_EQ(0, pr(PR_SET_TIMERSLACK, 123456, 0, 0, 0));
  UEXPECT_EQ(123456, pr(PR_GET_TIMERSLACK, 0, 0, 0, 0));
  UEXPECT_EQ(0, pr(PR_SET_THP_DISABLE, 1, 0, 0, 0));
  UEXPECT_EQ(1, pr(PR_GET_THP_DISABLE, 0, 0, 0, 0));

  UEXPECT_EQ(0, pr(PR_GET_SECCOMP, 0, 0, 0, 0));
  UEXPECT_EQ(0, pr(PR_SET_FP_MODE, 1, 0, 0, 0));
  UEXPECT_EQ(1, pr(PR_GET_FP_MODE, 0, 0, 0, 0));
}

/* Written by the handler and polled by the grandchild's wait loop; volatile sig_atomic_t makes the
   loop re-read it after each pause. */
static volatile sig_atomic_t got_usr1;
static void on_usr1(int sig) { got_usr1 = sig; }

UTEST(prctl, parent_death_signal) {
  int sig = -1;
  UEXPECT_EQ(0, pr(PR_SET_PDEATHSIG, SIGUSR2, 0, 0, 0));
  UEXPECT_ERRNO(EINVAL, pr(PR_SET_PDEATHSIG, 129, 0, 0, 0));
  UEXPECT_EQ(0, pr(PR_GET_PDEATHSIG, (unsigned long)&sig, 0, 0, 0));
  UEXPECT_EQ(SIGUSR2, sig);
  /* Cleared so the test process does not keep the signal request for later cases. */
  UEXPECT_EQ(0, pr(PR_SET_PDEATHSIG, 0, 0, 0, 0));

  /* A grandchild asks for SIGUSR1 when its parent (the middle process) ends. */
  int fds[2];
  UASSERT_EQ(0, pipe(fds));
  /* The middle process waits for the grandchild's "r" before exiting, so the death signal is in
     place before the parent ends; the test then blocks on the pipe until the grandchild writes
     "s". */
  pid_t middle = fork();
  if (middle == 0) {
    pid_t child = fork();
    if (child == 0) {
      signal(SIGUSR1, on_usr1);
      pr(PR_SET_PDEATHSIG, SIGUSR1, 0, 0, 0);
      write(fds[1], "r", 1);
      while (!got_usr1) pause();
      write(fds[1], "s", 1);
      _exit(0);
    }
    char c;
    /* Consumes the "r" so the test's own read can only see the "s". */
    read(fds[0], &c, 1);
    _exit(0);
  }
  UEXPECT_EQ(middle, waitpid(middle, 0, 0));
  char c = 0;
  UEXPECT_EQ(1, read(fds[0], &c, 1));
  UEXPECT_EQ('s', c);
  close(fds[0]);
  close(fds[1]);
}

UTEST(prctl, child_subreaper_adopts_orphans) {
  int flag = -1;
  /* As sub-reaper, the test process, not init, adopts the orphan once the middle process exits. */
  UEXPECT_EQ(0, pr(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0));
  UEXPECT_EQ(0, pr(PR_GET_CHILD_SUBREAPER, (unsigned long)&flag, 0, 0, 0));
  UEXPECT_EQ(1, flag);
  int fds[2];
  UASSERT_EQ(0, pipe(fds));
  pid_t middle = fork();
  if (middle == 0) {
    pid_t me = getpid();
    pid_t child = fork();
    if (child == 0) {
      while (getppid() == me) usleep(1000); /* until orphaned */
      pid_t ppid = getppid();
      write(fds[1], &ppid, sizeof(ppid));
      _exit(0);
    }
    _exit(0);
  }
  UEXPECT_EQ(middle, waitpid(middle, 0, 0));
  pid_t ppid = 0;
  UEXPECT_EQ(sizeof(ppid), read(fds[0], &ppid, sizeof(ppid)));
  UEXPECT_EQ(getpid(), ppid);
  /* The sub-reaper collects it. */
  UEXPECT_TRUE(waitpid(-1, 0, 0) > 0);
  close(fds[0]);
  close(fds[1]);
}

UTEST(prctl, memory_map_boundaries) {
  /* Moving the heap end at or below the end of data is refused; a user may not move anything. */
  static int data_word = 1; /* lies between the start and the end of data */
  UEXPECT_ERRNO(EINVAL, pr(PR_SET_MM, PR_SET_MM_BRK, (unsigned long)&data_word, 0, 0));
  UEXPECT_ERRNO(EINVAL, pr(PR_SET_MM, PR_SET_MM_BRK, 0x1000, 0, 1));
  UEXPECT_ERRNO(EINVAL, pr(PR_SET_MM, 14, 0, 0, 0));
  pid_t pid = fork();
  if (pid == 0) {
    /* With all three ids set to 1000 the child cannot regain privilege; exit 0 means EPERM, 1 a
       failed setresuid, 2 any other result. */
    if (setresuid(1000, 1000, 1000)) _exit(1);
    _exit(pr(PR_SET_MM, PR_SET_MM_BRK, (unsigned long)sbrk(0), 0, 0) == -1 && errno == EPERM ? 0 : 2);
  }
  int status = -1;
  UEXPECT_EQ(pid, waitpid(pid, &status, 0));
  UEXPECT_EQ(0, status);
}
