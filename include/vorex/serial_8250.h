// Port records of the 16550 serial driver's platform device; an array ends with an all-zero one.
#pragma once

#include <vorex/types.h>

struct plat_serial8250_port {
  unsigned long iobase;
  void *membase;
  u32 mapbase;
  unsigned int irq;
  unsigned long irqflags;
  unsigned int uartclk;
  void *private_data;
  u8 regshift;
  u8 iotype;
  u8 hub6;
  u32 flags;
  unsigned int type;
};

#define UPIO_MEM32 3
#define PORT_16550A 4
#define UPF_SKIP_TEST (1u << 6)
#define UPF_FIXED_TYPE (1u << 27)
#define UPF_IOREMAP (1u << 31)
