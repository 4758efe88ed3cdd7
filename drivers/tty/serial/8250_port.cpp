// 8250-family ports: the port-type table, register access, claiming and mapping the registers,
// type autodetection, and the "rx_trig_bytes" receive-trigger attribute.
#include <asm/delay.h>
#include <asm/io.h>
#include <vorex/ioport.h>
#include <vorex/device.h>
#include <vorex/errno.h>
#include <vorex/irq.h>
#include <vorex/kstrtox.h>
#include <vorex/printk.h>
#include <vorex/serial_8250.h>
#include <vorex/serial_reg.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <vorex/timer.h>

// Describes each 8250-family port type and drives probing and setup from that description. The
// uart_config table, indexed by port type, holds each type's name, FIFO sizes, default FCR value,
// receive-trigger byte counts and capability flags. set_defaults, autoconfig, config_port and the
// trigger helpers all read it. set_io_from_upio installs the register accessors that every
// serial_in and serial_out call goes through. config_port claims the register window, refreshes
// the accessors, probes the chip and gives the window back if no type is found; the rx_trig_bytes
// attribute then reads and rewrites FCR's trigger bits under the tty port mutex.
const struct serial8250_config uart_config[PORT_MAX_8250 + 1] = {
    {"unknown", 1, 1, 0x00, {}, 0},
    {"8250", 1, 1, 0x00, {}, 0},
    {"16450", 1, 1, 0x00, {}, 0},
    {"16550", 1, 1, 0x00, {}, 0},
    {"16550A", 16, 16, 0x81, {1, 4, 8, 14}, UART_CAP_FIFO},
    {"Cirrus", 1, 1, 0x00, {}, 0},
    {"ST16650", 1, 1, 0x00, {}, UART_CAP_FIFO | UART_CAP_EFR | UART_CAP_SLEEP},
    {"ST16650V2", 32, 16, 0x41, {8, 16, 24, 28}, UART_CAP_FIFO | UART_CAP_EFR | UART_CAP_SLEEP},
    {"TI16750", 64, 64, 0xa1, {1, 16, 32, 56}, UART_CAP_FIFO | UART_CAP_SLEEP | UART_CAP_AFE},
    {"Startech", 1, 1, 0x00, {}, 0},
    {"16C950/954", 128, 128, 0x81, {}, UART_CAP_FIFO | UART_CAP_SLEEP},
    {"ST16654", 64, 32, 0x61, {8, 16, 56, 60}, UART_CAP_FIFO | UART_CAP_EFR | UART_CAP_SLEEP},
    {"XR16850", 128, 128, 0x81, {}, UART_CAP_FIFO | UART_CAP_EFR | UART_CAP_SLEEP},
    {"RSA", 2048, 2048, 0xc1, {}, UART_CAP_FIFO},
    {"NS16550A", 16, 16, 0x81, {}, UART_CAP_FIFO | UART_NATSEMI},
    {"XScale", 32, 32, 0x81, {}, UART_CAP_FIFO | UART_CAP_UUE | UART_CAP_RTOIE},
    {nullptr, 0, 0, 0x00, {}, 0},
    {"OCTEON", 64, 64, 0x81, {}, UART_CAP_FIFO},
    {"AR7", 16, 16, 0x01, {}, UART_CAP_FIFO | UART_CAP_AFE},
    {"U6_16550A", 64, 64, 0x81, {}, UART_CAP_FIFO | UART_CAP_AFE},
    {"Tegra", 32, 8, 0x51, {1, 4, 8, 14}, UART_CAP_FIFO | UART_CAP_RTOIE},
    {"XR17D15X", 64, 64, 0x81, {}, UART_CAP_FIFO | UART_CAP_AFE | UART_CAP_EFR | UART_CAP_SLEEP},
    {"LPC3220", 64, 32, 0x09, {}, UART_CAP_FIFO},
    {"CIR port", 0, 0, 0x00, {}, 0},
    {"XR17V35X", 256, 256, 0xf1, {}, UART_CAP_FIFO | UART_CAP_AFE | UART_CAP_EFR | UART_CAP_SLEEP},
    {"TruManage", 1, 1024, 0x00, {}, UART_CAP_HFIFO},
    {"Altera 16550 FIFO32", 32, 32, 0x81, {}, UART_CAP_FIFO | UART_CAP_AFE},
    {"Altera 16550 FIFO64", 64, 64, 0x81, {}, UART_CAP_FIFO | UART_CAP_AFE},
    {"Altera 16550 FIFO128", 128, 128, 0x81, {}, UART_CAP_FIFO | UART_CAP_AFE},
    {"Palmchip BK-3103", 16, 16, 0x81, {1, 4, 8, 14}, UART_CAP_FIFO},
    {"16550A_FSL64", 64, 63, 0xa1, {}, UART_CAP_FIFO},
};

