// UUID generation and parsing.
#include <vorex/errno.h>
#include <vorex/hexdump.h>
#include <vorex/random.h>
#include <vorex/uuid.h>

const u8 uuid_le_index[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
const u8 uuid_be_index[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

namespace {

// Where the 16 digit pairs start in the text form.
constexpr u8 si[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

// Version 4 in the high nibble of the version byte, RFC 4122 variant (10) in byte 8.
void uuid_stamp(u8 *b, int version_byte) {
  b[version_byte] = (u8)((b[version_byte] & 0x0F) | 0x40);
  b[8] = (u8)((b[8] & 0x3F) | 0x80);
}

int uuid_to_bin(const char *uuid, u8 b[16], const u8 ei[16]) {
  if (!uuid_is_valid(uuid))
    return -EINVAL;
  for (int i = 0; i < 16; i++) {
    int hi = hex_to_bin(uuid[si[i]]);
    int lo = hex_to_bin(uuid[si[i] + 1]);
    b[ei[i]] = (u8)((hi << 4) | lo);
  }
  return 0;
}

}  // namespace

void generate_random_uuid(unsigned char uuid[16]) {
  get_random_bytes(uuid, 16);
  uuid_stamp(uuid, 6);
}

void uuid_be_gen(uuid_be *u) {
  prandom_bytes(u->b, sizeof(u->b));
  uuid_stamp(u->b, 6);
}

void uuid_le_gen(uuid_le *u) {
  prandom_bytes(u->b, sizeof(u->b));
  uuid_stamp(u->b, 7);
}

bool uuid_is_valid(const char *uuid) {
  // Stops at the first wrong character, so a short string is never read past its NUL.
  for (int i = 0; i < UUID_STRING_LEN; i++) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (uuid[i] != '-')
        return false;
    } else if (!isxdigit(uuid[i])) {
      return false;
    }
  }
  return true;
}

int uuid_be_to_bin(const char *uuid, uuid_be *u) {
  u8 b[16];
  int ret = uuid_to_bin(uuid, b, uuid_be_index);
  if (!ret)
    __builtin_memcpy(u->b, b, 16);
  return ret;
}

int uuid_le_to_bin(const char *uuid, uuid_le *u) {
  u8 b[16];
  int ret = uuid_to_bin(uuid, b, uuid_le_index);
  if (!ret)
    __builtin_memcpy(u->b, b, 16);
  return ret;
}
