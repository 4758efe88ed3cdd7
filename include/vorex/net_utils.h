// Hardware address text.
#pragma once

#include <vorex/types.h>

#ifndef ETH_ALEN
#define ETH_ALEN 6
#endif

// True when s starts with six pairs of hexadecimal digits joined by ":" (anything may follow);
// only then are the six bytes stored in mac.
bool mac_pton(const char *s, u8 *mac);
