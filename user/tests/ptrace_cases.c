/* Process tracing as a debugger meets it: a child stopped with known register values, the user
 * area and the register sets, attaching and seizing, signal records, system-call stops and the
 * tracer's exit. */
#define _GNU_SOURCE
#include <signal.h>
#include <sched.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "utest.h"

/* The kernel's request numbers, independent of what the C library's header calls them. */
#define R_TRACEME 0
#define R_PEEKDATA 2
#define R_PEEKUSR 3
#define R_POKEDATA 5
#define R_POKEUSR 6
#define R_CONT 7
#define R_KILL 8
#define R_SINGLESTEP 9
#define R_GETREGS 12
#define R_SETREGS 13
#define R_GETFPREGS 14
#define R_ATTACH 16
#define R_DETACH 17
#define R_SYSCALL 24
#define R_GET_THREAD_AREA 25
#define R_GET_WATCH_REGS 208
#define R_SET_WATCH_REGS 209
#define R_SETOPTIONS 0x4200
#define R_GETSIGINFO 0x4202
#define R_SETSIGINFO 0x4203
#define R_GETREGSET 0x4204
#define R_SETREGSET 0x4205
#define R_SEIZE 0x4206
#define R_INTERRUPT 0x4207
#define R_LISTEN 0x4208
#define R_PEEKSIGINFO 0x4209
#define R_GETSIGMASK 0x420a

#define O_TRACESYSGOOD 0x01
#define O_TRACEEXEC 0x10
#define O_EXITKILL 0x100000
#define EVENT_EXEC 4
#define EVENT_STOP 0x80

static long pt(long req, pid_t pid, unsigned long addr, unsigned long data) {
  return syscall(SYS_ptrace, req, pid, addr, data);
}

/* A stop's status for `sig` as wait reports it. */
#define STOPPED_WITH(sig) (((sig) << 8) | 0x7f)

static int wait_status(pid_t pid) {
  int status = -1;
  if (waitpid(pid, &status, __WALL) != pid) return -1;
  return status;
}

/* Virtual time passes; the model has no host clock in it. */
static void nap_ms(long ms) {
  struct timespec ts = {0, ms * 1000000L};
  nanosleep(&ts, 0);
}

/* ---- A child stopped with known registers ---------------------------------------------------- */

static void resumed_elsewhere(void) { _exit(42); }

/* The child loads known values into r1-r25, HI and LO and stops at a breakpoint, which saves
 * every register (a system call saves only some). */
__attribute__((noinline, noclone)) static void stop_with_known_registers(void) {
  __asm__ __volatile__(
      ".set push\n .set noreorder\n .set noat\n"
      " li $2, 0x48484848\n mthi $2\n li $2, 0x4c4c4c4c\n mtlo $2\n"
      " li $1, 0x01010101\n li $2, 0x02020202\n li $3, 0x03030303\n li $4, 0x04040404\n"
      " li $5, 0x05050505\n li $6, 0x06060606\n li $7, 0x07070707\n"
      " li $8, 0x08080808\n li $9, 0x09090909\n li $10, 0x0a0a0a0a\n li $11, 0x0b0b0b0b\n"
      " li $12, 0x0c0c0c0c\n li $13, 0x0d0d0d0d\n li $14, 0x0e0e0e0e\n li $15, 0x0f0f0f0f\n"
      " li $16, 0x80000000\n li $17, 0x11111111\n li $18, 0x12121212\n li $19, 0x13131313\n"
      " li $20, 0x14141414\n li $21, 0x15151515\n li $22, 0x16161616\n li $23, 0x17171717\n"
      " li $24, 0x18181818\n li $25, 0x19191919\n"
      " .globl ptrace_cases_break\nptrace_cases_break:\n break\n nop\n"
      " .set pop\n"
      :
      :
      : "$1", "$2", "$3", "$4", "$5", "$6", "$7", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$16",
        "$17", "$18", "$19", "$20", "$21", "$22", "$23", "$24", "$25", "hi", "lo", "memory");
}
extern char ptrace_cases_break[];

