// The ChaCha20 block function.
#pragma once

#include <vorex/types.h>

#define CHACHA20_BLOCK_SIZE 64

// One 20-round block of `state` (16 words) written little-endian to `stream` (64 bytes); the
// block counter, state[12], advances by one.
void chacha20_block(u32 *state, void *stream);
