// The IEEE 754 library against the host's IEEE hardware: the same operation on the same bits in
// the same rounding mode must give the same result bits and the same five exception flags. Both
// sides detect tininess after rounding. NaN payloads and the integer results of invalid
// conversions are MIPS's own and are checked in rules_test.cpp; here a NaN result need only be a
// NaN. Operands: random bit patterns, numbers of nearby magnitude (for cancellation), and the
// boundary values of each format.
#include <gtest/gtest.h>

#include <array>
#include <cfenv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "fcsr_fixture.h"

using namespace fpfix;

namespace {

constexpr int kHostModes[4] = {FE_TONEAREST, FE_TOWARDZERO, FE_UPWARD, FE_DOWNWARD};
constexpr int kRandomCases = 20000;

u32 host_flags() {
  int f = fetestexcept(FE_ALL_EXCEPT);
  return (f & FE_INEXACT ? FPU_CSR_INE_S : 0) | (f & FE_UNDERFLOW ? FPU_CSR_UDF_S : 0) |
         (f & FE_OVERFLOW ? FPU_CSR_OVF_S : 0) | (f & FE_DIVBYZERO ? FPU_CSR_DIV_S : 0) |
         (f & FE_INVALID ? FPU_CSR_INV_S : 0);
}

// Runs `op` on the host in rounding mode `rm` from clear flags; answers the flags it raised.
u32 on_host(int rm, const std::function<void()> &op) {
  fesetround(kHostModes[rm]);
  feclearexcept(FE_ALL_EXCEPT);
  op();
  u32 fl = host_flags();
  fesetround(FE_TONEAREST);
  return fl;
}

// Runs `op` on the library with the FCSR holding `rm` and `modes` and no flags; answers the
// flags, and checks that the cause field shows the same exceptions.
u32 on_lib(int rm, u32 modes, const std::function<void()> &op) {
  fcsr() = (u32)rm | modes;
  op();
  u32 f = fcsr();
  EXPECT_EQ((f & FPU_CSR_ALL_X) >> 10, f & FPU_CSR_ALL_S) << "cause and flags disagree";
  return f & FPU_CSR_ALL_S;
}

template <typename F> struct fmt;
template <> struct fmt<float> {
  using W = u32;
  static constexpr W EXPM = 0x7F800000u, FRAC = 0x007FFFFFu, SIGN = 0x80000000u;
  static constexpr int MB = 23, BIAS = 127;
  static constexpr const char *name = "single";
};
template <> struct fmt<double> {
  using W = u64;
  static constexpr W EXPM = 0x7FF0000000000000ull, FRAC = 0x000FFFFFFFFFFFFFull, SIGN = 1ull << 63;
  static constexpr int MB = 52, BIAS = 1023;
  static constexpr const char *name = "double";
};

template <typename W> bool is_nan_bits(W w) {
  using F = std::conditional_t<sizeof(W) == 4, float, double>;
  return (w & fmt<F>::EXPM) == fmt<F>::EXPM && (w & fmt<F>::FRAC);
}
inline u32 to_bits(float f) { return bits(f); }
inline u64 to_bits(double d) { return bits(d); }
inline float from_bits(u32 b) { return f32(b); }
inline double from_bits(u64 b) { return f64(b); }

// Boundary operands: zeros, denormals, the smallest normal, the largest finite, 1 and its
// neighbours, 2^31 and 2^63 and theirs, the overflow and underflow thresholds, infinity and NaNs
// of both kinds, each with both signs.
template <typename F> std::vector<typename fmt<F>::W> boundary() {
  using W = typename fmt<F>::W;
  constexpr W E1 = W(1) << fmt<F>::MB;  // one unit of the exponent field
  auto pow2 = [](int e) { return W(e + fmt<F>::BIAS) << fmt<F>::MB; };
  std::vector<W> v = {
      0, 1, 2, fmt<F>::FRAC - 1, fmt<F>::FRAC, E1, E1 + 1, 2 * E1 - 1,
      pow2(0), pow2(0) + 1, pow2(0) - 1, pow2(1), pow2(-1), pow2(1) + (E1 >> 2),  // 1, 2, 0.5, 2.5
      pow2(31), pow2(31) - 1, pow2(31) + 1, pow2(32) - 1, pow2(63), pow2(63) - 1, pow2(63) + 1,
      pow2(fmt<F>::MB), pow2(fmt<F>::MB + 1) - 1,  // where integers stop being exact
      fmt<F>::EXPM - 1, fmt<F>::EXPM - 2,           // the largest finite and its neighbour
      pow2(fmt<F>::BIAS - 1), pow2(-fmt<F>::BIAS / 2), pow2(fmt<F>::BIAS / 2),
      fmt<F>::EXPM,                                   // infinity
      fmt<F>::EXPM | (E1 >> 1), fmt<F>::EXPM | 1,      // NaNs: top fraction bit set, clear
  };
  size_t n = v.size();
  for (size_t i = 0; i < n; i++) v.push_back(v[i] | fmt<F>::SIGN);
  return v;
}

template <typename F> struct gen {
  using W = typename fmt<F>::W;
  std::mt19937_64 rng{0x1EEE754u};
  std::vector<W> edges = boundary<F>();

  W any() {
    W w = (W)rng();
    switch (rng() % 6) {
      case 0: return w;  // anything, NaNs included
      case 5: {          // a short mantissa, ending in a half: ties when narrowed or rounded
        int keep = (int)(rng() % (fmt<F>::MB + 1));
        W low = (W(1) << (fmt<F>::MB - keep)) - 1;
        return ((w & ~low) | ((low >> 1) + 1)) & ~(W(0x7F) << (fmt<F>::MB + 3));
      }
      case 1: {          // a moderate exponent
        int e = (int)(rng() % 60) - 30;
        return (w & (fmt<F>::FRAC | fmt<F>::SIGN)) | (W(e + fmt<F>::BIAS) << fmt<F>::MB);
      }
      case 2: return edges[rng() % edges.size()] + (W)(rng() % 5) - 2;  // near a boundary
      case 3: return w & (fmt<F>::FRAC | fmt<F>::SIGN | (W(7) << fmt<F>::MB));  // near denormals
      default: {  // near the overflow threshold
        W top = fmt<F>::EXPM - (W(rng() % 8) << fmt<F>::MB);
        return (w & fmt<F>::FRAC) | (top & ~fmt<F>::FRAC) | (w & fmt<F>::SIGN);
      }
    }
  }
  // A number of about the same magnitude as x, so that sums cancel and roundings tie.
  W near(W x) {
    W y = x ^ (fmt<F>::SIGN & (W)rng());
    int shift = (int)(rng() % (fmt<F>::MB + 2));
    y ^= ((W)rng() & fmt<F>::FRAC) >> shift;
    y += (W)((int)(rng() % 5) - 2) << fmt<F>::MB;
    return y;
  }
};

// Reports a mismatch, at most a few per test so that one fault does not drown the log.
struct reporter {
  int failures = 0;
  template <typename... W> void check(bool ok, const char *op, int rm, u32 modes, const std::string &what,
                                     W... operands) {
    if (ok || ++failures > 8) return;
    std::string ops;
    char buf[40];
    ((std::snprintf(buf, sizeof buf, " 0x%llx", (unsigned long long)operands), ops += buf), ...);
    ADD_FAILURE() << op << " RM " << rm << " FCSR modes 0x" << std::hex << modes << " operands" << ops
                  << ": " << what;
  }
};

std::string hex(unsigned long long v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llx", v);
  return b;
}

// Compares one result: numeric results bit for bit; a NaN result need only be a NaN (and, when no
// operand was a NaN, the default NaN of the encoding in force).
template <typename W>
std::string compare(W lib, u32 lib_flags, W host, u32 host_flags, bool nan_operand, bool check_flags, u32 modes) {
  std::string why;
  if (is_nan_bits(host)) {
    if (!is_nan_bits(lib)) why = "wanted a NaN, got " + hex(lib);
    else if (!nan_operand) {
      W dflt = sizeof(W) == 4 ? (modes & FPU_CSR_NAN2008 ? 0x7FC00000u : 0x7FBFFFFFu)
                              : (W)(modes & FPU_CSR_NAN2008 ? 0x7FF8000000000000ull : 0x7FF7FFFFFFFFFFFFull);
      if (lib != dflt) why = "wanted the default NaN, got " + hex(lib);
    }
  } else if (lib != host) {
    why = "result " + hex(lib) + ", host " + hex(host);
  }
  if (check_flags && lib_flags != host_flags)
    why += " flags 0x" + hex(lib_flags) + ", host " + hex(host_flags);
  return why;
}

// Under the legacy encoding a NaN operand means something else than on the host: those cases
// are left to the rules table. Under NAN2008 they are compared (NaN-ness and flags).
constexpr u32 kNanModes[2] = {0, FPU_CSR_NAN2008};

template <typename F>
void binary(const char *name, typename fmt<F>::W (*lib)(typename fmt<F>::W, typename fmt<F>::W),
            F (*host)(F, F)) {
  using W = typename fmt<F>::W;
  gen<F> g;
  std::vector<std::pair<W, W>> cases;
  for (W x : g.edges)
    for (W y : g.edges) cases.push_back({x, y});
  for (int i = 0; i < kRandomCases; i++) {
    W x = g.any();
    cases.push_back({x, i & 1 ? g.any() : g.near(x)});
  }
  reporter rep;
  for (u32 modes : kNanModes)
    for (int rm = 0; rm < 4; rm++)
      for (auto [x, y] : cases) {
        bool nan_op = is_nan_bits(x) || is_nan_bits(y);
        if (nan_op && !modes) continue;
        W lr = 0, hr = 0;
        u32 lf = on_lib(rm, modes, [&] { lr = lib(x, y); });
        u32 hf = on_host(rm, [&] {
          volatile F a = from_bits(x), b = from_bits(y);
          volatile F r = host(a, b);
          hr = to_bits((F)r);
        });
        std::string why = compare<W>(lr, lf, hr, hf, nan_op, true, modes);
        rep.check(why.empty(), name, rm, modes, why, x, y);
      }
}

template <typename F> F h_add(F a, F b) { return a + b; }
template <typename F> F h_sub(F a, F b) { return a - b; }
template <typename F> F h_mul(F a, F b) { return a * b; }
template <typename F> F h_div(F a, F b) { return a / b; }

TEST(Ieee754Differential, AddSubMulDivSingle) {
  binary<float>("sp_add", ieee754sp_add, h_add<float>);
  binary<float>("sp_sub", ieee754sp_sub, h_sub<float>);
  binary<float>("sp_mul", ieee754sp_mul, h_mul<float>);
  binary<float>("sp_div", ieee754sp_div, h_div<float>);
}

TEST(Ieee754Differential, AddSubMulDivDouble) {
  binary<double>("dp_add", ieee754dp_add, h_add<double>);
  binary<double>("dp_sub", ieee754dp_sub, h_sub<double>);
  binary<double>("dp_mul", ieee754dp_mul, h_mul<double>);
  binary<double>("dp_div", ieee754dp_div, h_div<double>);
}

// One-operand operations from format A to format B.
template <typename A, typename B>
void unary(const char *name, typename fmt<B>::W (*lib)(typename fmt<A>::W), B (*host)(A)) {
  using WA = typename fmt<A>::W;
  using WB = typename fmt<B>::W;
  gen<A> g;
  std::vector<WA> cases = g.edges;
  for (int i = 0; i < kRandomCases; i++) cases.push_back(g.any());
  reporter rep;
  for (u32 modes : kNanModes)
    for (int rm = 0; rm < 4; rm++)
      for (WA x : cases) {
        bool nan_op = is_nan_bits(x);
        if (nan_op && !modes) continue;
        WB lr = 0, hr = 0;
        u32 lf = on_lib(rm, modes, [&] { lr = lib(x); });
        u32 hf = on_host(rm, [&] {
          volatile A a = from_bits(x);
          volatile B r = host(a);
          hr = to_bits((B)r);
        });
        std::string why = compare<WB>(lr, lf, hr, hf, nan_op, true, modes);
        rep.check(why.empty(), name, rm, modes, why, x);
      }
}

float h_sqrtf(float a) { return std::sqrt(a); }
double h_sqrt(double a) { return std::sqrt(a); }
double h_widen(float a) { return a; }
float h_narrow(double a) { return (float)a; }

TEST(Ieee754Differential, SquareRoot) {
  unary<float, float>("sp_sqrt", ieee754sp_sqrt, h_sqrtf);
  unary<double, double>("dp_sqrt", ieee754dp_sqrt, h_sqrt);
}

TEST(Ieee754Differential, WideningAndNarrowing) {
  unary<float, double>("dp_fsp", ieee754dp_fsp, h_widen);
  unary<double, float>("sp_fdp", ieee754sp_fdp, h_narrow);
}

// Integers to floating point: random integers of every width, and the values around 2^24, 2^53,
// 2^31 and 2^63.
template <typename F, typename I> void from_int(const char *name, typename fmt<F>::W (*lib)(I)) {
  using W = typename fmt<F>::W;
  std::mt19937_64 rng{42};
  std::vector<I> cases = {0, 1, -1, std::numeric_limits<I>::max(), std::numeric_limits<I>::min(),
                          std::numeric_limits<I>::min() + 1, std::numeric_limits<I>::max() - 1};
  for (int p : {24, 25, 30, 53, 54, 62})
    if (p < (int)sizeof(I) * 8 - 1)
      for (int d = -3; d <= 3; d++) {
        cases.push_back((I)(((s64)1 << p) + d));
        cases.push_back((I)(-((s64)1 << p) + d));
      }
  for (int i = 0; i < kRandomCases; i++) cases.push_back((I)((s64)rng() >> (rng() % 64)));
  reporter rep;
  for (int rm = 0; rm < 4; rm++)
    for (I x : cases) {
      W lr = 0, hr = 0;
      u32 lf = on_lib(rm, 0, [&] { lr = lib(x); });
      u32 hf = on_host(rm, [&] {
        volatile I a = x;
        volatile F r = (F)a;
        hr = to_bits((F)r);
      });
      std::string why = compare<W>(lr, lf, hr, hf, false, true, 0);
      rep.check(why.empty(), name, rm, 0, why, (u64)(s64)x);
    }
}

TEST(Ieee754Differential, FromIntegers) {
  from_int<float, int>("sp_fint", ieee754sp_fint);
  from_int<float, s64>("sp_flong", ieee754sp_flong);
  from_int<double, int>("dp_fint", ieee754dp_fint);
  from_int<double, s64>("dp_flong", ieee754dp_flong);
}

// Floating point to integers in the current mode. The host's rint gives the rounded value and
// its inexact flag; a value it cannot hold is invalid, with MIPS's result for it.
template <typename F, typename I> void to_int(const char *name, I (*lib)(typename fmt<F>::W)) {
  using W = typename fmt<F>::W;
  gen<F> g;
  std::vector<W> cases = g.edges;
  for (int i = 0; i < kRandomCases; i++) {
    W x = g.any();
    // Mostly values near the integer range, where rounding and the limits matter.
    if (i & 1) {
      int e = (int)(g.rng() % (sizeof(I) * 8 + 4)) - 3;
      x = (x & (fmt<F>::FRAC | fmt<F>::SIGN)) | (W(e + fmt<F>::BIAS) << fmt<F>::MB);
    }
    cases.push_back(x);
  }
  reporter rep;
  for (u32 modes : kNanModes)
    for (int rm = 0; rm < 4; rm++)
      for (W x : cases) {
        I lr = 0, want = 0;
        u32 lf = on_lib(rm, modes, [&] { lr = lib(x); });
        double r = 0;
        u32 hf = on_host(rm, [&] {
          volatile double a = (double)from_bits(x);
          r = std::rint(a);
        });
        const double lim = std::ldexp(1.0, sizeof(I) * 8 - 1);
        if (std::isnan(r) || r >= lim || r < -lim) {
          hf = FPU_CSR_INV_S;
          I imax = std::numeric_limits<I>::max(), imin = std::numeric_limits<I>::min();
          want = !modes ? imax : std::isnan(r) ? 0 : r < 0 ? imin : imax;
        } else {
          want = (I)r;
          hf &= FPU_CSR_INE_S;
        }
        std::string why;
        if (lr != want) why = "result " + std::to_string(lr) + ", wanted " + std::to_string(want);
        if (lf != hf) why += " flags " + hex(lf) + ", wanted " + hex(hf);
        rep.check(why.empty(), name, rm, modes, why, x);
      }
}

TEST(Ieee754Differential, ToIntegers) {
  to_int<float, int>("sp_tint", ieee754sp_tint);
  to_int<float, s64>("sp_tlong", ieee754sp_tlong);
  to_int<double, int>("dp_tint", ieee754dp_tint);
  to_int<double, s64>("dp_tlong", ieee754dp_tlong);
}

// The compare predicates: every mask, quiet and signalling, against the host's ordering.
template <typename F> void compare_all(const char *name, int (*lib)(typename fmt<F>::W, typename fmt<F>::W, int, int)) {
  using W = typename fmt<F>::W;
  gen<F> g;
  std::vector<std::pair<W, W>> cases;
  for (W x : g.edges)
    for (W y : g.edges) cases.push_back({x, y});
  for (int i = 0; i < kRandomCases; i++) {
    W x = g.any();
    cases.push_back({x, i % 3 ? g.near(x) : i % 2 ? x : g.any()});
  }
  reporter rep;
  for (auto [x, y] : cases) {
    F a = from_bits(x), b = from_bits(y);
    int rel = std::isunordered(a, b) ? 8 : std::isless(a, b) ? 1 : std::isgreater(a, b) ? 4 : 2;
    bool snan = false;
    for (W w : {x, y})
      if (is_nan_bits(w) && !(w & ((fmt<F>::FRAC >> 1) + 1))) snan = true;
    for (int mask = 0; mask < 16; mask++)
      for (int sig = 0; sig < 2; sig++) {
        int got = 0;
        u32 lf = on_lib(mask & 3, FPU_CSR_NAN2008, [&] { got = lib(x, y, mask, sig); });
        u32 wf = rel == 8 && (sig || snan) ? FPU_CSR_INV_S : 0;
        std::string why;
        if (got != ((mask & rel) != 0)) why = "answer " + std::to_string(got) + " for mask " + std::to_string(mask);
        if (lf != wf) why += " flags " + hex(lf) + ", wanted " + hex(wf);
        rep.check(why.empty(), name, mask & 3, sig, why, x, y);
      }
  }
}

TEST(Ieee754Differential, ComparePredicates) {
  compare_all<float>("sp_cmp", ieee754sp_cmp);
  compare_all<double>("dp_cmp", ieee754dp_cmp);
}

// The fused forms against glibc's correctly rounded fma. Besides random triples, z is chosen
// near -x*y so that the sum cancels deeply.
template <typename F> F h_fma(F x, F y, F z);
template <> float h_fma(float x, float y, float z) { return fmaf(x, y, z); }
template <> double h_fma(double x, double y, double z) { return fma(x, y, z); }

template <typename F>
void fused(const char *name, typename fmt<F>::W (*lib)(typename fmt<F>::W, typename fmt<F>::W, typename fmt<F>::W),
           bool negate) {
  using W = typename fmt<F>::W;
  gen<F> g;
  std::vector<std::array<W, 3>> cases;
  for (W x : g.edges)
    for (W y : g.edges) cases.push_back({g.edges[g.rng() % g.edges.size()], x, y});
  for (int i = 0; i < kRandomCases; i++) {
    W x = g.any(), y = i % 3 ? g.near(x) : g.any();
    W z;
    if (i % 2) {
      F p = from_bits(x) * from_bits(y);
      z = to_bits(negate ? p : -p) + (W)((int)(g.rng() % 7) - 3);
    } else {
      z = g.any();
    }
    cases.push_back({z, x, y});
  }
  reporter rep;
  for (u32 modes : kNanModes)
    for (int rm = 0; rm < 4; rm++)
      for (auto [z, x, y] : cases) {
        bool nan_op = is_nan_bits(x) || is_nan_bits(y) || is_nan_bits(z);
        if (nan_op && !modes) continue;
        W lr = 0, hr = 0;
        u32 lf = on_lib(rm, modes, [&] { lr = lib(z, x, y); });
        u32 hf = on_host(rm, [&] {
          volatile F a = from_bits(negate ? x ^ fmt<F>::SIGN : x), b = from_bits(y), c = from_bits(z);
          volatile F r = h_fma<F>(a, b, c);
          hr = to_bits((F)r);
        });
        // Whether 0 x inf + quiet NaN raises invalid is the implementation's choice; MIPS's
        // is in the rules table.
        std::string why = compare<W>(lr, lf, hr, hf, nan_op, !nan_op, modes);
        rep.check(why.empty(), name, rm, modes, why, z, x, y);
      }
}

TEST(Ieee754Differential, FusedMultiplyAdd) {
  fused<float>("sp_maddf", ieee754sp_maddf, false);
  fused<float>("sp_msubf", ieee754sp_msubf, true);
  fused<double>("dp_maddf", ieee754dp_maddf, false);
  fused<double>("dp_msubf", ieee754dp_msubf, true);
}

// The oracle itself: a library that rounds one mode wrong must be caught. Feeding the host's
// nearest results as "library" answers in another mode must disagree somewhere.
TEST(Ieee754Differential, OracleSeesARoundingFault) {
  int disagreements = 0;
  for (u32 x : {0x3F800000u, 0x3F800001u, 0x40490FDBu})
    for (u32 y : {0x33800000u, 0x3E4CCCCDu}) {
      u32 nearest = 0, upward = 0;
      on_host(0, [&] { volatile float a = f32(x), b = f32(y); volatile float r = a + b; nearest = bits((float)r); });
      on_host(2, [&] { volatile float a = f32(x), b = f32(y); volatile float r = a + b; upward = bits((float)r); });
      disagreements += nearest != upward;
    }
  EXPECT_GT(disagreements, 0) << "the host ignores fesetround: the oracle would prove nothing";
}

}  // namespace
