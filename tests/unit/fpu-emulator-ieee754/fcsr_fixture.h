// The task the IEEE 754 library works for in these tests, and bit-level helpers.
#pragma once

#include <cstring>

#include "ieee754.h"

namespace fpfix {

// The current task's saved FCSR, which the library reads and writes.
u32 &fcsr();

inline u32 bits(float f) { u32 b; std::memcpy(&b, &f, 4); return b; }
inline u64 bits(double d) { u64 b; std::memcpy(&b, &d, 8); return b; }
inline float f32(u32 b) { float f; std::memcpy(&f, &b, 4); return f; }
inline double f64(u64 b) { double d; std::memcpy(&d, &b, 8); return d; }

}  // namespace fpfix
