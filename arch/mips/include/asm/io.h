// Device register accessors. Addresses are already mapped into the kernel's address space
// (ioremap or the fixed register window). The CPU is little-endian and has no port space.
//
// Every accessor is one load or store of its width with no barrier: ordering against memory
// and other registers is the caller's business (read the register back when a write must have
// arrived before going on).
#pragma once

#include <vorex/compiler.h>
#include <vorex/types.h>

#ifndef __iomem
#define __iomem
#endif

// Base that port numbers are added to. There is no port space: it is all ones, and a "port"
// address is never usable.
extern const unsigned long mips_io_port_base;

extern "C" {
unsigned int ioread8(const void __iomem *addr);
unsigned int ioread16(const void __iomem *addr);
unsigned int ioread32(const void __iomem *addr);
unsigned int ioread16be(const void __iomem *addr);
unsigned int ioread32be(const void __iomem *addr);
void iowrite8(u8 val, void __iomem *addr);
void iowrite16(u16 val, void __iomem *addr);
void iowrite32(u32 val, void __iomem *addr);
void iowrite16be(u16 val, void __iomem *addr);
void iowrite32be(u32 val, void __iomem *addr);

// count loads from (stores to) the same register, into (from) consecutive buffer elements;
// count <= 0 does nothing.
void ioread8_rep(const void __iomem *addr, void *dst, long count);
void ioread16_rep(const void __iomem *addr, void *dst, long count);
void ioread32_rep(const void __iomem *addr, void *dst, long count);
void iowrite8_rep(void __iomem *addr, const void *src, long count);
void iowrite16_rep(void __iomem *addr, const void *src, long count);
void iowrite32_rep(void __iomem *addr, const void *src, long count);

// mips_io_port_base + port for ports below 0x10000, NULL otherwise.
void __iomem *ioport_map(unsigned long port, unsigned int nr);
void ioport_unmap(void __iomem *addr);

// count 32-bit words copied in ascending order, one 32-bit access each. The 64-bit form copies
// 2 * count words (this CPU has no 64-bit stores).
void __iowrite32_copy(void __iomem *to, const void *from, size_t count);
void __ioread32_copy(void *to, const void __iomem *from, size_t count);
void __iowrite64_copy(void __iomem *to, const void *from, size_t count);
}

// Inline forms for drivers' hot paths: the same single accesses.
static inline u8 readb(const volatile void __iomem *addr) { return *(const volatile u8 *)addr; }
static inline u16 readw(const volatile void __iomem *addr) { return *(const volatile u16 *)addr; }
static inline u32 readl(const volatile void __iomem *addr) { return *(const volatile u32 *)addr; }
static inline void writeb(u8 v, volatile void __iomem *addr) { *(volatile u8 *)addr = v; }
static inline void writew(u16 v, volatile void __iomem *addr) { *(volatile u16 *)addr = v; }
static inline void writel(u32 v, volatile void __iomem *addr) { *(volatile u32 *)addr = v; }

// Device memory mappings. The SoC's fixed windows answer first (plat_ioremap); only what they do
// not cover is mapped through the kernel page tables (__ioremap). Register mappings are
// uncached (0x400), cached ones take the cache set-up's attribute.
void __iomem *__ioremap(phys_addr_t phys_addr, phys_addr_t size, unsigned long flags);
void __iounmap(const volatile void __iomem *addr);
unsigned long plat_ioremap(phys_addr_t phys, unsigned long size, unsigned long flags);
int plat_iounmap(const volatile void *addr);
extern unsigned long _page_cachable_default;

#define _CACHE_UNCACHED_ATTR 0x400ul
static inline void __iomem *ioremap_prot(phys_addr_t phys, phys_addr_t size, unsigned long flags) {
  unsigned long addr = plat_ioremap(phys, size, flags);
  return addr ? (void __iomem *)addr : __ioremap(phys, size, flags);
}
static inline void __iomem *ioremap(phys_addr_t phys, phys_addr_t size) {
  return ioremap_prot(phys, size, _CACHE_UNCACHED_ATTR);
}
static inline void __iomem *ioremap_nocache(phys_addr_t phys, phys_addr_t size) { return ioremap(phys, size); }
static inline void __iomem *ioremap_cache(phys_addr_t phys, phys_addr_t size) {
  return ioremap_prot(phys, size, _page_cachable_default);
}
static inline void iounmap(const volatile void __iomem *addr) {
  if (!plat_iounmap(addr)) __iounmap(addr);
}