/* What r1-r25 hold at the breakpoint. */
static uint32_t known_register(unsigned n) { return n == 16 ? 0x80000000u : n * 0x01010101u; }

/* A child that called TRACEME and stopped itself; the tracer has seen the stop. */
static pid_t traced_stopped_child(void (*before)(void)) {
  pid_t pid = fork();
  if (pid == 0) {
    if (pt(R_TRACEME, 0, 0, 0)) _exit(90);
    if (before) before();
    stop_with_known_registers();
    _exit(0);
  }
  if (pid < 0 || wait_status(pid) != STOPPED_WITH(SIGTRAP)) return -1;
  return pid;
}

static void finish(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, 0, __WALL);
}

static long peekusr(pid_t pid, unsigned long n, uint32_t *val) { return pt(R_PEEKUSR, pid, n, (unsigned long)val); }

UTEST(ptrace, user_area_reads) {
  pid_t pid = traced_stopped_child(0);
  UASSERT_TRUE(pid > 0);
  struct {
    unsigned n;
    uint32_t want;
  } table[32] = {
      {0, 0},
      {64, (uint32_t)(uintptr_t)ptrace_cases_break},
      {67, 0x48484848}, /* HI */
      {68, 0x4c4c4c4c}, /* LO */
      {70, 0x00F30000}, /* the FPU implementation register of CPU 0 */
  };
  unsigned count = 5;
  for (unsigned n = 1; n <= 25; n++) table[count].n = n, table[count++].want = known_register(n);
  for (unsigned i = 0; i < count; i++) {
    uint32_t v = 0xdeadbeef;
    UEXPECT_EQ(0, peekusr(pid, table[i].n, &v));
    /* The number rides in the high half so that a failure names it. */
    UEXPECT_EQ(table[i].n * 0x100000000ull + table[i].want, table[i].n * 0x100000000ull + v);
  }
  uint32_t v;
  UEXPECT_ERRNO(EIO, peekusr(pid, 78, &v));
  UEXPECT_ERRNO(EFAULT, peekusr(pid, 8, (uint32_t *)0x80001000));
  finish(pid);

  /* A new program has no FP state (a forked child may inherit one): its FP registers read as all
   * ones, while FIR still comes from the CPU. It stops with SIGTRAP after the exec. */
  pid = fork();
  if (pid == 0) {
    if (pt(R_TRACEME, 0, 0, 0)) _exit(90);
    execl("/tests/utest", "utest", "--exit", (char *)0);
    _exit(91);
  }
  UASSERT_EQ(STOPPED_WITH(SIGTRAP), wait_status(pid));
  v = 0;
  UEXPECT_EQ(0, peekusr(pid, 40, &v));
  UEXPECT_EQ(0xFFFFFFFFu, v);
  UEXPECT_EQ(0, peekusr(pid, 70, &v));
  UEXPECT_EQ(0x00F30000u, v);
  finish(pid);
}

UTEST(ptrace, user_area_writes) {
  pid_t pid = traced_stopped_child(0);
  UASSERT_TRUE(pid > 0);
  /* Cause, BadVAddr, FIR, the DSP words of a CPU without DSP, and past the end. */
  static const unsigned refused[] = {65, 66, 70, 71, 72, 73, 74, 75, 76, 77, 78};
  for (unsigned i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
    errno = 0;
    if (pt(R_POKEUSR, pid, refused[i], 1) != -1 || errno != EIO) UEXPECT_EQ(EIO * 1000 + refused[i], errno * 1000 + refused[i]);
  }
  /* FCSR loses its cause bits (17-12); the rounding mode stays. */
  uint32_t v = 0;
  UEXPECT_EQ(0, pt(R_POKEUSR, pid, 69, 0x0003F000 | 0x3));
  UEXPECT_EQ(0, peekusr(pid, 69, &v));
  UEXPECT_EQ(0, v & 0x0003F000);
  UEXPECT_EQ(3, v & 3);
  /* A general register and HI go where PEEKUSR finds them. */
  UEXPECT_EQ(0, pt(R_POKEUSR, pid, 17, 0x5555aaaa));
  UEXPECT_EQ(0, peekusr(pid, 17, &v));
  UEXPECT_EQ(0x5555aaaa, v);
  finish(pid);
}

