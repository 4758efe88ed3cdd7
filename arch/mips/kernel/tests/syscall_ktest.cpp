// System calls from user mode through the real o32 entry, the MIPS-specific calls, and the
// thread code's pieces that run without a scheduler (copy_thread, FP modes, frame analysis,
// stack alignment).
#include <asm/cacheflush.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <vorex/errno.h>
#include <vorex/ktest.h>
#include <vorex/sched.h>
#include <vorex/string.h>

#include "user_mode.h"

using namespace ktest_user;

extern "C" u32 sys_call_table[];

namespace {

// The echo row: records its eight argument words and returns the first.
u32 echo_args[8];
int echo_calls;
extern "C" long ktest_echo(u32 a0, u32 a1, u32 a2, u32 a3, u32 a4, u32 a5, u32 a6, u32 a7) {
  u32 v[8] = {a0, a1, a2, a3, a4, a5, a6, a7};
  memcpy(echo_args, v, sizeof(v));
  echo_calls++;
  return (long)a0;
}

// Puts the echo handler in row 4362 for the life of the object.
class echo_row {
 public:
  echo_row() : saved_(sys_call_table[362]) {
    sys_call_table[362] = (u32)(unsigned long)&ktest_echo;
    echo_calls = 0;
  }
  ~echo_row() { sys_call_table[362] = saved_; }

 private:
  u32 saved_;
};

// A program that loads v0, a0-a3, v1, s0-s7, fp, gp, ra and sp from a table at USER_CODE +
// 0x800, makes one call, keeps v0 in t1 and a3 in t2, then ends. Stack words come from the table.
extern "C" const u32 snip_call[], snip_call_end[];
__asm__(".pushsection .rodata.ut_snippets, \"a\"\n\t.align 2\n\t.set push\n\t.set noreorder\n\t.set noat\n"
        "snip_call:\n"
        "\tlui $8, 0x40\n\tori $8, $8, 0x800\n"
        "\tlw $2, 0($8)\n\tlw $4, 4($8)\n\tlw $5, 8($8)\n\tlw $6, 12($8)\n\tlw $7, 16($8)\n"
        "\tlw $3, 20($8)\n\tlw $29, 24($8)\n"
        "\tlw $16, 28($8)\n\tlw $17, 32($8)\n\tlw $18, 36($8)\n\tlw $19, 40($8)\n"
        "\tlw $20, 44($8)\n\tlw $21, 48($8)\n\tlw $22, 52($8)\n\tlw $23, 56($8)\n"
        "\tlw $30, 60($8)\n\tlw $28, 64($8)\n\tlw $31, 68($8)\n"
        "\tsyscall\n"
        "\tmove $9, $2\n\tmove $10, $7\n\tlui $8, 0x40\n\tlw $11, 0x900($8)\n"
        "\tli $2, 0x7E57\n\tsyscall\n"
        "snip_call_end:\n\t.set pop\n\t.popsection\n");

constexpr u32 kTable = 0x800;
constexpr u32 kStack = 0xC00;  // a mapped stack inside the code page
u32 program[1024];
// The calling task: a fault fixed up on its behalf records the bad address in it.
struct task_struct call_task;
// The calling thread's flags (a work flag sends the call through the traced entry).
u32 call_ti_flags;

struct call_in {
  u32 v0, a0, a1, a2, a3;
  u32 sp = USER_CODE + kStack;
  u32 stack[4] = {0x55, 0x66, 0x77, 0x88};
  u32 word = 0;  // at USER_CODE + 0x900
};
struct call_out {
  u32 v0, a3, v1, r0, r26, word;
  bool kept;  // s0-s7, fp, sp, gp, ra as they were
  user_result r;
};

call_out do_call(const call_in &in) {
  memset(program, 0, sizeof(program));
  memcpy(program, snip_call, (snip_call_end - snip_call) * 4);
  u32 *t = program + kTable / 4;
  u32 vals[] = {in.v0, in.a0, in.a1, in.a2, in.a3, 0xB1B1B1B1u, in.sp,
                0x16161616u, 0x17171717u, 0x18181818u, 0x19191919u, 0x20202020u, 0x21212121u,
                0x22222222u, 0x23232323u, 0x30303030u, 0x28282828u, 0x31313131u};
  memcpy(t, vals, sizeof(vals));
  memcpy(program + (kStack + 16) / 4, in.stack, sizeof(in.stack));
  program[0x900 / 4] = in.word;
  user_program p = {program, 1024};
  p.real_syscalls = true;
  p.task = &call_task;
  p.ti_flags = call_ti_flags;
  call_out o = {};
  o.r = run_user(p);
  const struct pt_regs *f = (const struct pt_regs *)o.r.frame_addr;
  o.v0 = o.r.regs[9];
  o.a3 = o.r.regs[10];
  o.v1 = o.r.regs[3];
  o.r0 = f->regs[0];
  o.r26 = f->regs[26];
  o.word = o.r.regs[11];
  o.kept = o.r.by_syscall;
  for (int i = 16; i <= 23; i++) o.kept &= o.r.regs[i] == vals[7 + i - 16];
  o.kept &= o.r.regs[30] == 0x30303030u && o.r.regs[28] == 0x28282828u && o.r.regs[31] == 0x31313131u &&
            o.r.regs[29] == in.sp;
  return o;
}

// The frame's s0-s7 and fp hold the caller's values: only an entry that saved them stores them.
bool frame_has_statics(const call_out &o) {
  const struct pt_regs *f = (const struct pt_regs *)o.r.frame_addr;
  static const u32 s_regs[8] = {0x16161616u, 0x17171717u, 0x18181818u, 0x19191919u,
                                0x20202020u, 0x21212121u, 0x22222222u, 0x23232323u};
  for (int i = 0; i < 8; i++)
    if (f->regs[16 + i] != s_regs[i]) return false;
  return f->regs[30] == 0x30303030u;
}

}  // namespace

