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