UTEST(ptrace, whole_register_sets) {
  pid_t pid = traced_stopped_child(0);
  UASSERT_TRUE(pid > 0);
  uint64_t regs[38];
  UASSERT_EQ(0, pt(R_GETREGS, pid, 0, (unsigned long)regs));
  UEXPECT_EQ(0xFFFFFFFF80000000ull, regs[16]); /* sign-extended */
  UEXPECT_EQ(0x11111111ull, regs[17]);
  UEXPECT_EQ(0x4c4c4c4cull, regs[32]); /* LO */
  UEXPECT_EQ(0x48484848ull, regs[33]); /* HI */
  UEXPECT_EQ((uint32_t)(uintptr_t)ptrace_cases_break, regs[34]);

  /* The general register set: 45 words, k0 and k1 read as zero, Status is not writable. */
  uint32_t words[45];
  struct iovec iov = {words, sizeof(words)};
  UASSERT_EQ(0, pt(R_GETREGSET, pid, 1, (unsigned long)&iov));
  UEXPECT_EQ(180, iov.iov_len);
  UEXPECT_EQ(0x80000000u, words[7 + 15]); /* r16 */
  UEXPECT_EQ(0, words[32]);
  UEXPECT_EQ(0, words[33]);
  UEXPECT_EQ(0x4c4c4c4cu, words[38]);
  uint32_t status = words[42];
  words[32] = 0x12345678;
  words[42] = status ^ 0x1; /* Status: ignored */
  words[7 + 16] = 0x71717171; /* r17: written */
  UEXPECT_EQ(0, pt(R_SETREGSET, pid, 1, (unsigned long)&iov));
  UASSERT_EQ(0, pt(R_GETREGSET, pid, 1, (unsigned long)&iov));
  UEXPECT_EQ(0, words[32]);
  UEXPECT_EQ(status, words[42]);
  UEXPECT_EQ(0x71717171u, words[23]);
  struct iovec odd = {words, 7};
  UEXPECT_ERRNO(EINVAL, pt(R_GETREGSET, pid, 1, (unsigned long)&odd));
  UEXPECT_ERRNO(EINVAL, pt(R_GETREGSET, pid, 3, (unsigned long)&iov));
  /* The FP set: 33 entries of 8 bytes. */
  uint64_t fp[40];
  struct iovec fiov = {fp, sizeof(fp)};
  UEXPECT_EQ(0, pt(R_GETREGSET, pid, 2, (unsigned long)&fiov));
  UEXPECT_EQ(264, fiov.iov_len);

  /* The thread pointer: a forked child keeps the tracer's. */
  uint32_t tls = 0;
  UEXPECT_EQ(0, pt(R_GET_THREAD_AREA, pid, 0, (unsigned long)&tls));
  UEXPECT_EQ((uint32_t)(uintptr_t)__builtin_thread_pointer(), tls);

  /* This board has no watch registers. */
  unsigned char watch[112] = {0};
  UEXPECT_ERRNO(EIO, pt(R_GET_WATCH_REGS, pid, (unsigned long)watch, 0));
  UEXPECT_ERRNO(EIO, pt(R_SET_WATCH_REGS, pid, (unsigned long)watch, 0));

  /* SETREGS moves the resume address (and t9, which the function's prologue uses). */
  regs[34] = (uint32_t)(uintptr_t)resumed_elsewhere;
  regs[25] = regs[34];
  UEXPECT_EQ(0, pt(R_SETREGS, pid, 0, (unsigned long)regs));
  UEXPECT_EQ(0, pt(R_CONT, pid, 0, 0));
  UEXPECT_EQ(42 << 8, wait_status(pid));
}

