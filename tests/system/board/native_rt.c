// Native stand-in for the bare-metal runtime's output calls, so the differential programs print
// the same text on the host.
#include <stdio.h>

#define BM_NATIVE 1
#include "bm.h"

void out_char(char c) { putchar(c); }
void out_str(const char *s) { fputs(s, stdout); }
void out_hex(uint32_t v) { printf("0x%08x", v); }
void out_u64(uint64_t v) { printf("%llu", (unsigned long long)v); }