KTEST_LATE(syscall, o32_convention) {
  echo_row row;
  static const struct {
    const char *what;
    call_in in;
    u32 v0, a3, r0;
    int calls;
  } cases[] = {
      {"below the table", {3999, 1, 2, 3, 4}, 89, 1, 0, 0},
      {"past the table", {4363, 1, 2, 3, 4}, 89, 1, 0, 0},
      {"negative", {0xFFFFFFFFu, 1, 2, 3, 4}, 89, 1, 0, 0},
      {"unimplemented row", {4017, 1, 2, 3, 4}, 89, 1, 4017, 0},
      {"indirect of itself", {4000, 4000}, 89, 1, 4000, 0},
      {"indirect out of range", {4000, 5000}, 89, 1, 4000, 0},
      {"stack at the top", {4362, 7, 2, 3, 4, 0x7FFFFFE0u}, 14, 1, 0, 0},
      {"last error", {4362, (u32)-1133, 2, 3, 0xA3}, 1133, 1, 4362, 1},
      {"first success", {4362, (u32)-1134, 2, 3, 0xA3}, 0xFFFFFB92u, 0, 0, 1},
      {"kernel-looking address", {4362, 0x80001000u, 2, 3, 4}, 0x80001000u, 0, 0, 1},
      {"indirect error", {4000, 4362, (u32)-5, 3, 4}, 5, 1, 4362, 1},
      // Stack words on an unmapped page fault and read as 0; the call still goes ahead.
      {"stack on an unmapped page", {4362, 9, 2, 3, 4, 0x00500000u}, 9, 0, 0, 1},
  };
  for (const auto &c : cases) {
    echo_calls = 0;
    call_out o = do_call(c.in);
    KEXPECT_TRUE(o.kept);
    if (o.v0 != c.v0 || o.a3 != c.a3 || o.r0 != c.r0 || echo_calls != c.calls) {
      ktest_fail(ctx, __FILE__, __LINE__, c.what, o.v0 * 10 + o.a3, c.v0 * 10 + c.a3, true);
      ktest_fail(ctx, __FILE__, __LINE__, c.what, o.r0 * 10 + echo_calls, c.r0 * 10 + c.calls, true);
    }
    KEXPECT_EQ(0xB1B1B1B1u, o.v1);  // v1 comes back unchanged
  }
  // Arguments: four registers and four stack words; the a3 of entry is kept for a restart.
  call_out o = do_call({4362, 1, 2, 3, 4});
  const u32 want[8] = {1, 2, 3, 4, 0x55, 0x66, 0x77, 0x88};
  for (int i = 0; i < 8; i++) KEXPECT_EQ(want[i], echo_args[i]);
  o = do_call({4362, (u32)-4, 2, 3, 0xA3});
  KEXPECT_EQ(0xA3u, o.r26);
  // The indirect form shifts down by one; argument 8 keeps its stack word.
  o = do_call({4000, 4362, 1, 2, 3});
  const u32 shifted[8] = {1, 2, 3, 0x55, 0x66, 0x77, 0x88, 0x88};
  for (int i = 0; i < 8; i++) KEXPECT_EQ(shifted[i], echo_args[i]);
  KEXPECT_EQ(1u, o.v0);
}