static volatile uint32_t peek_target = 0x600dcafe;

UTEST(ptrace, peek_and_poke_memory) {
  pid_t pid = traced_stopped_child(0);
  UASSERT_TRUE(pid > 0);
  uint32_t word = 0;
  UEXPECT_EQ(0, pt(R_PEEKDATA, pid, (unsigned long)&peek_target, (unsigned long)&word));
  UEXPECT_EQ(0x600dcafeu, word);
  UEXPECT_EQ(0, pt(R_POKEDATA, pid, (unsigned long)&peek_target, 0x12345678));
  UEXPECT_EQ(0, pt(R_PEEKDATA, pid, (unsigned long)&peek_target, (unsigned long)&word));
  UEXPECT_EQ(0x12345678u, word);
  UEXPECT_EQ(0x600dcafeu, peek_target); /* the child's copy changed, not ours */
  /* Text is read-only to the child, not to its debugger: a breakpoint goes in and reads back. */
  UEXPECT_EQ(0, pt(R_PEEKDATA, pid, (unsigned long)ptrace_cases_break, (unsigned long)&word));
  UEXPECT_EQ(0x0000000du, word); /* break */
  UEXPECT_EQ(0, pt(4 /* POKETEXT */, pid, (unsigned long)ptrace_cases_break + 4, 0x0000040d));
  UEXPECT_EQ(0, pt(1 /* PEEKTEXT */, pid, (unsigned long)ptrace_cases_break + 4, (unsigned long)&word));
  UEXPECT_EQ(0x0000040du, word);
  UEXPECT_EQ(0u, *(volatile uint32_t *)(ptrace_cases_break + 4)); /* our nop stays */
  UEXPECT_ERRNO(EFAULT, pt(R_PEEKDATA, pid, (unsigned long)&peek_target, 0x80001000));
  finish(pid);
}

/* The debugger's write lands in a copy for the child, never in the tracer's page nor in the file,
 * whichever half of an even/odd page pair it falls in and whether or not the tracer had written
 * the page (an anonymous copy shared since fork) or only read it (the file's cached page). */
