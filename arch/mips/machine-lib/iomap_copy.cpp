// Word copies to and from device memory: one 32-bit access per word, in ascending order, so
// devices that latch on the last word see it last.
#include <asm/io.h>

extern "C" {

void __iowrite32_copy(void __iomem *to, const void *from, size_t count) {
  volatile u32 *dst = (volatile u32 *)to;
  const u32 *src = static_cast<const u32 *>(from);
  for (size_t i = 0; i < count; i++) dst[i] = src[i];
}

void __ioread32_copy(void *to, const void __iomem *from, size_t count) {
  u32 *dst = static_cast<u32 *>(to);
  const volatile u32 *src = (const volatile u32 *)from;
  for (size_t i = 0; i < count; i++) dst[i] = src[i];
}

void __iowrite64_copy(void __iomem *to, const void *from, size_t count) {
  __iowrite32_copy(to, from, count * 2);
}

}  // extern "C"
