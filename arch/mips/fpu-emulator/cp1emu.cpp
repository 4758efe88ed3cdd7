// The FPU instruction emulator: user floating-point instructions performed in software on the
// task's saved FP context, for a core without an FPU (every FP instruction traps) or an FPU that
// gives up on an operation.
//
// One trap serves a whole run: after the trapping instruction the emulator goes on with the
// instructions that follow as long as they are floating-point ones and EPC moves forward, so
// straight-line FP code costs one exception entry. The registers use the FR=0 model: a single or
// word operand n is the low (n even) or high (n odd) half of 64-bit slot n & ~1, a double the
// whole slot.
#include <asm/cpu-info.h>
#include <asm/fpu_emulator.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/signal.h>
#include <vorex/uaccess.h>

#include "ieee754.h"

DEFINE_PER_CPU(struct mips_fpu_emulator_stats, fpuemustats);

namespace {

// Major opcodes and COP1 rs values the emulator decodes.
enum : u32 {
  kOpSpecial = 0, kOpCop1 = 17, kOpCop1x = 19, kOpLwc1 = 49, kOpLdc1 = 53, kOpSwc1 = 57, kOpSdc1 = 61,
};
enum : u32 {
  kMfc1 = 0, kDmfc1 = 1, kCfc1 = 2, kMfhc1 = 3, kMtc1 = 4, kDmtc1 = 5, kCtc1 = 6, kMthc1 = 7,
  kBc1 = 8, kBc1eqz = 9, kBc1nez = 13,
};
enum : u32 { kFmtS = 0, kFmtD = 1, kFmtW = 4, kFmtL = 5 };

// Predicate masks (1 less, 2 equal, 4 greater, 8 unordered) of compare conditions 0..7, and of
// the negated release-6 conditions (only 1, 2 and 3 exist).
constexpr u8 cmptab[8] = {0, IEEE754_CUN, IEEE754_CEQ, IEEE754_CEQ | IEEE754_CUN, IEEE754_CLT,
                          IEEE754_CLT | IEEE754_CUN, IEEE754_CLT | IEEE754_CEQ,
                          IEEE754_CLT | IEEE754_CEQ | IEEE754_CUN};
constexpr u8 negative_cmptab[8] = {0, IEEE754_CLT | IEEE754_CEQ | IEEE754_CGT,
                                   IEEE754_CLT | IEEE754_CGT | IEEE754_CUN, IEEE754_CLT | IEEE754_CGT,
                                   0, 0, 0, 0};
static_assert(cmptab[0] == 0 && cmptab[1] == 8 && cmptab[2] == 2 && cmptab[3] == 10 && cmptab[4] == 1 &&
              cmptab[5] == 9 && cmptab[6] == 3 && cmptab[7] == 11);
static_assert(negative_cmptab[1] == 7 && negative_cmptab[2] == 13 && negative_cmptab[3] == 5 &&
              negative_cmptab[4] == 0);

// The saved context's layout is what signal frames and ptrace copy: 32 slots, then the FCSR.
static_assert(__builtin_offsetof(struct mips_fpu_struct, fpr) == 0);
static_assert(sizeof(((struct mips_fpu_struct *)nullptr)->fpr) == 32 * 8);
static_assert(__builtin_offsetof(struct mips_fpu_struct, fcsr) == 256);

// ISA gates over the boot CPU's isa_bits. Only the levels this build honours are in the masks:
// MIPS III, IV, V and the release-6 levels.
constexpr u32 kGateCop1x = MIPS_CPU_ISA_IV | MIPS_CPU_ISA_V | MIPS_CPU_ISA_M32R6 | MIPS_CPU_ISA_M64R6;
constexpr u32 kGate64Move = MIPS_CPU_ISA_III | MIPS_CPU_ISA_IV | MIPS_CPU_ISA_V | MIPS_CPU_ISA_M64R6;
constexpr u32 kGateLong = MIPS_CPU_ISA_III | MIPS_CPU_ISA_IV | MIPS_CPU_ISA_V | MIPS_CPU_ISA_M32R6 |
                          MIPS_CPU_ISA_M64R6;
constexpr u32 kGateR6 = MIPS_CPU_ISA_M32R6 | MIPS_CPU_ISA_M64R6;
// MFHC1 and MTHC1 are MIPS32 release-2 instructions, which Debian's mipsel code (FP ABI "any
// FPU", FR = 0 here) uses for every double moved to or from a GPR pair.
constexpr u32 kGateHc1 = MIPS_CPU_ISA_M32R2 | kGateR6;
static_assert(kGateCop1x == 0x30C && kGate64Move == 0x20E && kGateLong == 0x30E && kGateR6 == 0x300 &&
              kGateHc1 == 0x320);

bool gate(u32 mask) { return (boot_cpu_data.isa_bits & mask) != 0; }

#define STAT(field) MIPS_FPU_EMU_INC_STATS(field)

// ---- register file, FR = 0 ----

u32 get_sp(const struct mips_fpu_struct *ctx, u32 n) {
  u64 slot = ctx->fpr[n & ~1u];
  return (n & 1) ? (u32)(slot >> 32) : (u32)slot;
}
void set_sp(struct mips_fpu_struct *ctx, u32 n, u32 v) {
  u64 &slot = ctx->fpr[n & ~1u];
  slot = (n & 1) ? (slot & 0xFFFFFFFFull) | ((u64)v << 32) : (slot & ~0xFFFFFFFFull) | v;
}
u64 get_dp(const struct mips_fpu_struct *ctx, u32 n) { return ctx->fpr[n & ~1u]; }
void set_dp(struct mips_fpu_struct *ctx, u32 n, u64 v) { ctx->fpr[n & ~1u] = v; }

// ---- instruction fields ----

u32 f_op(u32 ir) { return ir >> 26; }
u32 f_rs(u32 ir) { return (ir >> 21) & 31; }
u32 f_rt(u32 ir) { return (ir >> 16) & 31; }
u32 f_rd(u32 ir) { return (ir >> 11) & 31; }
u32 f_fd(u32 ir) { return (ir >> 6) & 31; }
u32 f_func(u32 ir) { return ir & 63; }
s32 f_imm(u32 ir) { return (s16)(ir & 0xFFFF); }
u32 f_cc(u32 ir) { return (ir >> 18) & 7; }

// A dispatch result beyond the signals: EPC now points at a delay-slot frame.
constexpr int kInFrame = -2;

struct emu {
  struct pt_regs *regs;
  struct mips_fpu_struct *ctx;
  void **fault_addr;
};

// ---- user memory ----

int load_word(emu &e, u32 addr, u32 *v) {
  void *p = (void *)(unsigned long)addr;
  if (!access_ok(p, 4)) {
    STAT(errors);
    *e.fault_addr = p;
    return SIGBUS;
  }
  if (copy_from_user(v, p, 4)) {
    STAT(errors);
    *e.fault_addr = p;
    return SIGSEGV;
  }
  return 0;
}

int store_word(emu &e, u32 addr, u32 v) {
  void *p = (void *)(unsigned long)addr;
  if (!access_ok(p, 4)) {
    STAT(errors);
    *e.fault_addr = p;
    return SIGBUS;
  }
  if (copy_to_user(p, &v, 4)) {
    STAT(errors);
    *e.fault_addr = p;
    return SIGSEGV;
  }
  return 0;
}

// Doublewords are checked as a whole and moved low word first; no alignment check (the access
// itself decides).
int load_dword(emu &e, u32 addr, u64 *v) {
  void *p = (void *)(unsigned long)addr;
  u32 w[2];
  if (!access_ok(p, 8)) {
    STAT(errors);
    *e.fault_addr = p;
    return SIGBUS;
  }
  if (copy_from_user(w, p, 8)) {
    STAT(errors);
    *e.fault_addr = p;
    return SIGSEGV;
  }
  *v = ((u64)w[1] << 32) | w[0];
  return 0;
}

int store_dword(emu &e, u32 addr, u64 v) {
  void *p = (void *)(unsigned long)addr;
  u32 w[2] = {(u32)v, (u32)(v >> 32)};
  if (!access_ok(p, 8)) {
    STAT(errors);
    *e.fault_addr = p;
    return SIGBUS;
  }
  if (copy_to_user(p, w, 8)) {
    STAT(errors);
    *e.fault_addr = p;
    return SIGSEGV;
  }
  return 0;
}

// ---- the exception step ----

// Rebuilds the cause field from what the library left there (counting each exception), merges
// the flags, and answers whether an enabled exception means SIGFPE. `mask` limits the kinds
// looked at; a signalling compare that raised invalid reports invalid alone, uncounted.
bool exception_step(struct mips_fpu_struct *ctx, u32 mask, bool signalling_compare) {
  u32 cause = ctx->fcsr & mask;
  u32 rcsr = 0;
  if (signalling_compare && (cause & FPU_CSR_INV_X)) {
    rcsr = FPU_CSR_INV_X | FPU_CSR_INV_S;
  } else {
    if (cause & FPU_CSR_INE_X) rcsr |= FPU_CSR_INE_X | FPU_CSR_INE_S, STAT(ieee754_inexact);
    if (cause & FPU_CSR_UDF_X) rcsr |= FPU_CSR_UDF_X | FPU_CSR_UDF_S, STAT(ieee754_underflow);
    if (cause & FPU_CSR_OVF_X) rcsr |= FPU_CSR_OVF_X | FPU_CSR_OVF_S, STAT(ieee754_overflow);
    if (cause & FPU_CSR_DIV_X) rcsr |= FPU_CSR_DIV_X | FPU_CSR_DIV_S, STAT(ieee754_zerodiv);
    if (cause & FPU_CSR_INV_X) rcsr |= FPU_CSR_INV_X | FPU_CSR_INV_S, STAT(ieee754_invalidop);
  }
  ctx->fcsr = (ctx->fcsr & ~FPU_CSR_ALL_X) | rcsr;
  return ((ctx->fcsr >> 5) & ctx->fcsr & FPU_CSR_ALL_E) != 0;
}

constexpr u32 kAllCauses = FPU_CSR_INE_X | FPU_CSR_UDF_X | FPU_CSR_OVF_X | FPU_CSR_DIV_X | FPU_CSR_INV_X;
constexpr u32 kMaddCauses = FPU_CSR_INE_X | FPU_CSR_UDF_X | FPU_CSR_OVF_X | FPU_CSR_INV_X;

// ---- formats ----

// The two floating-point formats, for the arithmetic shared by S and D.
struct fmt_s {
  using T = u32;
  static T get(const struct mips_fpu_struct *c, u32 n) { return get_sp(c, n); }
  static void set(struct mips_fpu_struct *c, u32 n, T v) { set_sp(c, n, v); }
  static constexpr T (*add)(T, T) = ieee754sp_add;
  static constexpr T (*sub)(T, T) = ieee754sp_sub;
  static constexpr T (*mul)(T, T) = ieee754sp_mul;
  static constexpr T (*div)(T, T) = ieee754sp_div;
  static constexpr T (*sqrt)(T) = ieee754sp_sqrt;
  static constexpr T (*abs)(T) = ieee754sp_abs;
  static constexpr T (*neg)(T) = ieee754sp_neg;
  static constexpr int (*cmp)(T, T, int, int) = ieee754sp_cmp;
  static constexpr int (*tint)(T) = ieee754sp_tint;
  static constexpr s64 (*tlong)(T) = ieee754sp_tlong;
  static constexpr T (*flong)(s64) = ieee754sp_flong;
  static constexpr T (*maddf)(T, T, T) = ieee754sp_maddf;
  static constexpr T (*msubf)(T, T, T) = ieee754sp_msubf;
  static constexpr T (*fmin)(T, T) = ieee754sp_fmin;
  static constexpr T (*fmina)(T, T) = ieee754sp_fmina;
  static constexpr T (*fmax)(T, T) = ieee754sp_fmax;
  static constexpr T (*fmaxa)(T, T) = ieee754sp_fmaxa;
  static constexpr int (*class2008)(T) = ieee754sp_2008class;
  static constexpr T (*recip)(T) = fpemu_sp_recip;
  static constexpr T (*rsqrt)(T) = fpemu_sp_rsqrt;
  static constexpr const char *reserved_cmp = "Reserved MIPS R6 CMP.condn.S operation\n";
};
struct fmt_d {
  using T = u64;
  static T get(const struct mips_fpu_struct *c, u32 n) { return get_dp(c, n); }
  static void set(struct mips_fpu_struct *c, u32 n, T v) { set_dp(c, n, v); }
  static constexpr T (*add)(T, T) = ieee754dp_add;
  static constexpr T (*sub)(T, T) = ieee754dp_sub;
  static constexpr T (*mul)(T, T) = ieee754dp_mul;
  static constexpr T (*div)(T, T) = ieee754dp_div;
  static constexpr T (*sqrt)(T) = ieee754dp_sqrt;
  static constexpr T (*abs)(T) = ieee754dp_abs;
  static constexpr T (*neg)(T) = ieee754dp_neg;
  static constexpr int (*cmp)(T, T, int, int) = ieee754dp_cmp;
  static constexpr int (*tint)(T) = ieee754dp_tint;
  static constexpr s64 (*tlong)(T) = ieee754dp_tlong;
  static constexpr T (*flong)(s64) = ieee754dp_flong;
  static constexpr T (*maddf)(T, T, T) = ieee754dp_maddf;
  static constexpr T (*msubf)(T, T, T) = ieee754dp_msubf;
  static constexpr T (*fmin)(T, T) = ieee754dp_fmin;
  static constexpr T (*fmina)(T, T) = ieee754dp_fmina;
  static constexpr T (*fmax)(T, T) = ieee754dp_fmax;
  static constexpr T (*fmaxa)(T, T) = ieee754dp_fmaxa;
  static constexpr int (*class2008)(T) = ieee754dp_2008class;
  static constexpr T (*recip)(T) = fpemu_dp_recip;
  static constexpr T (*rsqrt)(T) = fpemu_dp_rsqrt;
  static constexpr const char *reserved_cmp = "Reserved MIPS R6 CMP.condn.D operation\n";
};

// What an arithmetic instruction writes to fd.
enum class result_kind { none, s, d, w, l, cond };
struct result {
  result_kind kind = result_kind::none;
  u64 bits = 0;
};

void write_result(struct mips_fpu_struct *ctx, u32 ir, const result &r) {
  switch (r.kind) {
    case result_kind::s: case result_kind::w: set_sp(ctx, f_fd(ir), (u32)r.bits); break;
    case result_kind::d: case result_kind::l: set_dp(ctx, f_fd(ir), r.bits); break;
    case result_kind::cond: {
      u32 bit = fpucondbit[(ir >> 8) & 7];
      ctx->fcsr = r.bits ? ctx->fcsr | bit : ctx->fcsr & ~bit;
      break;
    }
    case result_kind::none: break;
  }
}

template <class F>
result as_result(typename F::T v) {
  return {sizeof(typename F::T) == 4 ? result_kind::s : result_kind::d, v};
}

// fs converted to an integer with the rounding mode `rm` in force for the conversion only.
template <class F, bool Long>
u64 to_int_rm(struct mips_fpu_struct *ctx, typename F::T x, u32 rm) {
  u32 saved = ctx->fcsr & FPU_CSR_RM;
  ctx->fcsr = (ctx->fcsr & ~FPU_CSR_RM) | rm;
  u64 r = Long ? (u64)F::tlong(x) : (u64)(u32)F::tint(x);
  ctx->fcsr = (ctx->fcsr & ~FPU_CSR_RM) | saved;
  return r;
}

// Release-6 compare: all ones in fd when the predicate holds. False when the encoding is reserved.
template <class F>
bool cmp_condn(u32 func, typename F::T x, typename F::T y, result *r) {
  u32 cond = func & 7;
  bool sig = (func & 8) != 0;
  int mask;
  if (func & 16) {
    if (cond < 1 || cond > 3) {
      printk(KERN_ERR "%s", F::reserved_cmp);
      return false;
    }
    mask = negative_cmptab[cond];
  } else {
    mask = cmptab[cond];
  }
  bool holds = F::cmp(x, y, mask, sig) != 0;
  *r = sizeof(typename F::T) == 4 ? result{result_kind::w, holds ? 0xFFFFFFFFull : 0}
                                  : result{result_kind::l, holds ? ~0ull : 0};
  return true;
}

// COP1 arithmetic in format S or D. Returns 0, SIGILL or SIGFPE.
template <class F>
int fp_arith(emu &e, u32 ir) {
  using T = typename F::T;
  struct mips_fpu_struct *ctx = e.ctx;
  const u32 func = f_func(ir), fs = f_rd(ir), ft = f_rt(ir), fd = f_fd(ir);
  const bool single = sizeof(T) == 4;
  const T x = F::get(ctx, fs), y = F::get(ctx, ft);
  result r;
  bool signalling_compare = false;

  // The group without the exception step: it clears the cause field and writes fd.
  auto plain = [&](T v) {
    ctx->fcsr &= ~FPU_CSR_ALL_X;
    F::set(ctx, fd, v);
    return 0;
  };

  switch (func) {
    case 0: r = as_result<F>(F::add(x, y)); break;
    case 1: r = as_result<F>(F::sub(x, y)); break;
    case 2: r = as_result<F>(F::mul(x, y)); break;
    case 3: r = as_result<F>(F::div(x, y)); break;
    case 4: r = as_result<F>(F::sqrt(x)); break;
    case 5: r = as_result<F>(F::abs(x)); break;
    // No library call: the step reports the cause field as the last instruction left it.
    case 6: r = as_result<F>(x); break;
    case 7: r = as_result<F>(F::neg(x)); break;
    case 8: case 9: case 10: case 11:  // ROUND.L, TRUNC.L, CEIL.L, FLOOR.L
      if (!gate(kGateLong)) return SIGILL;
      r = {result_kind::l, to_int_rm<F, true>(ctx, x, func & 3)};
      break;
    case 12: case 13: case 14: case 15:  // ROUND.W, TRUNC.W, CEIL.W, FLOOR.W
      r = {result_kind::w, to_int_rm<F, false>(ctx, x, func & 3)};
      break;
    case 16:  // SEL
      if (!gate(kGateR6)) return SIGILL;
      return plain((F::get(ctx, fd) & 1) ? y : x);
    case 17: {  // MOVF.fmt, MOVT.fmt
      bool set = (ctx->fcsr & fpucondbit[f_cc(ir)]) != 0;
      if (set != ((ir >> 16) & 1)) return 0;
      return plain(x);
    }
    case 18:  // MOVZ.fmt
      if (e.regs->regs[ft] != 0) return 0;
      return plain(x);
    case 19:  // MOVN.fmt
      if (e.regs->regs[ft] == 0) return 0;
      return plain(x);
    case 20:  // SELEQZ
      if (!gate(kGateR6)) return SIGILL;
      return plain((y & 1) ? 0 : x);
    case 21:  // RECIP
      if (!gate(kGateCop1x)) return SIGILL;
      r = as_result<F>(F::recip(x));
      break;
    case 22:  // RSQRT
      if (!gate(kGateCop1x)) return SIGILL;
      r = as_result<F>(F::rsqrt(x));
      break;
    case 23:  // SELNEZ
      if (!gate(kGateR6)) return SIGILL;
      return plain((y & 1) ? x : 0);
    case 24:  // MADDF
      if (!gate(kGateR6)) return SIGILL;
      return plain(F::maddf(F::get(ctx, fd), x, y));
    case 25:  // MSUBF
      if (!gate(kGateR6)) return SIGILL;
      return plain(F::msubf(F::get(ctx, fd), x, y));
    case 26:  // RINT: to a 64-bit integer and back, in the current mode
      if (!gate(kGateR6)) return SIGILL;
      r = as_result<F>(F::flong(F::tlong(x)));
      break;
    case 27:  // CLASS
      if (!gate(kGateR6)) return SIGILL;
      return plain((T)F::class2008(x));
    case 28: if (!gate(kGateR6)) return SIGILL; return plain(F::fmin(x, y));
    case 29: if (!gate(kGateR6)) return SIGILL; return plain(F::fmina(x, y));
    case 30: if (!gate(kGateR6)) return SIGILL; return plain(F::fmax(x, y));
    case 31: if (!gate(kGateR6)) return SIGILL; return plain(F::fmaxa(x, y));
    case 32:  // CVT.S (from D)
      if (single) return SIGILL;
      r = {result_kind::s, ieee754sp_fdp((u64)x)};
      break;
    case 33:  // CVT.D (from S)
      if (!single) return SIGILL;
      r = {result_kind::d, ieee754dp_fsp((u32)x)};
      break;
    case 36:  // CVT.W
      r = {result_kind::w, (u32)F::tint(x)};
      break;
    case 37:  // CVT.L
      if (!gate(kGateLong)) return SIGILL;
      r = {result_kind::l, (u64)F::tlong(x)};
      break;
    default:
      if (func < 48 || gate(kGateR6)) return SIGILL;
      // C.cond.fmt: bit 3 makes quiet NaNs signal too.
      signalling_compare = (func & 8) != 0;
      r = {result_kind::cond, (u64)F::cmp(x, y, cmptab[func & 7], signalling_compare)};
      break;
  }
  if (exception_step(ctx, kAllCauses, signalling_compare)) return SIGFPE;
  write_result(ctx, ir, r);
  return 0;
}

// COP1 formats W and L: conversions to S and D, and release-6 compares (S for W, D for L).
template <bool Long>
int int_arith(emu &e, u32 ir) {
  struct mips_fpu_struct *ctx = e.ctx;
  const u32 func = f_func(ir), fs = f_rd(ir), ft = f_rt(ir);
  result r;
  bool signalling_compare = false;
  if (func == 32 || func == 33) {
    if (Long) {
      s64 v = (s64)get_dp(ctx, fs);
      r = func == 32 ? result{result_kind::s, ieee754sp_flong(v)} : result{result_kind::d, ieee754dp_flong(v)};
    } else {
      s32 v = (s32)get_sp(ctx, fs);
      r = func == 32 ? result{result_kind::s, ieee754sp_fint(v)} : result{result_kind::d, ieee754dp_fint(v)};
    }
  } else {
    if (!gate(kGateR6) || (func & 32)) return SIGILL;
    bool ok = Long ? cmp_condn<fmt_d>(func, get_dp(ctx, fs), get_dp(ctx, ft), &r)
                   : cmp_condn<fmt_s>(func, get_sp(ctx, fs), get_sp(ctx, ft), &r);
    if (!ok) return SIGILL;
    signalling_compare = (func & 8) != 0;
  }
  if (exception_step(ctx, kAllCauses, signalling_compare)) return SIGFPE;
  write_result(ctx, ir, r);
  return 0;
}

// CFC1: the FP control register `fs` as a value.
u32 read_fp_control(const struct mips_fpu_struct *ctx, u32 fs) {
  u32 fcsr = ctx->fcsr;
  switch (fs) {
    case 0: return boot_cpu_data.fir;
    case 25: return ((fcsr >> 23) & 1) | ((fcsr >> 24) & 0xFE);
    case 26: return fcsr & (FPU_CSR_ALL_X | FPU_CSR_ALL_S);
    case 28: return (fcsr & (FPU_CSR_ALL_E | FPU_CSR_RM)) | ((fcsr & FPU_CSR_FS) ? 4 : 0);
    case 31: return fcsr;
    default: return 0;
  }
}

// CTC1: writes the FP control register `fs`.
void write_fp_control(struct mips_fpu_struct *ctx, u32 fs, u32 v) {
  u32 fcsr = ctx->fcsr;
  switch (fs) {
    case 25:
      fcsr = (fcsr & ~(FPU_CSR_COND | FPU_CSR_COND1_7)) | ((v & 1) << 23) | ((v & 0xFE) << 24);
      break;
    case 26: {
      u32 m = FPU_CSR_ALL_X | FPU_CSR_ALL_S;
      fcsr = (fcsr & ~m) | (v & m);
      break;
    }
    case 28: {
      u32 m = FPU_CSR_ALL_E | FPU_CSR_RM;
      fcsr = (fcsr & ~(m | FPU_CSR_FS)) | (v & m) | ((v & 4) ? FPU_CSR_FS : 0);
      break;
    }
    case 31: {
      u32 ro = boot_cpu_data.fcsr_ro_mask;
      fcsr = (v & ~ro) | (fcsr & ro);
      break;
    }
    default: return;
  }
  ctx->fcsr = fcsr;
}

int cop1x(emu &e, u32 ir) {
  struct mips_fpu_struct *ctx = e.ctx;
  struct pt_regs *regs = e.regs;
  const u32 fr = f_rs(ir), ft = f_rt(ir), fs = f_rd(ir), fd = f_fd(ir), func = f_func(ir);
  const u32 addr = regs->regs[fr] + regs->regs[ft];  // base + index
  int sig;
  switch (func) {
    case 0: {  // LWXC1
      STAT(loads);
      u32 v;
      if ((sig = load_word(e, addr, &v))) return sig;
      set_sp(ctx, fd, v);
      return 0;
    }
    case 1: {  // LDXC1
      STAT(loads);
      u64 v;
      if ((sig = load_dword(e, addr, &v))) return sig;
      set_dp(ctx, fd, v);
      return 0;
    }
    case 8:  // SWXC1
      STAT(stores);
      return store_word(e, addr, get_sp(ctx, fs));
    case 9:  // SDXC1
      STAT(stores);
      return store_dword(e, addr, get_dp(ctx, fs));
    case 15:  // PREFX
      return 0;
    case 32: case 40: case 48: case 56: {  // MADD.S, MSUB.S, NMADD.S, NMSUB.S
      static constexpr u32 (*const op[4])(u32, u32, u32) = {fpemu_sp_madd, fpemu_sp_msub, fpemu_sp_nmadd,
                                                             fpemu_sp_nmsub};
      set_sp(ctx, fd, op[(func >> 3) & 3](get_sp(ctx, fr), get_sp(ctx, fs), get_sp(ctx, ft)));
      break;
    }
    case 33: case 41: case 49: case 57: {  // the D forms
      static constexpr u64 (*const op[4])(u64, u64, u64) = {fpemu_dp_madd, fpemu_dp_msub, fpemu_dp_nmadd,
                                                             fpemu_dp_nmsub};
      set_dp(ctx, fd, op[(func >> 3) & 3](get_dp(ctx, fr), get_dp(ctx, fs), get_dp(ctx, ft)));
      break;
    }
    default:
      return SIGILL;
  }
  // fd is already written: the multiply-adds report after the write.
  return exception_step(ctx, kMaddCauses, false) ? SIGFPE : 0;
}

int dispatch(emu &e, u32 ir, u32 slot_word, unsigned long *contpc);

// BC1F, BC1T, their likely forms and the release-6 BC1EQZ/BC1NEZ.
int fp_branch(emu &e, u32 ir, u32 slot_word, unsigned long *contpc) {
  struct pt_regs *regs = e.regs;
  const u32 rs = f_rs(ir);
  if (regs->cp0_cause & CAUSEF_BD) return SIGILL;  // an FP branch in another branch's slot
  bool cond, likely = false;
  if (rs == kBc1) {
    bool set = (e.ctx->fcsr & fpucondbit[f_cc(ir)]) != 0;
    cond = set == ((ir >> 16) & 1);
    likely = (ir >> 17) & 1;
  } else {
    cond = ((get_dp(e.ctx, f_rt(ir)) & 1) != 0) == (rs == kBc1nez);
  }
  regs->cp0_cause |= CAUSEF_BD;
  if (!cond) {
    // Not taken: a likely branch skips its slot; otherwise the slot runs next.
    *contpc = regs->cp0_epc + (likely ? 8 : 4);
    return 0;
  }
  const unsigned long branch_pc = regs->cp0_epc;
  regs->cp0_epc += 4;
  *contpc = regs->cp0_epc + (u32)(f_imm(ir) << 2);
  switch (f_op(slot_word)) {
    case kOpCop1x:
      if (!gate(kGateCop1x)) {
        regs->cp0_epc = branch_pc;
        return SIGILL;
      }
      [[fallthrough]];
    case kOpLwc1: case kOpSwc1: case kOpLdc1: case kOpSdc1: case kOpCop1:
      break;
    case kOpSpecial:
      if (f_func(slot_word) == 1) break;  // MOVF, MOVT
      [[fallthrough]];
    default: {
      int sig = mips_dsemul(regs, slot_word, branch_pc, *contpc);
      if (sig < 0) return 0;  // nothing to run: done like an emulated slot
      if (sig == 0) return kInFrame;
      regs->cp0_epc = branch_pc;
      return sig;
    }
  }
  // The slot's own continuation is of no interest: the branch decides.
  unsigned long slot_cont;
  return dispatch(e, slot_word, 0, &slot_cont);
}

int cop1(emu &e, u32 ir, u32 slot_word, unsigned long *contpc) {
  struct pt_regs *regs = e.regs;
  struct mips_fpu_struct *ctx = e.ctx;
  const u32 rt = f_rt(ir), fs = f_rd(ir);
  switch (f_rs(ir)) {
    case kMfc1:
      if (rt) regs->regs[rt] = get_sp(ctx, fs);
      return 0;
    case kDmfc1:
      if (!gate(kGate64Move)) return SIGILL;
      if (rt) regs->regs[rt] = (u32)get_dp(ctx, fs);
      return 0;
    case kCfc1: {
      u32 v = read_fp_control(ctx, fs);
      if (rt) regs->regs[rt] = v;
      return 0;
    }
    case kMfhc1:
      if (!gate(kGateHc1)) return SIGILL;
      if (rt) regs->regs[rt] = (u32)(ctx->fpr[fs] >> 32);
      return 0;
    case kMtc1:
      set_sp(ctx, fs, regs->regs[rt]);
      return 0;
    case kDmtc1:
      if (!gate(kGate64Move)) return SIGILL;
      set_dp(ctx, fs, regs->regs[rt]);
      return 0;
    case kCtc1:
      write_fp_control(ctx, fs, rt ? regs->regs[rt] : 0);
      return ((ctx->fcsr >> 5) & ctx->fcsr & FPU_CSR_ALL_E) ? SIGFPE : 0;
    case kMthc1:
      if (!gate(kGateHc1)) return SIGILL;
      ctx->fpr[fs] = (ctx->fpr[fs] & 0xFFFFFFFFull) | ((u64)regs->regs[rt] << 32);
      return 0;
    case kBc1:
      return fp_branch(e, ir, slot_word, contpc);
    case kBc1eqz: case kBc1nez:
      if (!gate(kGateR6)) return SIGILL;
      return fp_branch(e, ir, slot_word, contpc);
    default:
      break;
  }
  if (f_rs(ir) < 16) return SIGILL;
  STAT(cp1ops);
  switch (f_rs(ir) & 15) {
    case kFmtS: return fp_arith<fmt_s>(e, ir);
    case kFmtD: return fp_arith<fmt_d>(e, ir);
    case kFmtW: return int_arith<false>(e, ir);
    case kFmtL:
      if (!gate(kGateLong)) return SIGILL;
      return int_arith<true>(e, ir);
    default: return SIGILL;
  }
}

// Performs one instruction word (counted in `emulated`). *contpc comes in as the address after
// it and may be changed by a branch.
int dispatch(emu &e, u32 ir, u32 slot_word, unsigned long *contpc) {
  struct pt_regs *regs = e.regs;
  struct mips_fpu_struct *ctx = e.ctx;
  const u32 base = regs->regs[f_rs(ir)], ft = f_rt(ir);
  const u32 addr = base + (u32)f_imm(ir);
  int sig;
  STAT(emulated);
  switch (f_op(ir)) {
    case kOpSpecial: {
      if (f_func(ir) != 1) return SIGILL;
      bool set = (ctx->fcsr & fpucondbit[f_cc(ir)]) != 0;  // MOVF, MOVT
      if (set == ((ir >> 16) & 1) && f_rd(ir)) regs->regs[f_rd(ir)] = regs->regs[f_rs(ir)];
      return 0;
    }
    case kOpCop1:
      return cop1(e, ir, slot_word, contpc);
    case kOpCop1x:
      if (!gate(kGateCop1x)) return SIGILL;
      STAT(cp1xops);
      return cop1x(e, ir);
    case kOpLwc1: {
      STAT(loads);
      u32 v;
      if ((sig = load_word(e, addr, &v))) return sig;
      set_sp(ctx, ft, v);
      return 0;
    }
    case kOpLdc1: {
      STAT(loads);
      u64 v;
      if ((sig = load_dword(e, addr, &v))) return sig;
      set_dp(ctx, ft, v);
      return 0;
    }
    case kOpSwc1:
      STAT(stores);
      return store_word(e, addr, get_sp(ctx, ft));
    case kOpSdc1:
      STAT(stores);
      return store_dword(e, addr, get_dp(ctx, ft));
    default:
      return SIGILL;
  }
}

// One step of a run: the instruction at EPC, or the delay-slot instruction of the branch there.
int emulate_one(emu &e, const struct emu_decoded_insn &dec) {
  struct pt_regs *regs = e.regs;
  unsigned long contpc = regs->cp0_epc + dec.epc_len;
  u32 ir = dec.epc_word, slot_word = dec.slot_word;
  if (regs->cp0_cause & CAUSEF_BD) {
    if (isBranchInstr(regs, dec, &contpc)) {
      ir = dec.slot_word;
      slot_word = 0;  // an FP branch here is refused before it looks at a slot
    } else {
      // BD over a non-branch (a CPU that reported it wrongly): the word at EPC is the one.
      regs->cp0_cause &= ~CAUSEF_BD;
    }
  }
  int sig = dispatch(e, ir, slot_word, &contpc);
  if (sig == kInFrame) return kInFrame;
  if (sig) return sig;
  regs->cp0_epc = contpc;
  regs->cp0_cause &= ~CAUSEF_BD;
  return 0;
}

}  // namespace