UTEST(ptrace, poke_goes_to_the_childs_copy_of_a_private_page) {
  enum { PAGES = 4, WORDS = PAGES * 1024 };
  int fd = memfd_create("poke", 0);
  UASSERT_TRUE(fd >= 0);
  static uint32_t words[WORDS];
  for (unsigned i = 0; i < WORDS; i++) words[i] = 0x600d0000u + i;
  UASSERT_EQ((long)sizeof(words), (long)write(fd, words, sizeof(words)));
  volatile uint32_t *map = mmap(0, sizeof(words), PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
  UASSERT_TRUE(map != MAP_FAILED);
  /* Pages 0 and 1 are written by us before the fork, pages 2 and 3 only read. */
  for (unsigned p = 0; p < PAGES; p++) {
    if (p < 2)
      map[p * 1024] = words[p * 1024];
    else
      UEXPECT_EQ(words[p * 1024], map[p * 1024]);
  }
  pid_t pid = traced_stopped_child(0);
  UASSERT_TRUE(pid > 0);
  for (unsigned p = 0; p < PAGES; p++) {
    unsigned idx = p * 1024 + 3;
    uint32_t word = 0;
    UEXPECT_EQ(0, pt(R_POKEDATA, pid, (unsigned long)&map[idx], 0x12345670 + p));
    UEXPECT_EQ(0, pt(R_PEEKDATA, pid, (unsigned long)&map[idx], (unsigned long)&word));
    UEXPECT_EQ(0x12345670u + p, word);
    UEXPECT_EQ(words[idx], map[idx]); /* ours */
    UEXPECT_EQ((long)sizeof(word), (long)pread(fd, &word, sizeof(word), idx * 4));
    UEXPECT_EQ(words[idx], word); /* the file */
  }
  finish(pid);
  munmap((void *)map, sizeof(words));
  close(fd);
}

/* Initialised data of our own, an even and an odd page: written by the test runner at start-up
 * (before it forks the case's process), as the test registry's page is, then only read. */
static volatile uint32_t own_data[2048] __attribute__((aligned(8192))) = {0x600dcafe};

__attribute__((constructor)) static void own_data_written_at_start(void) {
  for (unsigned p = 0; p < 2; p++) own_data[p * 1024 + 1] = 1;
}

UTEST(ptrace, poke_into_data_shared_since_fork_with_earlier_children) {
  for (int round = 0; round < 3; round++) {
    pid_t pid = traced_stopped_child(0);
    UASSERT_TRUE(pid > 0);
    for (unsigned p = 0; p < 2; p++) {
      uint32_t word = 0;
      volatile uint32_t *at = &own_data[p * 1024 + 3];
      UEXPECT_EQ(0, pt(R_POKEDATA, pid, (unsigned long)at, 0x12345670 + p));
      UEXPECT_EQ(0, pt(R_PEEKDATA, pid, (unsigned long)at, (unsigned long)&word));
      UEXPECT_EQ(0x12345670u + p, word);
      UEXPECT_EQ(0u, *at); /* ours */
    }
    finish(pid);
  }
}

static void load_fp_one(void) {
  __asm__ __volatile__(".set push\n .set hardfloat\n li $8, 0x3F800000\n mtc1 $8, $f0\n .set pop\n" ::: "$8", "memory");
}

UTEST(ptrace, fp_registers_of_a_child_that_used_the_fpu) {
  pid_t pid = traced_stopped_child(load_fp_one);
  UASSERT_TRUE(pid > 0);
  uint64_t fp[33];
  UASSERT_EQ(0, pt(R_GETFPREGS, pid, 0, (unsigned long)fp));
  UEXPECT_EQ(0x3F800000u, (uint32_t)fp[0]);
  UEXPECT_EQ(0x00F30000u, (uint32_t)(fp[32] >> 32)); /* FIR after FCSR */
  uint32_t v = 0;
  UEXPECT_EQ(0, peekusr(pid, 32, &v));
  UEXPECT_EQ(0x3F800000u, v);
  finish(pid);
}

/* ---- Attaching --------------------------------------------------------------------------------- */

static pid_t idle_child(void) {
  pid_t pid = fork();
  if (pid == 0) {
    for (;;) pause();
  }
  return pid;
}

UTEST(ptrace, attach_refusals) {
  UEXPECT_ERRNO(EPERM, pt(R_ATTACH, getpid(), 0, 0)); /* own process */
  UEXPECT_ERRNO(EPERM, pt(R_ATTACH, 2, 0, 0));        /* a kernel thread */
  UEXPECT_ERRNO(ESRCH, pt(R_CONT, 1, 0, 0));          /* not traced by us */
  pid_t pid = idle_child();
  UASSERT_TRUE(pid > 0);
  UEXPECT_ERRNO(EIO, pt(R_SEIZE, pid, 1, 0));
  UEXPECT_ERRNO(EIO, pt(R_SEIZE, pid, 0, 0x400000));
  UEXPECT_EQ(0, pt(R_ATTACH, pid, 0, 0));
  UEXPECT_ERRNO(EPERM, pt(R_ATTACH, pid, 0, 0)); /* twice */
  UEXPECT_EQ(STOPPED_WITH(SIGSTOP), wait_status(pid));
  UEXPECT_ERRNO(EIO, pt(R_CONT, pid, 0, 129));
  UEXPECT_ERRNO(EIO, pt(R_SINGLESTEP, pid, 0, 0));
  sigset_t mask;
  UEXPECT_ERRNO(EINVAL, pt(R_GETSIGMASK, pid, 8, (unsigned long)&mask));
  uint32_t word;
  UEXPECT_ERRNO(EIO, pt(R_PEEKDATA, pid, 0x1000, (unsigned long)&word)); /* unmapped */
  finish(pid);

  /* A user may not trace root's processes. */
  pid = idle_child();
  UASSERT_TRUE(pid > 0);
  pid_t other = fork();
  if (other == 0) {
    if (setresuid(1000, 1000, 1000)) _exit(1);
    _exit(pt(R_ATTACH, pid, 0, 0) == -1 && errno == EPERM ? 0 : 2);
  }
  UEXPECT_EQ(0, wait_status(other));
  finish(pid);
}

/* A user's child of the same user may be traced, until it declares itself not dumpable. */
UTEST(ptrace, same_user_needs_a_dumpable_target) {
  static const struct {
    int dumpable;
    int want_errno;
  } table[] = {{1, 0}, {0, EPERM}};
  for (unsigned i = 0; i < 2; i++) {
    int ready[2];
    UASSERT_EQ(0, pipe(ready));
    pid_t target = fork();
    if (target == 0) {
      if (setresuid(1000, 1000, 1000)) _exit(1);
      syscall(SYS_prctl, 4 /* PR_SET_DUMPABLE */, table[i].dumpable, 0, 0, 0);
      write(ready[1], "x", 1);
      for (;;) pause();
    }
    char c;
    UASSERT_EQ(1, read(ready[0], &c, 1));
    pid_t tracer = fork();
    if (tracer == 0) {
      if (setresuid(1000, 1000, 1000)) _exit(1);
      long r = pt(R_ATTACH, target, 0, 0);
      _exit(r == 0 ? 0 : errno);
    }
    UEXPECT_EQ(table[i].want_errno << 8, wait_status(tracer));
    finish(target);
    close(ready[0]);
    close(ready[1]);
  }
}

UTEST(ptrace, attach_to_a_stopped_process_reports_it_traced) {
  pid_t pid = idle_child();
  UASSERT_TRUE(pid > 0);
  UASSERT_EQ(0, kill(pid, SIGSTOP));
  int status = -1;
  UASSERT_EQ(pid, waitpid(pid, &status, WUNTRACED));
  UEXPECT_EQ(STOPPED_WITH(SIGSTOP), status);
  UASSERT_EQ(0, pt(R_ATTACH, pid, 0, 0));
  /* The very next wait sees the traced stop, never a running child. */
  UEXPECT_EQ(pid, waitpid(pid, &status, WNOHANG));
  UEXPECT_EQ(0x177f, status);
  finish(pid);
}

UTEST(ptrace, seize_interrupt_and_listen) {
  pid_t pid = idle_child();
  UASSERT_TRUE(pid > 0);
  UASSERT_EQ(0, pt(R_SEIZE, pid, 0, 0x200000)); /* accepted by seize only */
  nap_ms(20);
  int status = 0;
  UEXPECT_EQ(0, waitpid(pid, &status, WNOHANG | __WALL)); /* no SIGSTOP at seize */
  UEXPECT_EQ(0, pt(R_INTERRUPT, pid, 0, 0));
  status = wait_status(pid);
  UEXPECT_EQ(EVENT_STOP, status >> 16);
  UEXPECT_EQ(SIGTRAP, (status >> 8) & 0xff);
  UEXPECT_ERRNO(EINVAL, pt(R_SETOPTIONS, pid, 0, 0x200000));
  UEXPECT_EQ(0, pt(R_SETOPTIONS, pid, 0, O_TRACESYSGOOD));
  /* A signal-delivery stop is no event stop: LISTEN is refused there. */
  UEXPECT_EQ(0, pt(R_CONT, pid, 0, 0));
  UEXPECT_EQ(0, kill(pid, SIGUSR1));
  UEXPECT_EQ(STOPPED_WITH(SIGUSR1), wait_status(pid));
  UEXPECT_ERRNO(EIO, pt(R_LISTEN, pid, 0, 0));
  finish(pid);
  /* Interrupt and listen need a seized tracee. */
  pid = traced_stopped_child(0);
  UASSERT_TRUE(pid > 0);
  UEXPECT_ERRNO(EIO, pt(R_INTERRUPT, pid, 0, 0));
  UEXPECT_ERRNO(EIO, pt(R_LISTEN, pid, 0, 0));
  finish(pid);
}

/* ---- Signal records ---------------------------------------------------------------------------- */

struct peek_args {
  uint64_t off;
  uint32_t flags;
  int32_t nr;
};

UTEST(ptrace, peek_siginfo) {
  pid_t pid = fork();
  if (pid == 0) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigprocmask(SIG_BLOCK, &set, 0);
    if (pt(R_TRACEME, 0, 0, 0)) _exit(90);
    raise(SIGSTOP);
    for (;;) pause();
  }
  UASSERT_EQ(STOPPED_WITH(SIGSTOP), wait_status(pid));
  UASSERT_EQ(0, kill(pid, SIGUSR1)); /* blocked: stays queued process-wide */
  siginfo_t out[2];
  memset(out, 0x55, sizeof(out));
  struct peek_args a = {0, 1, 0};
  UEXPECT_EQ(0, pt(R_PEEKSIGINFO, pid, (unsigned long)&a, (unsigned long)out));
  a.flags = 2;
  a.nr = 1;
  UEXPECT_ERRNO(EINVAL, pt(R_PEEKSIGINFO, pid, (unsigned long)&a, (unsigned long)out));
  a.flags = 1;
  a.nr = 2;
  UEXPECT_EQ(1, pt(R_PEEKSIGINFO, pid, (unsigned long)&a, (unsigned long)out));
  UEXPECT_EQ(SIGUSR1, out[0].si_signo);
  UEXPECT_EQ(0, out[0].si_code); /* SI_USER */
  UEXPECT_EQ(getpid(), out[0].si_pid);
  a.flags = 0; /* the private queue is empty */
  UEXPECT_EQ(0, pt(R_PEEKSIGINFO, pid, (unsigned long)&a, (unsigned long)out));
  finish(pid);
}

