// Binary-coded decimal bytes.
#include <vorex/bcd.h>

// Each nibble holds one decimal digit: 0x42 gives 2 + 4 * 10 = 42.
unsigned int _bcd2bin(u8 val) { return (val & 0x0f) + (val >> 4) * 10; }

u8 _bin2bcd(unsigned int val) { return (u8)(((val / 10) << 4) + val % 10); }
