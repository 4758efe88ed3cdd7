// Call traces name their frames: dump_stack's unwound and raw traces, both CPUs at once, and the
// report of a NULL load in a kernel thread (its console is checked by the boot case
// kallsyms_oops_names_the_frames).
#include <asm/traps.h>
#include <vorex/atomic.h>
#include <vorex/cpumask.h>
#include <vorex/delay.h>
#include <vorex/kallsyms.h>
#include <vorex/kthread.h>
#include <vorex/ktest.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/smp.h>
#include <vorex/string.h>

#include "log_scan.h"
#include "wait_until.h"



namespace {

// Where each of the texts first appears in the log since seq (record numbers), -1 when not at all.
template <int N> void first_records(u64 seq, const char *const (&texts)[N], int (&at)[N]) {
  int idx = 0;
  for (int i = 0; i < N; i++) at[i] = -1;
  log_each_since(seq, [&](const char *t, size_t len) {
    for (int i = 0; i < N; i++)
      if (at[i] < 0 && log_text_contains(t, len, texts[i], strlen(texts[i]))) at[i] = idx;
    idx++;
  });
}

// The trace lines ("[<...>] ...") since seq, and how many of them print a number instead of a
// name ("[<80123456>] 0x80123456").
void count_trace_lines(u64 seq, int *lines, int *unnamed, int *headers) {
  *lines = *unnamed = *headers = 0;
  log_each_since(seq, [&](const char *t, size_t len) {
    if (len >= 5 && !memcmp(t, "CPU: ", 5)) ++*headers;
    if (len < 2 || memcmp(t, "[<", 2)) return;
    ++*lines;
    if (log_text_contains(t, len, ">] 0x", 5) || !log_text_contains(t, len, "/0x", 3)) ++*unnamed;
  });
}

}  // namespace

// File-local functions outside the anonymous namespace: the trace shows their plain names.
static noinline void kallsyms_trace_c() {
  dump_stack();
  __asm__ __volatile__("" ::: "memory");
}
static noinline void kallsyms_trace_b() {
  kallsyms_trace_c();
  __asm__ __volatile__("" ::: "memory");
}
static noinline void kallsyms_trace_a() {
  kallsyms_trace_b();
  __asm__ __volatile__("" ::: "memory");
}

KTEST_LATE(kallsyms_trace, unwound_and_raw_traces_name_every_frame) {
  static const char *const frames[] = {"Call Trace:", "] kallsyms_trace_c+0x", "] kallsyms_trace_b+0x",
                                       "] kallsyms_trace_a+0x"};
  int at[4], lines, unnamed, headers;
  for (int raw = 0; raw <= 1; raw++) {
    raw_show_trace = raw;
    u64 seq = log_seq_now();
    kallsyms_trace_a();
    raw_show_trace = 0;
    first_records(seq, frames, at);
    // The callers in order, innermost first, each with its function's name.
    KEXPECT_TRUE(at[0] >= 0 && at[0] < at[1] && at[1] < at[2] && at[2] < at[3]);
    count_trace_lines(seq, &lines, &unnamed, &headers);
    KEXPECT_TRUE(lines >= 4);
    KEXPECT_EQ(0, unnamed);
  }
}

namespace {

volatile int dump_go, dump_done;
void dump_when_told(void *) {
  while (!dump_go) {
  }
  dump_stack();
  dump_done = 1;
}

}  // namespace

KTEST_LATE(kallsyms_trace, both_cpus_dump_named_traces) {
  KASSERT_TRUE(cpu_online(1));
  struct cpumask saved = current->cpus_allowed;
  (void)set_cpus_allowed_ptr(current, cpumask_of(0));
  dump_go = 0;
  dump_done = 0;
  u64 seq = log_seq_now();
  KASSERT_EQ(0, smp_call_function_single(1, dump_when_told, nullptr, 0));
  dump_go = 1;
  dump_stack();
  KEXPECT_WITHIN(HZ, dump_done);
  (void)set_cpus_allowed_ptr(current, &saved);
  int lines, unnamed, headers;
  count_trace_lines(seq, &lines, &unnamed, &headers);
  KEXPECT_EQ(2, headers);
  KEXPECT_TRUE(lines >= 2);
  KEXPECT_EQ(0, unnamed);
}

// ---- an oops in a kernel thread ----

static int *volatile kallsyms_null_pointer;
static volatile int kallsyms_null_sink;

static noinline void kallsyms_null_load() {
  kallsyms_null_sink = *kallsyms_null_pointer;
  __asm__ __volatile__("" ::: "memory");
}
static noinline void kallsyms_null_caller() {
  kallsyms_null_load();
  __asm__ __volatile__("" ::: "memory");
}
static noinline int kallsyms_null_thread(void *) {
  kallsyms_null_caller();
  return 0;
}

// The report goes to the console; the thread dies of it and the system goes on.
KTEST_ALONE(kallsyms_oops, null_load_in_thread) {
  struct task_struct *t = kthread_run(kallsyms_null_thread, nullptr, "ksym-null");
  KASSERT_TRUE(!IS_ERR(t));
  get_task_struct(t);
  KEXPECT_WITHIN(5 * HZ, t->exit_state != 0);
  put_task_struct(t);
}