static void on_usr1(int sig, siginfo_t *si, void *uc) {
  (void)sig, (void)uc;
  _exit(si->si_pid == 4242 ? 42 : 1);
}

UTEST(ptrace, changed_siginfo_is_delivered) {
  pid_t pid = fork();
  if (pid == 0) {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_sigaction = on_usr1;
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGUSR1, &sa, 0);
    if (pt(R_TRACEME, 0, 0, 0)) _exit(90);
    raise(SIGUSR1);
    _exit(3);
  }
  UASSERT_EQ(STOPPED_WITH(SIGUSR1), wait_status(pid));
  siginfo_t si;
  UASSERT_EQ(0, pt(R_GETSIGINFO, pid, 0, (unsigned long)&si));
  UEXPECT_EQ(SIGUSR1, si.si_signo);
  si.si_pid = 4242;
  UEXPECT_EQ(0, pt(R_SETSIGINFO, pid, 0, (unsigned long)&si));
  UEXPECT_EQ(0, pt(R_CONT, pid, 0, SIGUSR1));
  UEXPECT_EQ(42 << 8, wait_status(pid));
}

/* ---- System-call and exec stops -------------------------------------------------------------- */

UTEST(ptrace, syscall_stops_at_entry_and_exit) {
  pid_t pid = fork();
  if (pid == 0) {
    if (pt(R_TRACEME, 0, 0, 0)) _exit(90);
    raise(SIGSTOP);
    for (int i = 0; i < 3; i++) syscall(SYS_getpid);
    _exit(0);
  }
  UASSERT_EQ(STOPPED_WITH(SIGSTOP), wait_status(pid));
  UASSERT_EQ(0, pt(R_SETOPTIONS, pid, 0, O_TRACESYSGOOD));
  /* Entry stops until getpid's: v0 holds the number there. */
  uint32_t v0 = 0;
  int stops = 0;
  for (;;) {
    UASSERT_EQ(0, pt(R_SYSCALL, pid, 0, 0));
    UASSERT_EQ(STOPPED_WITH(SIGTRAP | 0x80), wait_status(pid));
    UASSERT_EQ(0, peekusr(pid, 2, &v0));
    if (v0 == SYS_getpid) break;
    UASSERT_EQ(0, pt(R_SYSCALL, pid, 0, 0)); /* that call's exit stop */
    UASSERT_EQ(STOPPED_WITH(SIGTRAP | 0x80), wait_status(pid));
    UASSERT_TRUE(++stops < 10);
  }
  UASSERT_EQ(0, pt(R_SYSCALL, pid, 0, 0));
  UASSERT_EQ(STOPPED_WITH(SIGTRAP | 0x80), wait_status(pid));
  UEXPECT_EQ(0, peekusr(pid, 2, &v0));
  UEXPECT_EQ(pid, v0);
  UEXPECT_EQ(0, pt(R_DETACH, pid, 0, 0));
  UEXPECT_EQ(0, wait_status(pid));
}

