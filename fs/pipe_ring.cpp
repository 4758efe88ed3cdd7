// Ring sizes: what F_SETPIPE_SZ and the "pipe-max-size" sysctl round a byte count to. Portable,
// so the rounding is tested natively.
#include <vorex/pipe_fs_i.h>

// Whole pages first, then the next power of two. The arithmetic is done in 64 bits over the
// 32-bit argument, so a count near 4 GB cannot wrap into a small ring.
unsigned int round_pipe_pages(u32 size) {
  if (size == 0) return 0;
  unsigned long long pages = ((unsigned long long)size + PIPE_BUF_SIZE - 1) / PIPE_BUF_SIZE;
  unsigned long long rounded = 1;
  while (rounded < pages) rounded <<= 1;
  // 2^20 pages would be a 4 GB ring: its size in bytes does not fit the 32-bit answer.
  if (rounded >= (1ULL << 20)) return 0;
  return (unsigned int)rounded;
}
