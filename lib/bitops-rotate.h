// 32-bit rotations shared by the hash and cipher blocks.
#pragma once

#include <vorex/types.h>

static inline u32 rol32(u32 w, unsigned s) { return (w << (s & 31)) | (w >> ((-s) & 31)); }
static inline u32 ror32(u32 w, unsigned s) { return (w >> (s & 31)) | (w << ((-s) & 31)); }
