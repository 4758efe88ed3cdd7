/*
 * Folds the results of many IEEE 754 library calls into one 64-bit value, so two builds of the
 * library can be compared through a single constant. A fixed-seed xorshift generator draws three
 * operands per round, each a raw bit pattern, a boundary value with a random sign, or a double
 * with a moderate exponent. Each of the 300 rounds runs 29 operations under 16 FCSR settings, and
 * a byte-wise FNV-1a hash takes in every result and the FCSR it left behind. The current task's
 * FCSR is both input and output of the library, so it is reset before each call and restored at
 * the end.
 */
#include "ieee754_digest.h"

#include <vorex/sched.h>

#include "../ieee754.h"

namespace {

struct digest {
  // FNV-1a offset basis and prime, fed the value's eight bytes lowest first, so single-precision
  // results in the low half still reach every hash bit.
  u64 h = 0xCBF29CE484222325ull;
  void add(u64 v) {
    for (int i = 0; i < 8; i++) {
      h ^= (v >> (8 * i)) & 0xFF;
      h *= 0x100000001B3ull;
    }
  }
};

// xorshift64: the same operands on every build.
struct prng {
  // Nonzero seed: xorshift maps a nonzero state to a nonzero state, so the sequence never sticks
  // at zero.
  u64 s = 0x9E3779B97F4A7C15ull;
  u64 next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

// A double with a moderate exponent, or any bit pattern, or a boundary value.
u64 operand(prng &r) {
  static constexpr u64 edges[] = {0, 1ull << 63, 1, 0x000FFFFFFFFFFFFFull, 0x0010000000000000ull,
                                  0x3FF0000000000000ull, 0x3FEFFFFFFFFFFFFFull, 0x7FEFFFFFFFFFFFFFull,
                                  0x7FF0000000000000ull, 0x7FF8000000000000ull, 0x7FF0000000000001ull,
                                  0x41E0000000000000ull, 0x43E0000000000000ull};
  u64 v = r.next();
  // Raw patterns and boundary values each take a quarter of the draws; the other half are moderate
  // doubles.
  switch (v % 4) {
    case 0: return v;
    // Index from bits 8 and up, sign from bit 63, so each boundary value shows up with both signs.
    case 1: return edges[(v >> 8) % (sizeof(edges) / sizeof(edges[0]))] ^ (v & (1ull << 63));
    // Keeps sign and mantissa and sets the biased exponent to 0x3C0..0x43F, e.g. 0x3FF for v >> 52
    // = 0x3F: unbiased -63..+64.
    default: return (v & 0x800FFFFFFFFFFFFFull) | ((u64)(0x3C0 + (v >> 52) % 0x80) << 52);
  }
}

}  // namespace

u64 ieee754_results_digest() {
  u32 &fcsr = current->thread.fpu.fcsr;
  u32 saved = fcsr;
  digest d;
  prng r;
  for (int i = 0; i < 300; i++) {
    u64 x = operand(r), y = operand(r), z = operand(r);
    // Single-precision operands from the same draws: the two halves of x XORed, y's low word, and
    // z's bits 29 to 60.
    u32 xs = (u32)(x >> 32) ^ (u32)x, ys = (u32)y, zs = (u32)(z >> 29);
    for (u32 modes = 0; modes < 16; modes++) {
      // Rounding mode in bits 1..0, then NAN2008 and FS.
      u32 base = (modes & 3) | (modes & 4 ? FPU_CSR_NAN2008 : 0) | (modes & 8 ? FPU_CSR_FS : 0);
      // Hashing the FCSR after each call records its flags and cause bits; resetting it keeps them
      // from leaking into the next call.
      auto step = [&](u64 v) {
        d.add(v);
        d.add(fcsr);
        fcsr = base;
      };
      fcsr = base;
      step(ieee754dp_add(x, y));
      step(ieee754dp_sub(x, y));
      step(ieee754dp_mul(x, y));
      step(ieee754dp_div(x, y));
      step(ieee754dp_sqrt(x));
      step(ieee754dp_maddf(z, x, y));
      step(ieee754dp_msubf(z, x, y));
      step((u64)ieee754dp_tint(x));
      step((u64)ieee754dp_tlong(x));
      step(ieee754dp_flong((s64)y));
      step(ieee754dp_fint((int)y));
      step(ieee754dp_fsp(xs));
      step(ieee754sp_fdp(x));
      // Condition code from z's low four bits, the signalling flag from bit 4.
      step((u64)ieee754dp_cmp(x, y, (int)(z & 15), (int)(z >> 4) & 1));
      step(ieee754dp_fmina(x, y));
      step(ieee754dp_neg(x));
      step(ieee754sp_add(xs, ys));
      step(ieee754sp_sub(xs, ys));
      step(ieee754sp_mul(xs, ys));
      step(ieee754sp_div(xs, ys));
      step(ieee754sp_sqrt(xs));
      step(ieee754sp_maddf(zs, xs, ys));
      step((u64)ieee754sp_tint(xs));
      step((u64)ieee754sp_tlong(xs));
      step(ieee754sp_flong((s64)z));
      step(ieee754sp_fint((int)z));
      step((u64)ieee754sp_cmp(xs, ys, (int)(z & 15), (int)(z >> 4) & 1));
      step(ieee754sp_fmax(xs, ys));
      step(ieee754sp_abs(xs));
    }
  }
  fcsr = saved;
  return d.h;
}
