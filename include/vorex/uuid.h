// 16-byte UUIDs: random generation and parsing of the 36-character text form in two byte orders.
#pragma once

#include <vorex/types.h>

#define UUID_SIZE 16
#define UUID_STRING_LEN 36

// Text byte k goes to byte uuid_be_index[k] (memory order) or uuid_le_index[k] (first three
// fields little-endian). Shared with the %pU formatter.
extern const u8 uuid_be_index[16];
extern const u8 uuid_le_index[16];

typedef struct {
  u8 b[16];
} uuid_be;
typedef struct {
  u8 b[16];
} uuid_le;
static_assert(sizeof(uuid_be) == 16 && sizeof(uuid_le) == 16);

// Version 4 UUID from the cryptographic random source.
void generate_random_uuid(unsigned char uuid[16]);
// Version 4 UUIDs from the fast non-cryptographic generator; the le form sets the version in the
// little-endian third field (byte 7).
void uuid_be_gen(uuid_be *u);
void uuid_le_gen(uuid_le *u);

// True when the first 36 characters are 8-4-4-4-12 hexadecimal digits joined by "-".
bool uuid_is_valid(const char *uuid);
// 0 and the bytes, or -EINVAL for invalid text (*u is then untouched).
[[nodiscard]] int uuid_be_to_bin(const char *uuid, uuid_be *u);
[[nodiscard]] int uuid_le_to_bin(const char *uuid, uuid_le *u);