// ---- Register access ----

static unsigned int io_serial_in(struct uart_port *p, int offset) {
  // Port I/O goes through the memory window at mips_io_port_base. Offsets are scaled by regshift,
  // so with regshift 2, register 5 sits at iobase + 20.
  return readb((void *)(mips_io_port_base + p->iobase + (offset << p->regshift)));
}
static void io_serial_out(struct uart_port *p, int offset, int value) {
  writeb((u8)value, (void *)(mips_io_port_base + p->iobase + (offset << p->regshift)));
}
static unsigned int hub6_serial_in(struct uart_port *p, int offset) {
  offset <<= p->regshift;
  // The hub6 value minus one plus the scaled offset is written to iobase to select a register, and
  // the data then moves through iobase + 1. One register access is therefore two bus accesses.
  writeb((u8)(p->hub6 - 1 + offset), (void *)(mips_io_port_base + p->iobase));
  return readb((void *)(mips_io_port_base + p->iobase + 1));
}
static void hub6_serial_out(struct uart_port *p, int offset, int value) {
  offset <<= p->regshift;
  writeb((u8)(p->hub6 - 1 + offset), (void *)(mips_io_port_base + p->iobase));
  writeb((u8)value, (void *)(mips_io_port_base + p->iobase + 1));
}
static unsigned int mem_serial_in(struct uart_port *p, int offset) { return readb(p->membase + (offset << p->regshift)); }
static void mem_serial_out(struct uart_port *p, int offset, int value) {
  writeb((u8)value, p->membase + (offset << p->regshift));
}
static unsigned int mem16_serial_in(struct uart_port *p, int offset) { return readw(p->membase + (offset << p->regshift)); }
static void mem16_serial_out(struct uart_port *p, int offset, int value) {
  writew((u16)value, p->membase + (offset << p->regshift));
}
static unsigned int mem32_serial_in(struct uart_port *p, int offset) { return readl(p->membase + (offset << p->regshift)); }
static void mem32_serial_out(struct uart_port *p, int offset, int value) {
  writel((u32)value, p->membase + (offset << p->regshift));
}
// Same scaling as mem32, but each value is stored big-endian.
static unsigned int mem32be_serial_in(struct uart_port *p, int offset) {
  return ioread32be(p->membase + (offset << p->regshift));
}
static void mem32be_serial_out(struct uart_port *p, int offset, int value) {
  iowrite32be((u32)value, p->membase + (offset << p->regshift));
}

// Reads the divisor latch as two bytes, the low byte from DLL and the high byte from DLM, so DLL
// 0x0c and DLM 0x00 give 12. Callers must set DLAB in LCR first, as size_fifo and
// autoconfig_read_divisor_id do.
static int default_serial_dl_read(struct uart_8250_port *up) {
  return serial_in(up, UART_DLL) | serial_in(up, UART_DLM) << 8;
}
static void default_serial_dl_write(struct uart_8250_port *up, int value) {
  serial_out(up, UART_DLL, value & 0xff);
  // Only the low 16 bits reach the chip: 0x1234 writes 0x34 to DLL and then 0x12 to DLM.
  serial_out(up, UART_DLM, value >> 8 & 0xff);
}

// Resets the divisor accessors to the defaults and installs the accessor pair that matches iotype.
// Any unlisted iotype, including UPIO_PORT, gets port I/O. cur_iotype records the choice so that
// config_port can skip this work when iotype is unchanged.
static void set_io_from_upio(struct uart_port *p) {
  struct uart_8250_port *up = up_to_u8250p(p);
  up->dl_read = default_serial_dl_read;
  up->dl_write = default_serial_dl_write;
  switch (p->iotype) {
    case UPIO_HUB6: p->serial_in = hub6_serial_in; p->serial_out = hub6_serial_out; break;
    case UPIO_MEM: p->serial_in = mem_serial_in; p->serial_out = mem_serial_out; break;
    case UPIO_MEM16: p->serial_in = mem16_serial_in; p->serial_out = mem16_serial_out; break;
    case UPIO_MEM32: p->serial_in = mem32_serial_in; p->serial_out = mem32_serial_out; break;
    case UPIO_MEM32BE: p->serial_in = mem32be_serial_in; p->serial_out = mem32be_serial_out; break;
    default: p->serial_in = io_serial_in; p->serial_out = io_serial_out; break;
  }
  up->cur_iotype = p->iotype;
  p->handle_irq = serial8250_default_handle_irq;
}

void serial8250_init_port(struct uart_8250_port *up) {
  struct uart_port *port = &up->port;
  spin_lock_init(&port->lock);
  port->ops = &serial8250_pops;
  // Until set_io_from_upio runs, 0xff stands in cur_iotype, so config_port's comparison installs
  // accessors for any iotype other than 0xff.
  up->cur_iotype = 0xff;
}

