// XZ streams with CRC-32 or no check, LZMA2 only (no BCJ filters).
#pragma once
#include <vorex/decompress/generic.h>

int unxz(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long), long (*flush)(void *, unsigned long),
       unsigned char *outbuf, long *posp, void (*error)(const char *x));
