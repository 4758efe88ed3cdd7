// LZ4 legacy frames (lz4 -l): 8 MB chunks; a stream has no end marker, so it must end the input.
#pragma once
#include <vorex/decompress/generic.h>

int unlz4(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long), long (*flush)(void *, unsigned long),
       unsigned char *outbuf, long *posp, void (*error)(const char *x));