void serial8250_set_defaults(struct uart_8250_port *up) {
  struct uart_port *port = &up->port;
  // Table defaults apply only to a fixed type, and only to fields that are still zero, so values
  // set beforehand win. A type above PORT_MAX_8250 takes nothing from the table.
  if (up->port.flags & UPF_FIXED_TYPE) {
    unsigned int type = up->port.type;
    if (type <= PORT_MAX_8250) {
      if (!up->port.fifosize) up->port.fifosize = uart_config[type].fifo_size;
      if (!up->tx_loadsz) up->tx_loadsz = uart_config[type].tx_loadsz;
      if (!up->capabilities) up->capabilities = (u16)uart_config[type].flags;
    }
  }
  set_io_from_upio(port);
  // No DMA engine in this system: nothing to fill.
}

// 16C950 indexed control registers.
static void serial_icr_write(struct uart_8250_port *up, int offset, int value) {
  // SCR selects the indexed register and ICR carries the value, so these two writes must stay in
  // this order.
  serial_out(up, UART_SCR, offset);
  serial_out(up, UART_ICR, value);
}
static unsigned int serial_icr_read(struct uart_8250_port *up, int offset) {
  // Reading needs ICRRD set in ACR first. Afterwards ACR is restored from the cached up->acr, so
  // up->acr must hold the value the chip should keep.
  serial_icr_write(up, UART_ACR, up->acr | UART_ACR_ICRRD);
  serial_out(up, UART_SCR, offset);
  unsigned int value = serial_in(up, UART_ICR);
  serial_icr_write(up, UART_ACR, up->acr);
  return value;
}