// A work flag sends the call through the traced entry: the whole frame is saved before the tracer
// sees it, and the call runs with its number and arguments reloaded from the frame, for the
// direct and the indirect form, with the same results as untraced.
KTEST_LATE(syscall, traced_entry_with_a_work_flag) {
  echo_row row;
  call_ti_flags = 1u << TIF_SYSCALL_TRACE;
  // Every run uses the same frame: look at it before the next run.
  call_out o = do_call({4362, 1, 2, 3, 4});
  bool traced_saved = frame_has_statics(o);
  call_out err = do_call({4362, (u32)-1133, 2, 3, 0xA3});
  call_out ind = do_call({4000, 4362, 1, 2, 3});
  // Arguments of the indirect form shifted down by one.
  const u32 shifted[8] = {1, 2, 3, 0x55, 0x66, 0x77, 0x88, 0x88};
  u32 args[8];
  memcpy(args, echo_args, sizeof(args));
  call_ti_flags = 0;
  call_out plain = do_call({4362, 1, 2, 3, 4});

  KEXPECT_TRUE(o.kept && err.kept && ind.kept);
  KEXPECT_TRUE(traced_saved);
  KEXPECT_TRUE(!frame_has_statics(plain));  // the untraced entry leaves them out
  KEXPECT_EQ(1u, o.v0);
  KEXPECT_EQ(0u, o.a3);
  KEXPECT_EQ(1133u, err.v0);
  KEXPECT_EQ(1u, err.a3);
  KEXPECT_EQ(4362u, err.r0);
  KEXPECT_EQ(0xA3u, err.r26);
  KEXPECT_EQ(1u, ind.v0);
  KEXPECT_EQ(0u, ind.a3);
  for (int i = 0; i < 8; i++) KEXPECT_EQ(shifted[i], args[i]);
}

// Stack arguments that straddle the end of the mapped pages (the mapped word is 0 too): the
// three on the unmapped page fault one by one, read as 0, and the last fault's address is the
// one recorded for the copy routines.
KTEST_LATE(syscall, stack_arguments_across_an_unmapped_page) {
  echo_row row;
  call_task.thread.cp0_baduaddr = 0;
  call_out o = do_call({4362, 1, 2, 3, 4, USER_CODE + 0x2000 - 20});
  KEXPECT_TRUE(o.kept);
  KEXPECT_EQ(1u, o.v0);
  KEXPECT_EQ(1, echo_calls);
  const u32 want[4] = {0, 0, 0, 0};
  for (int i = 0; i < 4; i++) KEXPECT_EQ(want[i], echo_args[4 + i]);
  KEXPECT_EQ(USER_CODE + 0x2000 + 8, call_task.thread.cp0_baduaddr);
}

