// The common calling convention of the boot-time decompressors, and the choice of one by the
// first two bytes of the input.
#pragma once

// inbuf, len: the whole input, or null (and len 0) with `fill` reading more: fill(buf, size)
//   stores up to size bytes and returns how many (0 at the end, negative on an error).
// flush(buf, len): takes decompressed output and returns how many bytes it accepted; anything
//   short of len stops the decoder. Without a flush callback the output goes to outbuf, which
//   must be large enough.
// posp: set to the number of input bytes consumed (may be null).
// error: called with a message before a failure is returned (except where a front end's
//   header says otherwise).
// Returns 0 on success, -1 on an error (LZ4's decoder errors return its own negative code).
typedef int (*decompress_fn)(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long),
                             long (*flush)(void *, unsigned long), unsigned char *outbuf, long *posp,
                             void (*error)(const char *x));

// The front end for the format whose magic bytes start `inbuf`, with its name in *name; null
// and a null name when len < 2 or nothing matches.
decompress_fn decompress_method(const unsigned char *inbuf, long len, const char **name);