static void serial8250_clear_fifos(struct uart_8250_port *p) {
  if (p->capabilities & UART_CAP_FIFO) {
    // Enables the FIFOs, clears both of them while enable is still set, then writes 0, which
    // leaves them disabled. Callers that want the FIFOs on must rewrite FCR afterwards, as
    // clear_and_reinit_fifos and rx_trig_store do. Without UART_CAP_FIFO this does nothing.
    serial_out(p, UART_FCR, UART_FCR_ENABLE_FIFO);
    serial_out(p, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
    serial_out(p, UART_FCR, 0);
  }
}

void serial8250_clear_and_reinit_fifos(struct uart_8250_port *p) {
  serial8250_clear_fifos(p);
  serial_out(p, UART_FCR, p->fcr);
}

// ---- Claiming and mapping the registers ----

static unsigned int serial8250_port_size(struct uart_8250_port *pt) {
  // An explicit mapsize wins. UPIO_AU ports get 0x100 for PORT_RT2880 and 0x1000 otherwise. All
  // others span eight registers, for example 32 bytes with regshift 2.
  if (pt->port.mapsize) return pt->port.mapsize;
  if (pt->port.iotype == UPIO_AU) return pt->port.type == PORT_RT2880 ? 0x100 : 0x1000;
  return 8u << pt->port.regshift;
}

// Claims the port's register window as "serial" (a second claimer gets -EBUSY) and maps it.
static int serial8250_request_std_resource(struct uart_8250_port *up) {
  unsigned int size = serial8250_port_size(up);
  struct uart_port *port = &up->port;
  switch (port->iotype) {
    case UPIO_AU: case UPIO_TSI: case UPIO_MEM32: case UPIO_MEM32BE: case UPIO_MEM16: case UPIO_MEM:
      // A memory-type port without mapbase claims nothing and still reports success.
      if (!port->mapbase) break;
      if (!request_mem_region(port->mapbase, size, "serial")) return -EBUSY;
      // Without UPF_IOREMAP, membase is left as given. If the mapping fails, the claimed region is
      // released so that nothing stays held on -ENOMEM.
      if (port->flags & UPF_IOREMAP) {
        port->membase = (unsigned char *)ioremap(port->mapbase, size);
        if (!port->membase) {
          release_mem_region(port->mapbase, size);
          return -ENOMEM;
        }
      }
      break;
    case UPIO_HUB6: case UPIO_PORT:
      if (!request_region(port->iobase, size, "serial")) return -EBUSY;
      break;
    default: break;
  }
  return 0;
}

static void serial8250_release_std_resource(struct uart_8250_port *up) {
  // The size is recomputed the same way the request computed it. mapsize, regshift, iotype and
  // type must therefore not change between request and release, or a different range is released.
  unsigned int size = serial8250_port_size(up);
  struct uart_port *port = &up->port;
  switch (port->iotype) {
    case UPIO_AU: case UPIO_TSI: case UPIO_MEM32: case UPIO_MEM32BE: case UPIO_MEM16: case UPIO_MEM:
      if (!port->mapbase) break;
      if (port->flags & UPF_IOREMAP) {
        // plat_iounmap is tried first, and __iounmap runs only when it returns zero. membase is
        // then cleared so the stale mapping cannot be used.
        if (!plat_iounmap(port->membase)) __iounmap(port->membase);
        port->membase = nullptr;
      }
      release_mem_region(port->mapbase, size);
      break;
    case UPIO_HUB6: case UPIO_PORT:
      release_region(port->iobase, size);
      break;
    default: break;
  }
}

static void serial8250_release_port(struct uart_port *port) { serial8250_release_std_resource(up_to_u8250p(port)); }
static int serial8250_request_port(struct uart_port *port) {
  return serial8250_request_std_resource(up_to_u8250p(port));
}

// ---- Autodetection ----

static int size_fifo(struct uart_8250_port *up) {
  // Measures FIFO depth by looping the transmitter back into the receiver. With divisor 1 and
  // loopback on, it sends 256 bytes, waits 20 ms, and counts reads while DR stays set, up to 256.
  // FCR, MCR, the divisor and LCR are all restored, so the returned count is the only effect.
  unsigned char old_lcr = (unsigned char)serial_in(up, UART_LCR);
  serial_out(up, UART_LCR, 0);
  unsigned char old_fcr = (unsigned char)serial_in(up, UART_FCR);
  unsigned char old_mcr = (unsigned char)serial_in(up, UART_MCR);
  serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
  serial_out(up, UART_MCR, UART_MCR_LOOP);
  serial_out(up, UART_LCR, UART_LCR_DLAB);
  // The divisor is readable only with DLAB set, which is why LCR is switched before dl_read.
  int old_dl = up->dl_read(up);
  up->dl_write(up, 0x0001);
  serial_out(up, UART_LCR, 0x03);
  for (int count = 0; count < 256; count++) serial_out(up, UART_TX, count);
  mdelay(20);
  int count = 0;
  for (; (serial_in(up, UART_LSR) & UART_LSR_DR) && count < 256; count++) serial_in(up, UART_RX);
  serial_out(up, UART_FCR, old_fcr);
  serial_out(up, UART_MCR, old_mcr);
  serial_out(up, UART_LCR, UART_LCR_DLAB);
  up->dl_write(up, old_dl);
  serial_out(up, UART_LCR, old_lcr);
  return count;
}

// Writes divisor 0 and returns whatever reads back. autoconfig_has_efr and broken_efr compare that
// value with known IDs. The old divisor and LCR are restored before returning.
static unsigned int autoconfig_read_divisor_id(struct uart_8250_port *p) {
  unsigned char old_lcr = (unsigned char)serial_in(p, UART_LCR);
  serial_out(p, UART_LCR, UART_LCR_DLAB);
  int old_dl = p->dl_read(p);
  p->dl_write(p, 0);
  unsigned int id = (unsigned int)p->dl_read(p);
  p->dl_write(p, old_dl);
  serial_out(p, UART_LCR, old_lcr);
  return id;
}

// Runs once an EFR has been found. It sets the EFR and sleep capabilities and zeroes the cached
// ACR that serial_icr_read restores. It then enables extended functions through EFR in conf mode B
// and returns LCR to 0 before the ICR reads.
static void autoconfig_has_efr(struct uart_8250_port *up) {
  up->capabilities |= UART_CAP_EFR | UART_CAP_SLEEP;
  up->acr = 0;
  serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
  serial_out(up, UART_EFR, UART_EFR_ECB);
  serial_out(up, UART_LCR, 0x00);
  unsigned int id1 = serial_icr_read(up, UART_ID1);
  unsigned int id2 = serial_icr_read(up, UART_ID2);
  unsigned int id3 = serial_icr_read(up, UART_ID3);
  unsigned int rev = serial_icr_read(up, UART_REV);
  // These three ID bytes select PORT_16C950. id3 0x52 combined with rev 0x01 also adds
  // UART_BUG_QUOT.
  if (id1 == 0x16 && id2 == 0xc9 && (id3 == 0x50 || id3 == 0x52 || id3 == 0x54)) {
    up->port.type = PORT_16C950;
    if (id3 == 0x52 && rev == 0x01) up->bugs |= UART_BUG_QUOT;
    return;
  }
  // Otherwise the high byte of the divisor readback decides: a readback of 0x1203 gives 0x12 and
  // therefore PORT_16850.
  unsigned int id = autoconfig_read_divisor_id(up) >> 8;
  if (id == 0x10 || id == 0x12 || id == 0x14) {
    up->port.type = PORT_16850;
    return;
  }
  // Any remaining chip is split by FIFO depth: exactly 64 bytes gives PORT_16654, and any other
  // count gives PORT_16650V2.
  up->port.type = size_fifo(up) == 64 ? PORT_16654 : PORT_16650V2;
}

static void autoconfig_8250(struct uart_8250_port *up) {
  // The type starts as PORT_8250 and becomes PORT_16450 only if SCR reads back both test patterns.
  // The original SCR value is written back in either case.
  up->port.type = PORT_8250;
  unsigned char scratch = (unsigned char)serial_in(up, UART_SCR);
  serial_out(up, UART_SCR, 0xa5);
  unsigned char status1 = (unsigned char)serial_in(up, UART_SCR);
  serial_out(up, UART_SCR, 0x5a);
  unsigned char status2 = (unsigned char)serial_in(up, UART_SCR);
  serial_out(up, UART_SCR, scratch);
  if (status1 == 0xa5 && status2 == 0x5a) up->port.type = PORT_16450;
}

static bool broken_efr(struct uart_8250_port *up) {
  // An Exar ST16C2550 reports an EFR it does not have.
  return autoconfig_read_divisor_id(up) == 0x0201 && size_fifo(up) == 16;
}

static void autoconfig_16550a(struct uart_8250_port *up) {
  // Probes run in a fixed order and the first match returns. A chip that matches an earlier probe
  // is therefore never tested by the later ones.
  up->port.type = PORT_16550A;
  up->capabilities |= UART_CAP_FIFO;

  if (up->port.flags & UPF_EXAR_EFR) {
    unsigned int status1 = serial_in(up, UART_EXAR_DVID);
    // On a UPF_EXAR_EFR port, a device ID of 0x82, 0x84 or 0x88 selects PORT_XR17V35X without
    // further probing.
    if (status1 == 0x82 || status1 == 0x84 || status1 == 0x88) {
      up->port.type = PORT_XR17V35X;
      up->capabilities |= UART_CAP_AFE | UART_CAP_EFR | UART_CAP_SLEEP;
      return;
    }
  }

  serial_out(up, UART_LCR, UART_LCR_DLAB);
  // With DLAB set, an EFR that reads 0 and then keeps a nonzero write means PORT_16650. If the
  // write does not stick, the 64-byte FIFO bit is tried instead, and IIR bits 7..5 all set (value
  // 7) give PORT_16550A_FSL64. EFR is zeroed on both paths.
  if (serial_in(up, UART_EFR) == 0) {
    serial_out(up, UART_EFR, 0xa8);
    if (serial_in(up, UART_EFR) != 0) {
      up->port.type = PORT_16650;
      up->capabilities |= UART_CAP_EFR | UART_CAP_SLEEP;
    } else {
      serial_out(up, UART_LCR, 0);
      serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
      unsigned int status1 = serial_in(up, UART_IIR) >> 5;
      serial_out(up, UART_FCR, 0);
      serial_out(up, UART_LCR, 0);
      if (status1 == 7) up->port.type = PORT_16550A_FSL64;
    }
    serial_out(up, UART_EFR, 0);
    return;
  }

  serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
  // In conf mode B, an EFR reading 0 counts as present unless broken_efr rules it out.
  if (serial_in(up, UART_EFR) == 0 && !broken_efr(up)) {
    autoconfig_has_efr(up);
    return;
  }

  // National Semiconductor: register bank 2 holds EXCR1 and EXCR2.
  serial_out(up, UART_LCR, 0);
  unsigned int status1 = serial_in(up, UART_MCR);
  serial_out(up, UART_LCR, 0xe0);
  unsigned int status2 = serial_in(up, 0x02);
  // If register 2 in bank 0xe0 first agrees with MCR's loop bit but disagrees once MCR's loop bit
  // is flipped, that register does not mirror MCR and the chip becomes PORT_NS16550A. MCR is
  // restored before the verdict is taken.
  if (!((status2 ^ status1) & UART_MCR_LOOP)) {
    serial_out(up, UART_LCR, 0);
    serial_out(up, UART_MCR, status1 ^ UART_MCR_LOOP);
    serial_out(up, UART_LCR, 0xe0);
    status2 = serial_in(up, 0x02);
    serial_out(up, UART_LCR, 0);
    serial_out(up, UART_MCR, status1);
    if ((status2 ^ status1) & UART_MCR_LOOP) {
      serial_out(up, UART_LCR, 0xe0);
      int quot = up->dl_read(up);
      unsigned int excr2 = serial_in(up, 0x04);
      // If EXCR2 bits 5..4 are not 01, they are set to 01, the bits under 0x4f are kept, and the
      // divisor is scaled by 8 within 16 bits, so 12 becomes 96.
      if ((excr2 & 0x30) != 0x10) {
        serial_out(up, 0x04, (excr2 & 0x4f) | 0x10);
        up->dl_write(up, (quot << 3) & 0xffff);
      }
      serial_out(up, UART_LCR, 0);
      // The clock is fixed at 921600 * 16 = 14745600.
      up->port.uartclk = 921600 * 16;
      up->port.type = PORT_NS16550A;
      up->capabilities |= UART_NATSEMI;
      return;
    }
  }

  // TI16750: the 64-byte FIFO bit sticks only with DLAB set.
  serial_out(up, UART_LCR, 0);
  // Sets the 64-byte bit first with DLAB clear and then with DLAB set. IIR >> 5 reading 6 and then
  // 7 means the bit took effect only under DLAB, which gives PORT_16750. After each try FCR is
  // left with only the enable bit.
  serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
  status1 = serial_in(up, UART_IIR) >> 5;
  serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
  serial_out(up, UART_LCR, UART_LCR_DLAB);
  serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
  status2 = serial_in(up, UART_IIR) >> 5;
  serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
  serial_out(up, UART_LCR, 0);
  if (status1 == 6 && status2 == 7) {
    up->port.type = PORT_16750;
    up->capabilities |= UART_CAP_AFE | UART_CAP_SLEEP;
    return;
  }

  // XScale: the unit-enable bit of IER sticks.
  unsigned char iersave = (unsigned char)serial_in(up, UART_IER);
  // The chip counts as XScale only if UUE reads back clear after clearing and set after setting.
  // On a match IER keeps UUE and no restore happens here; autoconfig rewrites IER afterwards.
  serial_out(up, UART_IER, iersave & ~UART_IER_UUE);
  if (!(serial_in(up, UART_IER) & UART_IER_UUE)) {
    serial_out(up, UART_IER, iersave | UART_IER_UUE);
    if (serial_in(up, UART_IER) & UART_IER_UUE) {
      up->port.type = PORT_XSCALE;
      up->capabilities |= UART_CAP_UUE | UART_CAP_RTOIE;
      return;
    }
  }
  serial_out(up, UART_IER, iersave);

  // UPF_EXAR_EFR ports that showed none of the listed device IDs become PORT_XR17D15X.
  if (up->port.flags & UPF_EXAR_EFR) {
    up->port.type = PORT_XR17D15X;
    up->capabilities |= UART_CAP_AFE | UART_CAP_EFR | UART_CAP_SLEEP;
    return;
  }
  // A 16550A with a measured 64-byte FIFO becomes PORT_U6_16550A.
  if (up->port.type == PORT_16550A && size_fifo(up) == 64) {
    up->port.type = PORT_U6_16550A;
    up->capabilities |= UART_CAP_AFE;
  }
}

// Probes under the port lock, and a port with no address at all is skipped. Unless UPF_BUGGY_UART
// is set, IER's low nibble must read 0 after writing 0 and 0x0f after writing 0x0f. Unless
// UPF_SKIP_TEST is set, loopback with MCR bits 0x0a must leave MSR's top nibble at 0x90. If either
// test fails, the function returns with port->type unchanged but capabilities and bugs already
// zeroed.
static void autoconfig(struct uart_8250_port *up) {
  struct uart_port *port = &up->port;
  if (!port->iobase && !port->mapbase && !port->membase) return;
  unsigned long flags;
  spin_lock_irqsave(&port->lock, flags);
  up->capabilities = 0;
  up->bugs = 0;

  if (!(port->flags & UPF_BUGGY_UART)) {
    unsigned int scratch = serial_in(up, UART_IER);
    serial_out(up, UART_IER, 0);
    unsigned int scratch2 = serial_in(up, UART_IER) & 0x0f;
    serial_out(up, UART_IER, 0x0f);
    unsigned int scratch3 = serial_in(up, UART_IER) & 0x0f;
    serial_out(up, UART_IER, scratch);
    if (scratch2 != 0 || scratch3 != 0x0f) {
      spin_unlock_irqrestore(&port->lock, flags);
      return;
    }
  }

  unsigned char save_mcr = (unsigned char)serial_in(up, UART_MCR);
  unsigned char save_lcr = (unsigned char)serial_in(up, UART_LCR);
  if (!(port->flags & UPF_SKIP_TEST)) {
    serial_out(up, UART_MCR, UART_MCR_LOOP | 0x0a);
    unsigned int status1 = serial_in(up, UART_MSR) & 0xf0;
    serial_out(up, UART_MCR, save_mcr);
    if (status1 != 0x90) {
      spin_unlock_irqrestore(&port->lock, flags);
      return;
    }
  }

  // EFR is cleared through conf mode B before LCR returns to 0 and the FIFO enable bit is written
  // for the IIR probe.
  serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
  serial_out(up, UART_EFR, 0);
  serial_out(up, UART_LCR, 0);
  serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
  unsigned int scratch = serial_in(up, UART_IIR) >> 6;
  // IIR bits 7..6 pick the branch: 0 runs the 8250/16450 probe, 1 gives unknown, 2 gives 16550,
  // and 3 runs the 16550A-family probes.
  switch (scratch) {
    case 0: autoconfig_8250(up); break;
    case 1: port->type = PORT_UNKNOWN; break;
    case 2: port->type = PORT_16550; break;
    case 3: autoconfig_16550a(up); break;
  }

  serial_out(up, UART_LCR, save_lcr);
  // The FIFO size, capabilities and transmit load size come from the table, replacing the probed
  // flags. old_capabilities keeps those probed flags only for the comparison below.
  port->fifosize = uart_config[up->port.type].fifo_size;
  unsigned int old_capabilities = up->capabilities;
  up->capabilities = (u16)uart_config[port->type].flags;
  up->tx_loadsz = uart_config[port->type].tx_loadsz;

  // For a known type, this restores MCR, clears the FIFOs (leaving them disabled) and reads RX
  // once to drop any pending byte. IER is then set to UUE for types with UART_CAP_UUE, and to 0
  // for all others.
  if (port->type != PORT_UNKNOWN) {
    serial_out(up, UART_MCR, save_mcr);
    serial8250_clear_fifos(up);
    serial_in(up, UART_RX);
    serial_out(up, UART_IER, (up->capabilities & UART_CAP_UUE) ? UART_IER_UUE : 0);
  }
  spin_unlock_irqrestore(&port->lock, flags);
  // The warning is printed after unlocking and numbers the line as minor minus 64.
  if (up->capabilities != old_capabilities)
    printk(KERN_WARNING "ttyS%d: detected caps %08x should be %08x\n", port->minor - 64, old_capabilities,
           up->capabilities);
}

// ---- The receive-trigger attribute ----

static int fcr_get_rxtrig_bytes(struct uart_8250_port *up) {
  const struct serial8250_config *conf_type = &uart_config[up->port.type];
  // Uses FCR's receive-trigger field as an index from 0 to 3 into the table. The result is 0 for a
  // type with no trigger list.
  return conf_type->rxtrig_bytes[(up->fcr & UART_FCR_R_TRIG_MASK) >> UART_FCR_R_TRIG_SHIFT];
}

// Picks the highest trigger level not above bytes, and counts below the second level fall to level
// 0. With {1, 4, 8, 14}, 10 gives level 2 (8 bytes), 0 gives level 0, and 200 gives level 3.
static int bytes_to_fcr_rxtrig(struct uart_8250_port *up, unsigned char bytes) {
  const struct serial8250_config *conf_type = &uart_config[up->port.type];
  if (!conf_type->rxtrig_bytes[0]) return -EOPNOTSUPP;
  int i;
  for (i = 1; i < 4; i++)
    if (bytes < conf_type->rxtrig_bytes[i]) return (i - 1) << UART_FCR_R_TRIG_SHIFT;
  return 3 << UART_FCR_R_TRIG_SHIFT;
}

int serial8250_rx_trig_show(struct uart_port *uport, char *buf) {
  struct uart_8250_port *up = up_to_u8250p(uport);
  struct tty_port *port = &uport->state->port;
  mutex_lock(&port->mutex);
  int rxtrig_bytes = -EINVAL;
  // Without the FIFO capability, or with fifosize of 1 or less, the result stays -EINVAL. A type
  // with no trigger list gives -EOPNOTSUPP.
  if ((up->capabilities & UART_CAP_FIFO) && uport->fifosize > 1) {
    rxtrig_bytes = fcr_get_rxtrig_bytes(up);
    if (!rxtrig_bytes) rxtrig_bytes = -EOPNOTSUPP;
  }
  mutex_unlock(&port->mutex);
  if (rxtrig_bytes < 0) return rxtrig_bytes;
  // Prints the byte count followed by a newline, assuming a 4096-byte attribute buffer.
  return snprintf(buf, 4096, "%d\n", rxtrig_bytes);
}

int serial8250_rx_trig_store(struct uart_port *uport, const char *buf, size_t count) {
  if (!count) return -EINVAL;
  u8 bytes;
  // Accepts only a decimal value from 0 to 255; kstrtou8 rejects anything else.
  int ret = kstrtou8(buf, 10, &bytes);
  if (ret < 0) return ret;
  struct uart_8250_port *up = up_to_u8250p(uport);
  struct tty_port *port = &uport->state->port;
  mutex_lock(&port->mutex);
  // Writes are refused on ports without a FIFO, with fifosize of 1 or less, or with fifo_bug set.
  if (!(up->capabilities & UART_CAP_FIFO) || uport->fifosize <= 1 || up->fifo_bug) {
    ret = -EINVAL;
  } else {
    ret = bytes_to_fcr_rxtrig(up, bytes);
    if (ret >= 0) {
      // The FIFOs are cleared first, and then FCR is rewritten from up->fcr with only the trigger
      // bits replaced. The enable state therefore follows whatever up->fcr holds.
      serial8250_clear_fifos(up);
      up->fcr &= ~UART_FCR_R_TRIG_MASK;
      up->fcr |= (unsigned char)ret;
      serial_out(up, UART_FCR, up->fcr);
      ret = 0;
    }
  }
  mutex_unlock(&port->mutex);
  // On success the whole input length is returned, so the write counts as fully consumed.
  return ret < 0 ? ret : (int)count;
}

// The attribute on the line's tty device, whose driver data is the line's tty port.
static struct uart_port *attr_port(struct device *dev) {
  return container_of(static_cast<struct tty_port *>(dev_get_drvdata(dev)), struct uart_state, port)->uart_port;
}
static ssize_t rx_trig_bytes_show(struct device *dev, struct device_attribute *, char *buf) {
  return serial8250_rx_trig_show(attr_port(dev), buf);
}
static ssize_t rx_trig_bytes_store(struct device *dev, struct device_attribute *, const char *buf, size_t count) {
  return serial8250_rx_trig_store(attr_port(dev), buf, count);
}
// Mode 0640: the owner may read and write, the group may only read.
static struct device_attribute dev_attr_rx_trig_bytes = {{"rx_trig_bytes", 0640}, rx_trig_bytes_show,
                                                         rx_trig_bytes_store};
static struct attribute *serial8250_dev_attrs[] = {&dev_attr_rx_trig_bytes.attr, nullptr};
static const struct attribute_group serial8250_dev_attr_group = {.attrs = serial8250_dev_attrs};

// ---- Configuration slots ----

static void serial8250_config_port(struct uart_port *port, int flags) {
  struct uart_8250_port *up = up_to_u8250p(port);
  // Nothing is configured if the register window cannot be claimed.
  if (serial8250_request_std_resource(up) < 0) return;
  // The accessors are reinstalled only when iotype differs from the one last installed.
  if (port->iotype != up->cur_iotype) set_io_from_upio(port);
  if (flags & UART_CONFIG_TYPE) autoconfig(up);
  if ((port->type == PORT_16550A && port->iotype == UPIO_AU) || port->type == PORT_TEGRA) up->bugs |= UART_BUG_NOMSR;
  // IRQ probing runs only for a recognised type, and only when the caller asks for it.
  if (port->type != PORT_UNKNOWN && (flags & UART_CONFIG_IRQ)) serial8250_autoconfig_irq(up);
  // An unknown type gives the claimed window back, so request and release stay balanced.
  if (port->type == PORT_UNKNOWN) serial8250_release_std_resource(up);
  if (port->type == PORT_XR17V35X || port->type == PORT_XR17D15X) {
    port->handle_irq = exar_handle_irq;
  }
  // The rx_trig_bytes attribute is offered only for types with a trigger list.
  if (port->type <= PORT_MAX_8250 && uart_config[port->type].rxtrig_bytes[0])
    port->attr_group = &serial8250_dev_attr_group;
  // The default FCR comes from the table, and types outside the table get 0.
  up->fcr = port->type <= PORT_MAX_8250 ? uart_config[port->type].fcr : 0;
}

static int serial8250_verify_port(struct uart_port *, struct serial_struct *ser) {
  // Rejects an IRQ outside 0..nr_irqs-1, a baud_base below 9600, any type outside the table, and
  // the PORT_CIRRUS and PORT_STARTECH types.
  if (ser->irq >= nr_irqs || ser->irq < 0 || ser->baud_base < 9600 || ser->type < PORT_UNKNOWN ||
      ser->type > PORT_MAX_8250 || ser->type == PORT_CIRRUS || ser->type == PORT_STARTECH)
    return -EINVAL;
  return 0;
}

static const char *serial8250_type(struct uart_port *port) {
  unsigned int type = port->type;
  // A type beyond the table reports the name at index 0.
  if (type > PORT_MAX_8250) type = 0;
  return uart_config[type].name;
}

// The operation slots that run a port are in the operation file.
const struct uart_hw_ops serial8250_pops = {
    .tx_empty = serial8250_tx_empty,
    .set_mctrl = serial8250_set_mctrl,
    .get_mctrl = serial8250_get_mctrl,
    .stop_tx = serial8250_stop_tx,
    .start_tx = serial8250_start_tx,
    .throttle = serial8250_throttle,
    .unthrottle = serial8250_unthrottle,
    .send_xchar = nullptr,
    .stop_rx = serial8250_stop_rx,
    .enable_ms = serial8250_enable_ms,
    .break_ctl = serial8250_break_ctl,
    .startup = serial8250_startup,
    .shutdown = serial8250_shutdown,
    .flush_buffer = nullptr,
    .set_termios = serial8250_set_termios,
    .set_ldisc = serial8250_set_ldisc,
    .pm = serial8250_pm,
    .type = serial8250_type,
    .release_port = serial8250_release_port,
    .request_port = serial8250_request_port,
    .config_port = serial8250_config_port,
    .verify_port = serial8250_verify_port,
    .ioctl = nullptr,
};
