// The byte character-class table (ASCII plus Latin-1) and the hexadecimal digit strings.
#include <vorex/ctype.h>

namespace {

struct ctype_table {
  unsigned char v[256];
};

// Runs at compile time and ORs in every class a byte belongs to, so one byte can carry several
// bits; for example 'a' gets lower and hex.
consteval ctype_table build_ctype() {
  ctype_table t{};
  for (int c = 0; c < 256; c++) {
    unsigned char m = 0;
    if (c < 0x20 || c == 0x7f)
      m |= CT_CNTRL;
    // Tab through carriage return are space only; 0xa0, the Latin-1 no-break space, is space and
    // hard space like 0x20.
    if ((c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0xa0)
      m |= CT_SPACE;
    if (c == 0x20 || c == 0xa0)
      m |= CT_HARDSPACE;
    if (c >= '0' && c <= '9')
      m |= CT_DIGIT;
    // Latin-1 0xc0 to 0xde are upper case except 0xd7, the multiplication sign, which is
    // punctuation.
    if ((c >= 'A' && c <= 'Z') || (c >= 0xc0 && c <= 0xde && c != 0xd7))
      m |= CT_UPPER;
    // 0xdf upward is lower case except 0xf7, the division sign, also punctuation.
    if ((c >= 'a' && c <= 'z') || (c >= 0xdf && c != 0xf7))
      m |= CT_LOWER;
    // Only the letters get CT_HEX; decimal digits carry CT_DIGIT alone.
    if ((c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))
      m |= CT_HEX;
    bool ascii_punct = (c >= 0x21 && c <= 0x2f) || (c >= 0x3a && c <= 0x40) ||
                       (c >= 0x5b && c <= 0x60) || (c >= 0x7b && c <= 0x7e);
    if (ascii_punct || (c >= 0xa1 && c <= 0xbf) || c == 0xd7 || c == 0xf7)
      m |= CT_PUNCT;
    t.v[c] = m;
  }
  return t;
}

constexpr ctype_table ctype_built = build_ctype();

// Spot checks that the classes came out as the table's users expect.
static_assert(ctype_built.v['\t'] == (CT_CNTRL | CT_SPACE));
static_assert(ctype_built.v[' '] == (CT_SPACE | CT_HARDSPACE));
static_assert(ctype_built.v[0xa0] == (CT_SPACE | CT_HARDSPACE));
static_assert(ctype_built.v['a'] == (CT_LOWER | CT_HEX) && ctype_built.v['G'] == CT_UPPER);
static_assert(ctype_built.v[0xd7] == CT_PUNCT && ctype_built.v[0xf7] == CT_PUNCT);
static_assert(ctype_built.v[0xdf] == CT_LOWER && ctype_built.v[0xde] == CT_UPPER);
// No test above matches 0x80 to 0x9f, so those bytes belong to no class, not even control.
static_assert(ctype_built.v[0x80] == 0 && ctype_built.v[0x9f] == 0);

}  // namespace

// A plain array (not the wrapper struct) so that C-style users can index `_ctype` directly.
extern "C" constinit const unsigned char _ctype[256] = {
#define R(n) ctype_built.v[n]
#define R4(n) R(n), R(n + 1), R(n + 2), R(n + 3)
#define R16(n) R4(n), R4(n + 4), R4(n + 8), R4(n + 12)
#define R64(n) R16(n), R16(n + 16), R16(n + 32), R16(n + 48)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R16
#undef R4
#undef R
};

// Indexed by a nibble value from 0 to 15; the literal also stores a terminating NUL.
extern "C" constinit const char hex_asc[] = "0123456789abcdef";
extern "C" constinit const char hex_asc_upper[] = "0123456789ABCDEF";
