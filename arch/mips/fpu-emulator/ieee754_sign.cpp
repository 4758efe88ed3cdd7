// Negation and absolute value. Under ABS2008 they only touch the sign bit; otherwise they are
// arithmetic, 0 - x and 0 + x, worked toward -infinity so that NEG(+0) is -0 and ABS(-0) is +0,
// and a signalling NaN raises invalid.
#include "ieee754_core.h"

namespace ieee754 {
namespace {

template <typename W> W sub(W x, W y);
template <> u32 sub(u32 x, u32 y) { return ieee754sp_sub(x, y); }
template <> u64 sub(u64 x, u64 y) { return ieee754dp_sub(x, y); }
template <typename W> W add(W x, W y);
template <> u32 add(u32 x, u32 y) { return ieee754sp_add(x, y); }
template <> u64 add(u64 x, u64 y) { return ieee754dp_add(x, y); }

// Runs op(0, x) with the rounding mode toward -infinity, then puts the caller's mode back.
template <typename W> W toward_minus(W (*op)(W, W), W x) {
  u32 mode = csr() & FPU_CSR_RM;
  csr() = (csr() & ~FPU_CSR_RM) | FPU_CSR_RD;
  W r = op(0, x);
  csr() = (csr() & ~FPU_CSR_RM) | mode;
  return r;
}

template <typename W> W neg(W x) {
  if (csr() & FPU_CSR_ABS2008) return x ^ SIGN<W>;
  return toward_minus<W>(sub<W>, x);
}

template <typename W> W abs(W x) {
  if (csr() & FPU_CSR_ABS2008) return x & ~SIGN<W>;
  return toward_minus<W>((x & SIGN<W>) ? sub<W> : add<W>, x);
}

}  // namespace
}  // namespace ieee754

u32 ieee754sp_neg(u32 x) { return ieee754::neg(x); }
u32 ieee754sp_abs(u32 x) { return ieee754::abs(x); }
u64 ieee754dp_neg(u64 x) { return ieee754::neg(x); }
u64 ieee754dp_abs(u64 x) { return ieee754::abs(x); }