int fpu_emulator_cop1Handler(struct pt_regs *regs, struct mips_fpu_struct *ctx, int has_fpu,
                             void **fault_addr) {
  emu e = {regs, ctx, fault_addr};
  const unsigned long entry_epc = regs->cp0_epc;
  unsigned long prev_epc;
  do {
    prev_epc = regs->cp0_epc;
    struct emu_decoded_insn dec = {0, 0, 4, 4, 0};
    void *at = (void *)prev_epc, *next = (void *)(prev_epc + 4);
    if (!access_ok(at, 4) || !access_ok(next, 4) || copy_from_user(&dec.epc_word, at, 4) ||
        copy_from_user(&dec.slot_word, next, 4)) {
      STAT(errors);
      return SIGBUS;
    }
    if (dec.epc_word == 0) {
      regs->cp0_epc += 4;  // a NOP between FP instructions: stepped over, not counted
    } else {
      int sig = emulate_one(e, dec);
      if (sig == kInFrame) return 0;
      // A refused word after emulated ones ends the run normally: the CPU runs it (and traps
      // again by itself if it is an FP instruction after all).
      if (sig == SIGILL && regs->cp0_epc != entry_epc) return 0;
      if (sig) return sig;
    }
    if (has_fpu) return 0;  // an FPU's unimplemented operation: that one instruction only
    _cond_resched();
    // A taken backward branch (or no progress) ends the run.
  } while (regs->cp0_epc > prev_epc);
  return 0;
}

