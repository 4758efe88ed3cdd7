// Register accessors for drivers: single loads and stores of each width, big-endian forms,
// repeated accesses to one register and the (absent) port space.
#include <asm/io.h>

// ioport_map adds the port number to this base. Being constinit, it is fixed before any code runs.
constinit const unsigned long mips_io_port_base = 0xffffffff;

extern "C" {

// The volatile access makes each call exactly one load of that width, which the compiler may not
// merge, repeat or drop.
unsigned int ioread8(const void __iomem *addr) { return *(const volatile u8 *)addr; }
unsigned int ioread16(const void __iomem *addr) { return *(const volatile u16 *)addr; }
unsigned int ioread32(const void __iomem *addr) { return *(const volatile u32 *)addr; }
// The big-endian forms always swap the bytes of the raw load. For example, a raw 0x3412 is
// returned as 0x1234.
unsigned int ioread16be(const void __iomem *addr) { return __builtin_bswap16(*(const volatile u16 *)addr); }
unsigned int ioread32be(const void __iomem *addr) { return __builtin_bswap32(*(const volatile u32 *)addr); }

void iowrite8(u8 val, void __iomem *addr) { *(volatile u8 *)addr = val; }
void iowrite16(u16 val, void __iomem *addr) { *(volatile u16 *)addr = val; }
void iowrite32(u32 val, void __iomem *addr) { *(volatile u32 *)addr = val; }
void iowrite16be(u16 val, void __iomem *addr) { *(volatile u16 *)addr = __builtin_bswap16(val); }
void iowrite32be(u32 val, void __iomem *addr) { *(volatile u32 *)addr = __builtin_bswap32(val); }

// The register address never advances; only the buffer does. With count 3, the same register is
// read three times into d[0..2]. A count of zero or less reads nothing.
void ioread8_rep(const void __iomem *addr, void *dst, long count) {
  u8 *d = static_cast<u8 *>(dst);
  for (; count > 0; count--) *d++ = *(const volatile u8 *)addr;
}
void ioread16_rep(const void __iomem *addr, void *dst, long count) {
  u16 *d = static_cast<u16 *>(dst);
  for (; count > 0; count--) *d++ = *(const volatile u16 *)addr;
}
void ioread32_rep(const void __iomem *addr, void *dst, long count) {
  u32 *d = static_cast<u32 *>(dst);
  for (; count > 0; count--) *d++ = *(const volatile u32 *)addr;
}
// As with the reads, each element goes to the same register in buffer order. A count of zero or
// less writes nothing.
void iowrite8_rep(void __iomem *addr, const void *src, long count) {
  const u8 *s = static_cast<const u8 *>(src);
  for (; count > 0; count--) *(volatile u8 *)addr = *s++;
}
void iowrite16_rep(void __iomem *addr, const void *src, long count) {
  const u16 *s = static_cast<const u16 *>(src);
  for (; count > 0; count--) *(volatile u16 *)addr = *s++;
}
void iowrite32_rep(void __iomem *addr, const void *src, long count) {
  const u32 *s = static_cast<const u32 *>(src);
  for (; count > 0; count--) *(volatile u32 *)addr = *s++;
}

// Ports above 0xffff yield nullptr. The length argument is ignored.
void __iomem *ioport_map(unsigned long port, unsigned int) {
  if (port > 0xffff) return nullptr;
  return (void __iomem *)(mips_io_port_base + port);
}

// ioport_map allocates nothing, so there is nothing to release.
void ioport_unmap(void __iomem *) {}

}  // extern "C"
