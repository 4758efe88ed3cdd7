// Number parsing: the strict kstrto* family for whole strings written by user space, and the
// lenient simple_strto* family that reads a number at the start of a text and says where it
// stopped.
//
// Widths are those of the kernel (o32): the `long` forms hold 32-bit values and check 32-bit
// ranges in every build, so behaviour does not change when the code runs natively as LP64.
#pragma once

#include <vorex/types.h>

// Set in the count returned by _parse_integer when the value did not fit in 64 bits.
#define KSTRTOX_OVERFLOW (1U << 31)

// Base selection by prefix. Returns where the digits start and updates *base: 0 picks 16 for
// "0x"/"0X" before a hexadecimal digit (prefix skipped), 8 for any other leading "0" (the 0 is
// kept as a digit), else 10; with base 16 a "0x"/"0X" is skipped whatever follows.
const char *_parse_integer_fixup_radix(const char *s, unsigned int *base);

// Reads hexadecimal-alphabet digits below `base` into *res (wrapping modulo 2^64) and returns
// their number, with KSTRTOX_OVERFLOW set if any step exceeded 2^64 - 1.
unsigned int _parse_integer(const char *s, unsigned int base, unsigned long long *res);

// Strict parsers: the whole string is one number, optionally followed by one newline. Return 0
// and store the value, or -EINVAL (malformed) / -ERANGE (out of range) and leave *res alone.
[[nodiscard]] int kstrtoull(const char *s, unsigned int base, unsigned long long *res);
[[nodiscard]] int kstrtoll(const char *s, unsigned int base, long long *res);
[[nodiscard]] int _kstrtoul(const char *s, unsigned int base, unsigned long *res);
[[nodiscard]] int _kstrtol(const char *s, unsigned int base, long *res);
[[nodiscard]] int kstrtouint(const char *s, unsigned int base, unsigned int *res);
[[nodiscard]] int kstrtoint(const char *s, unsigned int base, int *res);
[[nodiscard]] int kstrtou16(const char *s, unsigned int base, u16 *res);
[[nodiscard]] int kstrtos16(const char *s, unsigned int base, s16 *res);
[[nodiscard]] int kstrtou8(const char *s, unsigned int base, u8 *res);
[[nodiscard]] int kstrtos8(const char *s, unsigned int base, s8 *res);
[[nodiscard]] int kstrtobool(const char *s, bool *res);

[[nodiscard]] static inline int kstrtoul(const char *s, unsigned int base, unsigned long *res) {
  return _kstrtoul(s, base, res);
}
[[nodiscard]] static inline int kstrtol(const char *s, unsigned int base, long *res) {
  return _kstrtol(s, base, res);
}

// The same for text in user memory: at most a type-dependent number of bytes is copied and
// parsed (longer input is cut); -EFAULT when the copy faults. May sleep.
[[nodiscard]] int kstrtoull_from_user(const char *s, size_t count, unsigned int base, unsigned long long *res);
[[nodiscard]] int kstrtoll_from_user(const char *s, size_t count, unsigned int base, long long *res);
[[nodiscard]] int kstrtoul_from_user(const char *s, size_t count, unsigned int base, unsigned long *res);
[[nodiscard]] int kstrtol_from_user(const char *s, size_t count, unsigned int base, long *res);
[[nodiscard]] int kstrtouint_from_user(const char *s, size_t count, unsigned int base, unsigned int *res);
[[nodiscard]] int kstrtoint_from_user(const char *s, size_t count, unsigned int base, int *res);
[[nodiscard]] int kstrtou16_from_user(const char *s, size_t count, unsigned int base, u16 *res);
[[nodiscard]] int kstrtos16_from_user(const char *s, size_t count, unsigned int base, s16 *res);
[[nodiscard]] int kstrtou8_from_user(const char *s, size_t count, unsigned int base, u8 *res);
[[nodiscard]] int kstrtos8_from_user(const char *s, size_t count, unsigned int base, s8 *res);
[[nodiscard]] int kstrtobool_from_user(const char *s, size_t count, bool *res);

// Lenient parsers: never fail. They skip no white space, wrap on overflow, and store in *endp
// (when not NULL) the position after the last digit read. The signed forms accept "-" only.
unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base);
long long simple_strtoll(const char *cp, char **endp, unsigned int base);
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base);
long simple_strtol(const char *cp, char **endp, unsigned int base);
