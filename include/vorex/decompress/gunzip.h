// gzip member (RFC 1952) with a raw-deflate body; checks the trailer's CRC-32 and length.
#pragma once
#include <vorex/decompress/generic.h>

int gunzip(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long), long (*flush)(void *, unsigned long),
       unsigned char *outbuf, long *posp, void (*error)(const char *x));
