// System-core operations: suspend newest first with the already suspended ones resumed after a
// failure, resume in registration order, shutdown newest first, and the "initcall_debug" lines.
#include <vorex/errno.h>
#include <vorex/init.h>
#include <vorex/irqflags.h>
#include <vorex/ktest.h>
#include <vorex/string.h>
#include <vorex/syscore_ops.h>

#include "log_scan.h"

namespace {

char calls[32];
int ncalls;
int fail_suspend;  // which operation's suspend fails (1-based), 0 for none
void note(char op, int who) {
  if (ncalls + 2 < (int)sizeof(calls)) {
    calls[ncalls++] = op;
    calls[ncalls++] = (char)('0' + who);
    calls[ncalls] = '\0';
  }
}

#define SYSCORE_OPS(n)                                                        \
  int suspend##n() {                                                          \
    note('s', n);                                                             \
    return fail_suspend == n ? -EIO : 0;                                      \
  }                                                                           \
  void resume##n() { note('r', n); }                                          \
  void shutdown##n() { note('x', n); }                                        \
  struct syscore_ops ops##n = {{}, suspend##n, resume##n, shutdown##n};
SYSCORE_OPS(1)
SYSCORE_OPS(2)
SYSCORE_OPS(3)

// Runs fn with only the test's three operations registered and interrupts off, as a suspend does.
template <typename F> void with_test_ops(F fn) {
  register_syscore_ops(&ops1);
  register_syscore_ops(&ops2);
  register_syscore_ops(&ops3);
  ncalls = 0;
  calls[0] = '\0';
  fn();
  unregister_syscore_ops(&ops3);
  unregister_syscore_ops(&ops2);
  unregister_syscore_ops(&ops1);
}

// The calls that concern the test's operations (others registered by the kernel may run too).
bool calls_are(const char *want) { return !strcmp(calls, want); }

}  // namespace

KTEST_LATE(syscore, suspend_failure_resumes_only_those_already_suspended) {
  u64 from = log_seq_now();
  with_test_ops([&] {
    fail_suspend = 2;
    unsigned long flags;
    local_irq_save(flags);
    int ret = syscore_suspend();
    local_irq_restore(flags);
    fail_suspend = 0;
    KEXPECT_EQ(-EIO, ret);
  });
  // Newest first: 3 suspended, 2 fails, 3 resumed; 1 neither suspended nor resumed.
  KEXPECT_TRUE(calls_are("s3s2r3"));
  KEXPECT_EQ(1, log_count(from, "PM: System core suspend callback "));
}

KTEST_LATE(syscore, resume_in_order_and_shutdown_in_reverse) {
  with_test_ops([&] {
    unsigned long flags;
    local_irq_save(flags);
    KEXPECT_EQ(0, syscore_suspend());
    syscore_resume();
    local_irq_restore(flags);
  });
  KEXPECT_TRUE(calls_are("s3s2s1r1r2r3"));
  with_test_ops([&] { syscore_shutdown(); });
  KEXPECT_TRUE(calls_are("x3x2x1"));
}

KTEST_LATE(syscore, initcall_debug_announces_each_callback) {
  bool saved = initcall_debug;
  initcall_debug = true;
  // The kernel's own operations are announced too: count them first.
  u64 from = log_seq_now();
  syscore_shutdown();
  int kernels = log_count(from, "PM: Calling ");
  from = log_seq_now();
  with_test_ops([&] { syscore_shutdown(); });
  initcall_debug = saved;
  KEXPECT_EQ(kernels + 3, log_count(from, "PM: Calling "));
  from = log_seq_now();
  with_test_ops([&] { syscore_shutdown(); });
  KEXPECT_EQ(0, log_count(from, "PM: Calling "));
}
