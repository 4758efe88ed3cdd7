// Internals of the formatting engine shared by the engine and the %p formatters.
//
// Every output routine takes the write cursor and the buffer's end and returns the new cursor. A
// character is stored only while the cursor is below the end, but the cursor advances in any case,
// so its final distance from the buffer start is the length the complete output would have.
#pragma once

#include <stddef.h>
#include <vorex/compiler.h>
#include <vorex/types.h>

// The decoded conversion, passed by value in two machine words.
struct conv_spec {
  unsigned int type : 8;        // enum format_type
  signed int field_width : 24;  // -1: none given
  unsigned int flags : 8;       // F_*
  unsigned int base : 8;        // 8, 10 or 16
  signed int precision : 16;    // -1: none given
};
static_assert(sizeof(conv_spec) == 8, "conv_spec must fit in two words");

#define FIELD_WIDTH_MAX ((1 << 23) - 1)
#define PRECISION_MAX ((1 << 15) - 1)

// F_ZEROPAD is the distance from ' ' to '0' (pad char = ' ' + (flags & F_ZEROPAD)); F_LOWER is
// the ASCII case bit; F_SIGNED turns an unsigned type code into its signed twin.
constexpr unsigned int F_SIGNED = 0x01;
constexpr unsigned int F_LEFT = 0x02;
constexpr unsigned int F_PLUS = 0x04;
constexpr unsigned int F_SPACE = 0x08;
constexpr unsigned int F_ZEROPAD = 0x10;
constexpr unsigned int F_LOWER = 0x20;
constexpr unsigned int F_PREFIX = 0x40;
static_assert(' ' + F_ZEROPAD == '0');
static_assert(('X' | F_LOWER) == 'x' && ('7' | F_LOWER) == '7');

enum format_type : unsigned int {
  FMT_NONE,
  FMT_WIDTH,
  FMT_PRECISION,
  FMT_CHAR,
  FMT_STR,
  FMT_PTR,
  FMT_PERCENT_CHAR,
  FMT_INVALID,
  FMT_LONG_LONG,
  FMT_ULONG,
  FMT_LONG,
  FMT_UBYTE,
  FMT_BYTE,
  FMT_USHORT,
  FMT_SHORT,
  FMT_UINT,
  FMT_INT,
  FMT_SIZE_T,
  FMT_PTRDIFF,
};
static_assert(FMT_LONG == (unsigned)FMT_ULONG + F_SIGNED && FMT_BYTE == (unsigned)FMT_UBYTE + F_SIGNED &&
              FMT_SHORT == (unsigned)FMT_USHORT + F_SIGNED && FMT_INT == (unsigned)FMT_UINT + F_SIGNED);
static_assert(F_SIGNED == 1);

// Integer output: sign, prefix, precision and padding by spec.
char *number(char *buf, char *end, unsigned long long num, struct conv_spec spec);

// At most spec.precision characters of s ("(null)" for a pointer into the first page), padded
// to spec.field_width.
char *string(char *buf, char *end, const char *s, struct conv_spec spec);

// Pads the n characters just written before buf to spec.field_width: blanks after them with
// F_LEFT, else they are moved right and blanks fill the gap. Returns the new cursor.
char *widen_string(char *buf, int n, char *end, struct conv_spec spec);

// The %p conversion. fmt points just after the 'p' (at the extension letters, if any); every
// alphanumeric character there is consumed by the caller afterwards.
char *pointer(const char *fmt, char *buf, char *end, void *ptr, struct conv_spec spec);

// Writes the decimal digits of n least significant first (n >= 10 expected; 0 gives nothing).
// buf must be 2-byte aligned and hold 20 digits plus one spare byte. Returns the end.
char *put_dec(char *buf, unsigned long long n);
