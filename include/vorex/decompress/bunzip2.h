// bzip2 streams.
#pragma once
#include <vorex/decompress/generic.h>

// Decodes a bzip2 stream under the decompress_fn calling convention of generic.h: 0 on success, -1
// on an error.
int bunzip2(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long), long (*flush)(void *, unsigned long),
       unsigned char *outbuf, long *posp, void (*error)(const char *x));
