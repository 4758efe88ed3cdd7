// Binary-coded decimal bytes (real-time clocks keep their fields this way).
#pragma once

#include <vorex/types.h>

unsigned int _bcd2bin(u8 val);
u8 _bin2bcd(unsigned int val);

#define bcd2bin(x) _bcd2bin(x)
#define bin2bcd(x) _bin2bcd(x)
