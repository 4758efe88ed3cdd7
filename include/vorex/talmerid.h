// Build constants of the Talmerid chip this kernel is built for. The board model reads the same
// header, so the chip it presents is the one the kernel accepts.
#pragma once

// Product number, in its four-digit and five-digit forms (the identification register carries
// one or the other, depending on its top nibble).
#define TLMD_PRODUCT_ID 0x5600u
#define TLMD_PRODUCT_ID_5DIGIT 0x05600u

// What the identification register (SoC offset 0x404000) reads on this chip: product 0x5600 in
// bits 16-31, revision B0 (0x10) in the low byte.
#define TLMD_CHIP_ID_VALUE 0x56000010u
