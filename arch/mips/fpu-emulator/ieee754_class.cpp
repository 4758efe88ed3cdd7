// Classification, and the packing pieces that operations share, as the emulator sees them.
#include "ieee754_core.h"

namespace ieee754 {
namespace {

// Turns the number class into the one-hot CLASS mask bit, adding the sign where it matters;
// whether a NaN counts as signalling follows the FCSR's NAN2008 bit, as classify reads it. The
// default case is the zero class, e.g. 0x80000000 gives IEEE754_2008CLASS_NZERO.
template <typename W> int class2008(W x) {
  int c = classify(x);
  int neg = (x & SIGN<W>) != 0;
  switch (c) {
    case IEEE754_CLASS_SNAN: return IEEE754_2008CLASS_SNAN;
    case IEEE754_CLASS_QNAN: return IEEE754_2008CLASS_QNAN;
    case IEEE754_CLASS_INF: return neg ? IEEE754_2008CLASS_NINF : IEEE754_2008CLASS_PINF;
    case IEEE754_CLASS_NORM: return neg ? IEEE754_2008CLASS_NNORM : IEEE754_2008CLASS_PNORM;
    case IEEE754_CLASS_DNORM: return neg ? IEEE754_2008CLASS_NDNORM : IEEE754_2008CLASS_PDNORM;
    default: return neg ? IEEE754_2008CLASS_NZERO : IEEE754_2008CLASS_PZERO;
  }
}

}  // namespace
}  // namespace ieee754

using namespace ieee754;

int ieee754sp_class(u32 x) { return classify(x); }
int ieee754dp_class(u64 x) { return classify(x); }
int ieee754sp_2008class(u32 x) { return class2008(x); }
int ieee754dp_2008class(u64 x) { return class2008(x); }
// Unlike the arithmetic operations, this does not clear the cause field first; it only adds
// invalid.
u32 ieee754sp_nanxcpt(u32 x) { return nanxcpt(x); }
u64 ieee754dp_nanxcpt(u64 x) { return nanxcpt(x); }
u32 ieee754sp_format(int sn, int xe, u32 xm) { return format(sn, xe, xm); }
u64 ieee754dp_format(int sn, int xe, u64 xm) { return format(sn, xe, xm); }
// A tie under round-to-nearest goes to even: low bits 100 with bit 3 set gain 4 and carry, while
// with bit 3 clear they gain 3 and stay below it.
u32 ieee754sp_get_rounding(int sn, u32 xm) { return round_bits(sn, xm); }
u64 ieee754dp_get_rounding(int sn, u64 xm) { return round_bits(sn, xm); }