KTEST_LATE(syscall, mips_specific_calls) {
  static const struct {
    const char *what;
    call_in in;
    u32 v0, a3, word;
  } cases[] = {
      {"fixade bad bits", {4149, 7, 4, 0, 0}, 22, 1, 0},
      {"fixade", {4149, 7, 1, 0, 0}, 0, 0, 0},
      {"unknown command", {4149, 12345, 0, 0, 0}, 22, 1, 0},
      {"flush caches", {4149, 3, 0, 0, 0}, 0, 0, 0},
      {"atomic set", {4149, 2001, USER_CODE + 0x900, 5, 0, USER_CODE + kStack, {}, (u32)-3}, (u32)-3, 0, 5},
      {"atomic set unaligned", {4149, 2001, 2, 5, 0}, 22, 1, 0},
      {"atomic set on an unmapped word", {4149, 2001, 0x00500000u, 5, 0}, 14, 1, 0},
      {"cachectl", {4148, 0, 0, 0, 0}, 89, 1, 0},
      {"cacheflush past the user space", {4147, 0x7FFFF000u, 0x2000, 2, 0}, 14, 1, 0},
      {"set_thread_area", {4283, 0x12345678, 0, 0, 0}, 0, 0, 0},
      {"mmap byte offset 4097", {4090, 0, 4096, 0, 0, USER_CODE + kStack, {3, 4097}}, 22, 1, 0},
      // The test task has no address space: the mapping call's first check (no large pages) answers.
      {"mmap byte offset 8192 reaches the mapping call",
       {4090, 0, 4096, 0, 0x80800, USER_CODE + kStack, {3, 8192}}, 22, 1, 0},
  };
  for (const auto &c : cases) {
    call_out o = do_call(c.in);
    KEXPECT_TRUE(o.kept);
    if (o.v0 != c.v0 || o.a3 != c.a3 || o.word != c.word) {
      ktest_fail(ctx, __FILE__, __LINE__, c.what, o.v0, c.v0, true);
      ktest_fail(ctx, __FILE__, __LINE__, c.what, o.a3 * 100 + o.word, c.a3 * 100 + c.word, true);
    }
  }
}

namespace {

alignas(THREAD_SIZE) u8 child_stack[THREAD_SIZE];
struct task_struct child;

void kthread_fn(void *) {}

}  // namespace

KTEST_LATE(thread, copy_thread_of_a_kernel_thread) {
  memset(&child, 0, sizeof(child));
  memset(child_stack, 0xAB, sizeof(child_stack));
  child.stack = child_stack;
  child.flags = TF_KTHREAD;
  KEXPECT_EQ(0, copy_thread(0, (unsigned long)&kthread_fn, 0x1234, &child));
  struct pt_regs *f = (struct pt_regs *)(child_stack + THREAD_SIZE - 32 - PT_SIZE);
  KEXPECT_EQ((u32)(unsigned long)f, child.thread.saved_sp);
  KEXPECT_EQ((u32)(unsigned long)&kthread_fn, child.thread.saved_s[0]);
  KEXPECT_EQ(0x1234u, child.thread.saved_s[1]);
  KEXPECT_EQ((u32)(unsigned long)ret_from_kernel_thread, child.thread.saved_ra);
  KEXPECT_EQ(0u, (u32)task_thread_info(&child)->addr_limit);
  KEXPECT_EQ(child.thread.saved_status | 2u, f->cp0_status);
  KEXPECT_EQ(0u, child.thread.saved_status & 0x60000000u);
  KEXPECT_EQ(0u, f->regs[2] | f->regs[29] | f->cp0_epc);
}

