// The arithmetic of descriptor tables: sizing a grown table and searching the two-level bitmap
// of open descriptors. Portable: the native tests check it against a plain scan.
#include <vorex/bitops.h>
#include <vorex/fdtable.h>
#include <vorex/string.h>

unsigned int fdtable_size_for(unsigned int nr, unsigned int nr_open) {
  // The smallest 256 × 2^k above nr, computed in 64 bits: near the top of the range the shift
  // would wrap a 32-bit word.
  u64 size = 256;
  while (size <= nr) size *= 2;
  if (size > nr_open) size = ((u64)nr_open + FD_BITS_PER_WORD - 1) & ~(u64)(FD_BITS_PER_WORD - 1);
  return (unsigned int)size;
}

unsigned int find_next_fd(const struct fdtable *fdt, unsigned int start) {
  unsigned int maxfd = fdt->max_fds;
  unsigned int maxbit = maxfd / FD_BITS_PER_WORD;
  // The first word at or after start's that still has a free descriptor.
  unsigned int bitbit = (unsigned int)find_next_zero_bit(fdt->full_fds_bits, maxbit, start / FD_BITS_PER_WORD) *
                        FD_BITS_PER_WORD;
  if (bitbit > maxfd) return maxfd;
  if (bitbit > start) start = bitbit;
  return (unsigned int)find_next_zero_bit(fdt->open_fds, maxfd, start);
}

static inline void set_bit32(u32 *map, unsigned int n) { map[n / 32] |= 1u << (n % 32); }
static inline void clear_bit32(u32 *map, unsigned int n) { map[n / 32] &= ~(1u << (n % 32)); }

void fdt_set_open_fd(struct fdtable *fdt, unsigned int fd) {
  set_bit32(fdt->open_fds, fd);
  if (fdt->open_fds[fd / 32] == ~0u) set_bit32(fdt->full_fds_bits, fd / 32);
}

void fdt_clear_open_fd(struct fdtable *fdt, unsigned int fd) {
  clear_bit32(fdt->open_fds, fd);
  clear_bit32(fdt->full_fds_bits, fd / 32);
}

void copy_fd_bitmaps(struct fdtable *nfdt, const struct fdtable *ofdt, unsigned int count) {
  unsigned int cpy = count / 8;
  unsigned int set = (nfdt->max_fds - count) / 8;
  memcpy(nfdt->open_fds, ofdt->open_fds, cpy);
  memset((char *)nfdt->open_fds + cpy, 0, set);
  memcpy(nfdt->close_on_exec, ofdt->close_on_exec, cpy);
  memset((char *)nfdt->close_on_exec + cpy, 0, set);

  auto full_bytes = [](unsigned int n) { return 4 * (((n + 31) / 32 + 31) / 32); };
  cpy = full_bytes(count);
  set = full_bytes(nfdt->max_fds) - cpy;
  memcpy(nfdt->full_fds_bits, ofdt->full_fds_bits, cpy);
  memset((char *)nfdt->full_fds_bits + cpy, 0, set);
}