// ---- the COP1X multiply-adds and reciprocals ----
//
// Not fused: the product is rounded, then the sum. Each library step clears the cause field, so
// the exceptions of all steps are gathered and left in the FCSR together.

namespace {

template <class T>
T madd_steps(T (*mul)(T, T), T (*addsub)(T, T), T (*neg)(T), T r, T s, T t, bool negate) {
  u32 &fcsr = current->thread.fpu.fcsr;
  const u32 keep = FPU_CSR_ALL_X | FPU_CSR_ALL_S;
  T p = mul(s, t);
  u32 seen = fcsr & keep;
  T v = addsub(p, r);
  seen |= fcsr & keep;
  if (negate) {
    v = neg(v);
    seen |= fcsr & keep;
  }
  fcsr |= seen;
  return v;
}

}  // namespace

u32 fpemu_sp_madd(u32 r, u32 s, u32 t) { return madd_steps<u32>(ieee754sp_mul, ieee754sp_add, ieee754sp_neg, r, s, t, false); }
u32 fpemu_sp_msub(u32 r, u32 s, u32 t) { return madd_steps<u32>(ieee754sp_mul, ieee754sp_sub, ieee754sp_neg, r, s, t, false); }
u32 fpemu_sp_nmadd(u32 r, u32 s, u32 t) { return madd_steps<u32>(ieee754sp_mul, ieee754sp_add, ieee754sp_neg, r, s, t, true); }
u32 fpemu_sp_nmsub(u32 r, u32 s, u32 t) { return madd_steps<u32>(ieee754sp_mul, ieee754sp_sub, ieee754sp_neg, r, s, t, true); }
u64 fpemu_dp_madd(u64 r, u64 s, u64 t) { return madd_steps<u64>(ieee754dp_mul, ieee754dp_add, ieee754dp_neg, r, s, t, false); }
u64 fpemu_dp_msub(u64 r, u64 s, u64 t) { return madd_steps<u64>(ieee754dp_mul, ieee754dp_sub, ieee754dp_neg, r, s, t, false); }
u64 fpemu_dp_nmadd(u64 r, u64 s, u64 t) { return madd_steps<u64>(ieee754dp_mul, ieee754dp_add, ieee754dp_neg, r, s, t, true); }
u64 fpemu_dp_nmsub(u64 r, u64 s, u64 t) { return madd_steps<u64>(ieee754dp_mul, ieee754dp_sub, ieee754dp_neg, r, s, t, true); }

u32 fpemu_sp_recip(u32 s) { return ieee754sp_div(__ieee754sp_spcvals[IEEE754_SPCVAL_PONE], s); }
u64 fpemu_dp_recip(u64 s) { return ieee754dp_div(__ieee754dp_spcvals[IEEE754_SPCVAL_PONE], s); }
u32 fpemu_sp_rsqrt(u32 s) { return ieee754sp_div(__ieee754sp_spcvals[IEEE754_SPCVAL_PONE], ieee754sp_sqrt(s)); }
u64 fpemu_dp_rsqrt(u64 s) { return ieee754dp_div(__ieee754dp_spcvals[IEEE754_SPCVAL_PONE], ieee754dp_sqrt(s)); }