UTEST(ptrace, exec_event) {
  pid_t pid = fork();
  if (pid == 0) {
    if (pt(R_TRACEME, 0, 0, 0)) _exit(90);
    raise(SIGSTOP);
    execl("/tests/utest", "utest", "--exit", (char *)0);
    _exit(91);
  }
  UASSERT_EQ(STOPPED_WITH(SIGSTOP), wait_status(pid));
  UASSERT_EQ(0, pt(R_SETOPTIONS, pid, 0, O_TRACEEXEC));
  UASSERT_EQ(0, pt(R_CONT, pid, 0, 0));
  UEXPECT_EQ(STOPPED_WITH(SIGTRAP | (EVENT_EXEC << 8)), wait_status(pid));
  UEXPECT_EQ(0, pt(R_CONT, pid, 0, 0));
  UEXPECT_EQ(0, wait_status(pid));
}

/* ---- The tracer's exit ------------------------------------------------------------------------ */

/* A child that counts in a shared page, so the test can tell running from stopped. */
static pid_t counting_child(volatile unsigned long *counter) {
  pid_t pid = fork();
  if (pid == 0) {
    for (;;) {
      (*counter)++;
      sched_yield();
    }
  }
  return pid;
}

static int is_counting(volatile unsigned long *counter) {
  unsigned long before = *counter;
  nap_ms(30);
  return *counter != before;
}

