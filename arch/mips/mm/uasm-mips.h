// Shared between the two halves of the micro-assembler: the instruction encoder (uasm-mips.cpp)
// and the label and relocation machinery (uasm.cpp).
#pragma once

#include <vorex/types.h>

// Encodes a branch offset in bytes (relative to the delay slot) into the 16-bit offset field,
// stopping the kernel when it does not fit or is not a multiple of 4.
u32 uasm_branch_offset_field(long long off);