KTEST_LATE(thread, copy_thread_of_a_user_task) {
  // The parent's frame is the running task's: a hand-built one at the top of its stack.
  struct pt_regs *parent = current_pt_regs();
  struct pt_regs saved = *parent;
  for (int i = 0; i < 32; i++) parent->regs[i] = 0x1000 + i;
  parent->cp0_status = 0x70000013u;
  parent->cp0_epc = 0x400100;
  for (int with_tls = 0; with_tls < 2; with_tls++) {
    memset(&child, 0, sizeof(child));
    child.stack = child_stack;
    struct thread_info *ti = task_thread_info(&child);
    memset(ti, 0, sizeof(*ti));
    ti->flags = (1u << 16) | (1u << 29) | (1u << 30) | (1u << 2);
    ti->tls_pointer = 0x77;
    KEXPECT_EQ(0, copy_thread(with_tls ? 0x80000 : 0, 0x7FF00000, 0, &child));
    struct pt_regs *f = (struct pt_regs *)(child_stack + THREAD_SIZE - 32 - PT_SIZE);
    for (int i = 0; i < 32; i++) {
      u32 want = i == 2 || i == 7 ? 0 : i == 29 ? 0x7FF00000u : 0x1000u + i;
      KEXPECT_EQ(want, f->regs[i]);
    }
    KEXPECT_EQ(0x10000013u, f->cp0_status);
    KEXPECT_EQ(0x400100u, f->cp0_epc);
    KEXPECT_EQ(with_tls ? 0x1007u : 0x77u, (u32)ti->tls_pointer);
    KEXPECT_EQ(1u << 2, ti->flags);
    KEXPECT_EQ((u32)(unsigned long)ret_from_fork, child.thread.saved_ra);
    KEXPECT_EQ(0x80000000u, (u32)ti->addr_limit);
    KEXPECT_EQ((u32)0x80000000, (u32)child.thread.emu_frame);
  }
  *parent = saved;
}

KTEST_LATE(thread, fp_modes_without_fpu) {
  memset(&child, 0, sizeof(child));
  child.stack = child_stack;
  child.thread_group.next = child.thread_group.prev = &child.thread_group;
  struct thread_info *ti = task_thread_info(&child);
  memset(ti, 0, sizeof(*ti));
  ti->flags = 1u << 30;
  for (unsigned int mode = 0; mode < 4; mode++) {
    KEXPECT_EQ(0, mips_set_process_fp_mode(&child, mode));
    KEXPECT_EQ((int)mode, mips_get_process_fp_mode(&child));
    KEXPECT_EQ(mode & 1 ? 0u : 1u, (ti->flags >> 27) & 1);
  }
  KEXPECT_EQ(0u, ti->flags & (1u << 30));  // cleared with the 32-bit registers
  u32 before = ti->flags;
  KEXPECT_EQ(-EOPNOTSUPP, mips_set_process_fp_mode(&child, 4));
  KEXPECT_EQ(before, ti->flags);
}

// Prologues as GNU as assembles them.
extern "C" const u32 fi_frame[], fi_leaf[];
__asm__(".pushsection .rodata.fi, \"a\"\n\t.align 2\n\t.set push\n\t.set noreorder\n"
        "fi_frame:\n\taddiu $29, $29, -40\n\tsw $16, 28($29)\n\tsw $31, 36($29)\n\tjal 0\n\tnop\n"
        "fi_leaf:\n\taddiu $29, $29, -8\n\taddu $2, $4, $5\n\tjr $31\n\tsw $31, 4($29)\n"
        "\t.set pop\n\t.popsection\n");

KTEST_LATE(thread, frame_analysis) {
  struct mips_frame_info fi = {(void *)fi_frame, 0, 0, -1};
  KEXPECT_EQ(0, get_frame_info(&fi));
  KEXPECT_EQ(40, fi.frame_size);
  KEXPECT_EQ(9, fi.pc_offset);
  fi = {(void *)fi_leaf, 16, 0, -1};
  KEXPECT_EQ(1, get_frame_info(&fi));
  KEXPECT_EQ(8, fi.frame_size);
  fi = {nullptr, 0, 0, -1};
  KEXPECT_EQ(-1, get_frame_info(&fi));
}

KTEST_LATE(thread, stack_alignment) {
  static const unsigned long sps[] = {0x7FFF0000ul, 0x7FFF0007ul, 0x7FFEFFF9ul};
  for (unsigned long sp : sps) {
    for (int i = 0; i < 32; i++) {
      unsigned long a = arch_align_stack(sp);
      KEXPECT_EQ(0ul, a & 7);
      KEXPECT_TRUE(a <= sp && sp - a <= 4095 + 7);
    }
  }
}
