// Hardware address parsing.
#include <vorex/hexdump.h>
#include <vorex/net_utils.h>

bool mac_pton(const char *s, u8 *mac) {
  // Checks every character before reading the next, so a short text ends the check at its NUL.
  for (int i = 0; i < ETH_ALEN; i++) {
    if (!isxdigit(s[i * 3]) || !isxdigit(s[i * 3 + 1]))
      return false;
    if (i != ETH_ALEN - 1 && s[i * 3 + 2] != ':')
      return false;
  }
  for (int i = 0; i < ETH_ALEN; i++)
    mac[i] = (u8)((hex_to_bin(s[i * 3]) << 4) | hex_to_bin(s[i * 3 + 1]));
  return true;
}
