// Benchmarks ("ktest=bench_exec", make bench): exec's common path in emulated instructions (Count
// runs at half the instruction rate), up to the handler's decision, with one short argument and
// with 1 MiB of arguments (16 strings of 64 KB, 8 MB stack limit); and a whole exec past the point
// of no return in a child that runs a three-instruction program, created, ended and reaped.
#include <asm/mipsregs.h>
#include <vorex/binfmts.h>
#include <vorex/exit.h>
#include <vorex/ktest.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/signal.h>
#include <vorex/slab.h>
#include <vorex/string.h>

#include "fs/tests/exec_fixture.h"

namespace {

constexpr u32 kRuns = 20;

// Instructions per call of `once` (warmed up once); *failures counts calls that did not answer
// `want`.
template <typename Once>
u32 per_call(Once once, long want, u32 *failures) {
  *failures = once() != want ? 1 : 0;
  u32 c0 = read_c0_count();
  for (u32 i = 0; i < kRuns; i++) *failures += once() != want ? 1 : 0;
  return (read_c0_count() - c0) * 2 / kRuns;
}

int run_child(void *) {
  const char *argv[] = {"runme", nullptr};
  return do_execve("/runme", argv, nullptr);
}

}  // namespace

KTEST_ALONE(bench_exec, common_path_and_whole_exec) {
  exec_fs fs;
  KASSERT_EQ(0, fs.err);
  static const char probe_text[] = "VXT bench\n";
  KASSERT_EQ(0, fs.make("prog", probe_text));
  KASSERT_EQ(0, fs.make("runme", probe_text));

  const unsigned long piece = 65536;
  char *s = (char *)vmalloc(piece);
  KASSERT_TRUE(s != nullptr);
  memset(s, 'a', piece - 1);
  s[piece - 1] = 0;
  const char *big[17] = {};
  for (int i = 0; i < 16; i++) big[i] = s;
  const char *small[] = {"prog", nullptr};
  struct rlimit old = current->signal->rlim[RLIMIT_STACK];
  current->signal->rlim[RLIMIT_STACK].rlim_cur = 8 << 20;

  u32 failures;
  u32 one = per_call([&] { return (long)do_execve("/prog", small, nullptr); }, PROBE_REACHED, &failures);
  KEXPECT_EQ(0u, failures);
  u32 mib = per_call([&] { return (long)do_execve("/prog", big, nullptr); }, PROBE_REACHED, &failures);
  KEXPECT_EQ(0u, failures);
  current->signal->rlim[RLIMIT_STACK] = old;
  vfree(s);

  probe.mode = PROBE_RUN;
  u32 whole = per_call(
      [] {
        pid_t pid = kernel_thread(run_child, nullptr, SIGCHLD);
        int status = -1;
        if (pid <= 0 || sys_wait4(pid, &status, 0, nullptr) != pid) return -1l;
        return (long)status;
      },
      42 << 8, &failures);
  KEXPECT_EQ(0u, failures);
  printk("ktest: bench exec to the handler %u instructions, with 1 MiB of arguments %u, child exec and exit %u\n",
         one, mib, whole);
}
