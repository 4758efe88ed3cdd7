// Single-block compression functions: MD5, SHA-1 and the reduced MD4 used for hashing.
// None pads or counts the message length; that is the caller's business.
#pragma once

#include <vorex/types.h>

#define SHA_DIGEST_WORDS 5
#define SHA_MESSAGE_BYTES (512 / 8)
#define SHA_WORKSPACE_WORDS 16

#define MD5_DIGEST_WORDS 4
#define MD5_MESSAGE_BYTES 64

// Sets the five initial SHA-1 hash words.
void sha_init(u32 *buf);
// One SHA-1 compression of the 64 bytes at `data` (read as big-endian words) into `digest`.
// `W` is the 16-word schedule work area; it is left holding message-derived words, so callers
// that must not leave data behind clear it.
void sha_transform(u32 *digest, const void *data, u32 *W);

// One MD5 compression of `in` (16 words, as stored) into `hash` (4 words).
void md5_transform(u32 *hash, const u32 *in);

// 24 steps of MD4 over 8 input words; adds into `buf` and returns the new buf[1].
u32 half_md4_transform(u32 buf[4], const u32 in[8]);
