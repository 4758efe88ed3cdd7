// Character classes of bytes, read from one 256-entry table (ASCII plus Latin-1).
//
// The tests are macros over `_ctype`, so every caller classifies the same way in the kernel and
// in the native build. Natively the host's <ctype.h>/<cctype> are pulled in first so that a later
// include of them cannot clash with (or #undef) these macros. Native test code must include this
// header after the host's C++ headers: <locale> and the stream headers declare two-argument
// isspace/tolower that function-like macros would break.
#pragma once

#include <vorex/compiler.h>


#if defined(VOREX_NATIVE)
#include <ctype.h>
#ifdef __cplusplus
#include <cctype>
#endif
#undef isalnum
#undef isalpha
#undef iscntrl
#undef isdigit
#undef isgraph
#undef islower
#undef isprint
#undef ispunct
#undef isspace
#undef isupper
#undef isxdigit
#undef isascii
#undef toascii
#undef tolower
#undef toupper
#undef _tolower
#undef _toupper
#endif

#define CT_UPPER 0x01  // upper-case letter
#define CT_LOWER 0x02  // lower-case letter
#define CT_DIGIT 0x04  // decimal digit
#define CT_CNTRL 0x08  // control character
#define CT_PUNCT 0x10  // punctuation
#define CT_SPACE 0x20  // white space
#define CT_HEX 0x40  // hexadecimal letter
#define CT_HARDSPACE 0x80 // hard space (blank, 0xA0)

VX_EXTERN_C const unsigned char _ctype[256];

#define __ismask(x) (_ctype[(int)(unsigned char)(x)])

#define isalnum(c) ((__ismask(c) & (CT_UPPER | CT_LOWER | CT_DIGIT)) != 0)
#define isalpha(c) ((__ismask(c) & (CT_UPPER | CT_LOWER)) != 0)
#define iscntrl(c) ((__ismask(c) & (CT_CNTRL)) != 0)
#define isdigit(c) ((__ismask(c) & (CT_DIGIT)) != 0)
#define isgraph(c) ((__ismask(c) & (CT_PUNCT | CT_UPPER | CT_LOWER | CT_DIGIT)) != 0)
#define islower(c) ((__ismask(c) & (CT_LOWER)) != 0)
#define isprint(c) ((__ismask(c) & (CT_PUNCT | CT_UPPER | CT_LOWER | CT_DIGIT | CT_HARDSPACE)) != 0)
#define ispunct(c) ((__ismask(c) & (CT_PUNCT)) != 0)
#define isspace(c) ((__ismask(c) & (CT_SPACE)) != 0)
#define isupper(c) ((__ismask(c) & (CT_UPPER)) != 0)
#define isxdigit(c) ((__ismask(c) & (CT_DIGIT | CT_HEX)) != 0)
#define isascii(c) (((unsigned char)(c)) <= 0x7f)
#define toascii(c) (((unsigned char)(c)) & 0x7f)

static inline unsigned char __tolower(unsigned char c) { return isupper(c) ? c + ('a' - 'A') : c; }
static inline unsigned char __toupper(unsigned char c) { return islower(c) ? c - ('a' - 'A') : c; }
#define tolower(c) __tolower(c)
#define toupper(c) __toupper(c)

// Lower-case folding of a letter, without the table test: callers know c is a letter (or do not
// care what a non-letter becomes, as when comparing against a known lower-case letter).
#define _tolower(c) ((char)((c) | 0x20))

static inline int isodigit(const char c) { return c >= '0' && c <= '7'; }

// Hexadecimal digits, shared by the formatting and hex helpers.
VX_EXTERN_C const char hex_asc[];
VX_EXTERN_C const char hex_asc_upper[];
#define hex_asc_lo(x) hex_asc[((x) & 0x0f)]
#define hex_asc_hi(x) hex_asc[((x) & 0xf0) >> 4]
#define hex_asc_upper_lo(x) hex_asc_upper[((x) & 0x0f)]
#define hex_asc_upper_hi(x) hex_asc_upper[((x) & 0xf0) >> 4]