UTEST(ptrace, tracer_exit) {
  volatile unsigned long *counter =
      mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  UASSERT_TRUE(counter != MAP_FAILED);
  /* How the tracer lets go: 0 exit with EXITKILL, 1 exit without it, 2 detach then exit. */
  for (int how = 0; how < 3; how++) {
    pid_t pid = counting_child(counter);
    UASSERT_TRUE(pid > 0);
    if (how) {
      UASSERT_EQ(0, kill(pid, SIGSTOP));
      int st;
      UASSERT_EQ(pid, waitpid(pid, &st, WUNTRACED));
    }
    pid_t tracer = fork();
    if (tracer == 0) {
      if (how == 0) {
        if (pt(R_SEIZE, pid, 0, O_EXITKILL)) _exit(1);
        _exit(0);
      }
      if (pt(R_ATTACH, pid, 0, 0)) _exit(1);
      if (wait_status(pid) != STOPPED_WITH(SIGSTOP)) _exit(2);
      if (how == 2 && pt(R_DETACH, pid, 0, 0)) _exit(3);
      _exit(0);
    }
    UEXPECT_EQ(0, wait_status(tracer));
    if (how == 0) {
      UEXPECT_EQ(SIGKILL, wait_status(pid));
      continue;
    }
    /* Back in the group stop: it stays stopped until continued. */
    if (is_counting(counter)) UEXPECT_EQ(100 + how, 200 + how);
    UEXPECT_EQ(0, kill(pid, SIGCONT));
    UEXPECT_TRUE(is_counting(counter));
    finish(pid);
  }
}
