// The resource tree.
#pragma once

#include <vorex/types.h>

struct resource {
  u32 start;
  u32 end;
  const char *name;
  unsigned long flags;
};
#define IORESOURCE_IO 0x00000100
#define IORESOURCE_MEM 0x00000200
#define IORESOURCE_IRQ 0x00000400
#define IORESOURCE_DMA 0x00000800
#define IORESOURCE_BUS 0x00001000
#define IORESOURCE_PREFETCH 0x00002000
#define IORESOURCE_MEM_64 0x00100000
#define IORESOURCE_WINDOW 0x00200000
#define IORESOURCE_SYSTEM_RAM 0x01000000
#define IORESOURCE_DISABLED 0x10000000
#define IORESOURCE_UNSET 0x20000000
#define IORESOURCE_BUSY 0x80000000

extern struct resource iomem_resource;
// Claims res inside root; 0 or a negative errno.
int request_resource(struct resource *root, struct resource *res);
// Inserts res into the tree under root, taking over conflicting children it covers: 0 or a
// negative errno.
int insert_resource(struct resource *root, struct resource *res);
