// lzop files: header and blocks, each checked against the checksum its flags announce.
#pragma once
#include <vorex/decompress/generic.h>

int unlzo(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long), long (*flush)(void *, unsigned long),
       unsigned char *outbuf, long *posp, void (*error)(const char *x));
