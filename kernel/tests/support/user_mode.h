// In-kernel test fixture: runs a few words of MIPS code in user mode through the kernel's real
// exception vectors and return path, and comes back to the test.
//
// The program runs on a kernel stack of its own (a thread record with a user address limit, the
// given thread pointer, the given task or else the caller, and the CPU it runs on): it is entered
// through restore_all with KSU = user and ERET from a frame at kernelsp - 184 (this CPU's slot),
// exactly as a task returns to user mode. It ends either with a
// `syscall` (taken by the fixture's own exit stub, which records the live registers) or when the
// kernel ends it (a forced signal's default action reaching do_exit), in which case the
// registers come from its exception frame. Code lives at USER_CODE, one data page follows.
//
// The same escape serves kernel-mode code that ends in `die`: run_kernel(fn) returns instead of
// the task ending.
#pragma once

#include <asm/ptrace.h>
#include <vorex/signal.h>
#include <vorex/types.h>

namespace ktest_user {

inline constexpr u32 USER_CODE = 0x00400000;
inline constexpr u32 USER_DATA = USER_CODE + 4096;

struct user_result {
  bool by_syscall;      // the program's syscall ended it (else the kernel ended it)
  long exit_code;       // do_exit's code when the kernel ended it
  u32 regs[32];         // user registers at the end
  u32 epc, cause;       // at the syscall, or the frame's when the kernel ended it
  bool frame_built;     // some exception built a frame on the program's stack
  int signals;          // signals taken from the run's task while it ran (and left at its end)
  struct siginfo last;  // the last of them
  unsigned long frame_addr;  // where a user-mode frame goes: kernelsp - 184
};

struct user_program {
  const u32 *code;
  unsigned int words;
  u32 a0 = 0, a1 = 0;
  u32 tls = 0;
  // Real system calls: every SYSCALL goes to the kernel's entry except one with v0 = EXIT_NR,
  // which ends the program. The task record the run's thread_info names (may be null).
  bool real_syscalls = false;
  struct task_struct *task = nullptr;
  u32 sp = USER_DATA + 4096 - 16;
  u32 ti_flags = 0;  // the run's thread_info flags (work flags for the entry and exit paths)
  // Interrupts taken while the program runs in user mode (the kernel side keeps them off).
  bool irqs_on = false;
  // Signals handed to the frame code in place of the signal core's choice, one on each return
  // to user mode with a signal pending (a run starts with one pending when there are any):
  // their handlers run and return through the kernel's sigreturn. Without them, a signal taken
  // by the run ends it as its default action would.
  const struct ksignal *inject = nullptr;
  int injected = 0;
  // A signal really queued for the run's task as the run starts (0: none), so that calls which
  // test the pending set (sigsuspend, pause) see one; the injected signals still stand in for
  // the signal core's choice, and this one, if never taken, counts in `signals` at the end.
  int queued = 0;
  // The signal core itself chooses the signals to deliver (nothing is injected): the program
  // sets its own actions and sends its own signals.
  bool real_signals = false;
};
inline constexpr u32 EXIT_NR = 0x7E57;

// Runs the program to its end, on the CPU the caller is on: interrupts stay off in the kernel
// around it, and its system calls must not sleep (the run is no task the scheduler knows).
user_result run_user(const user_program &p);

// Emulated instructions p takes up to its exit system call, from the count register (which runs
// at half the instruction rate); 0 when p did not end by that system call.
u32 user_instructions(const user_program &p);

// The data page of the last run, as the program left it (1024 words at USER_DATA).
const u32 *user_data_page();

// Runs fn(arg) in kernel mode; returns true when it returned, false when the kernel ended the
// "task" (exit code in *code).
bool run_kernel(void (*fn)(void *), void *arg, long *code);

// The words between two labels of an assembled snippet.
struct snippet {
  const u32 *start, *end;
  user_program program() const { return {start, (unsigned int)(end - start)}; }
};

// Emulated instructions of a snippet that makes real system calls, run as `task` up to its exit
// call (0 when it ended otherwise). The entry reads arguments 5 to 8 from sp + 16 .. sp + 28 on
// every call: as in a real caller they lie in mapped memory (the data page), so no call pays for
// fixed-up faults.
u32 syscall_snippet_instructions(const snippet &s, struct task_struct *task);

}  // namespace ktest_user

// A user snippet `name`, assembled by GNU as between the labels prefix_name and prefix_name_end
// (the labels are global, so each file picks its own prefix); it runs from USER_CODE.
#define USER_SNIPPET(prefix, name, body)                                                          \
  extern "C" const u32 prefix##_##name[], prefix##_##name##_end[];                                \
  __asm__(".pushsection .rodata.ut_snippets, \"a\"\n\t.set push\n\t.set noreorder\n"              \
          "\t.set noat\n\t.align 2\n" #prefix "_" #name ":\n" body "\n" #prefix "_" #name        \
          "_end:\n\t.set pop\n\t.popsection\n");                                                 \
  static const ktest_user::snippet name = {prefix##_##name, prefix##_##name##_end};
