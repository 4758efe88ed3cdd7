// Assertions and warnings.
//
// VX_ASSERT is always on: it guards invariants whose failure would corrupt data. VX_DEBUG_ASSERT
// is for expensive checks and is compiled out unless VX_DEBUG_LEVEL > 1. WARN_ON reports and
// carries on; BUG stops the kernel.
#pragma once

#include <vorex/compiler.h>

#ifndef VX_DEBUG_LEVEL
#define VX_DEBUG_LEVEL 1
#endif

[[noreturn]] void vx_assert_fail(const char *file, int line, const char *expr);
void warn_slowpath_null(const char *file, int line);
void warn_slowpath_fmt(const char *file, int line, const char *fmt, ...) __printf(3, 4);

#define VX_ASSERT(x) \
  do { if (unlikely(!(x))) vx_assert_fail(__FILE__, __LINE__, #x); } while (0)
#define VX_DEBUG_ASSERT(x) \
  do { if (VX_DEBUG_LEVEL > 1 && unlikely(!(x))) vx_assert_fail(__FILE__, __LINE__, #x); } while (0)
#define VX_UNREACHABLE() vx_assert_fail(__FILE__, __LINE__, "unreachable")

#define BUG() vx_assert_fail(__FILE__, __LINE__, "BUG")
#define BUG_ON(c) do { if (unlikely(c)) vx_assert_fail(__FILE__, __LINE__, #c); } while (0)

#define WARN_ON(c) ({ bool __w = !!(c); if (unlikely(__w)) warn_slowpath_null(__FILE__, __LINE__); unlikely(__w); })
#define WARN(c, ...) ({ bool __w = !!(c); if (unlikely(__w)) warn_slowpath_fmt(__FILE__, __LINE__, __VA_ARGS__); unlikely(__w); })
#define WARN_ON_ONCE(c) ({ static bool __done; bool __w = !!(c); \
  if (unlikely(__w) && !__done) { __done = true; warn_slowpath_null(__FILE__, __LINE__); } unlikely(__w); })
#define WARN_ONCE(c, ...) ({ static bool __done; bool __w = !!(c); \
  if (unlikely(__w) && !__done) { __done = true; warn_slowpath_fmt(__FILE__, __LINE__, __VA_ARGS__); } unlikely(__w); })
