// The SoC's fixed platform devices: the UARTs, the USB host controllers, the Ethernet MACs and
// the SATA host. Nothing on the chip is discovered by a bus scan, so each block is described
// here with its register window, interrupt lines and platform data, and the drivers bind by name.
#include <asm/tlmd.h>
#include <vorex/errno.h>
#include <vorex/init.h>
#include <vorex/kstrtox.h>
#include <vorex/platform_device.h>
#include <vorex/printk.h>
#include <vorex/serial_8250.h>
#include <vorex/string.h>
#include <vorex/tlmd_genet.h>

#define SOC_PHYS 0x10000000u

// The base rate of UARTs 1 and 2 (UART 0 has its own, tlmd_base_baud0); both run from 81 MHz.
unsigned int tlmd_base_baud = 5062500;

#define UART_PORT(base, line)                                                                 \
  {.mapbase = SOC_PHYS + (base), .irq = (line), .regshift = 2, .iotype = UPIO_MEM32,          \
   .flags = UPF_IOREMAP | UPF_FIXED_TYPE | UPF_SKIP_TEST, .type = PORT_16550A}

static struct plat_serial8250_port tlmd_uart_ports[] = {
    UART_PORT(TLMD_UART0, 62),
    UART_PORT(TLMD_UART1, 63),
    UART_PORT(TLMD_UART2, 64),
    {},
};

static struct platform_device tlmd_uart_device = {
    .name = "serial8250", .id = 0, .dev = {.platform_data = tlmd_uart_ports}};

static u64 tlmd_dma_mask = 0xffffffffull;

static struct resource ehci_resources[] = {
    {.start = 0x10480300, .end = 0x104803ff, .name = nullptr, .flags = IORESOURCE_MEM},
    {.start = 66, .end = 66, .name = nullptr, .flags = IORESOURCE_IRQ},
};
static struct resource ohci_resources[] = {
    {.start = 0x10480400, .end = 0x104804ff, .name = nullptr, .flags = IORESOURCE_MEM},
    {.start = 67, .end = 67, .name = nullptr, .flags = IORESOURCE_IRQ},
};
static struct resource ahci_resources[] = {
    {.start = 0x10181000, .end = 0x10190fff, .name = nullptr, .flags = IORESOURCE_MEM},
    {.start = 87, .end = 87, .name = nullptr, .flags = IORESOURCE_IRQ},
};

#define DMA_DEVICE(devname, res)                                                              \
  {.name = (devname), .id = 0,                                                                \
   .dev = {.platform_data = nullptr, .dma_mask = &tlmd_dma_mask, .coherent_dma_mask = 0xffffffffull}, \
   .num_resources = ARRAY_SIZE(res), .resource = (res)}

static struct platform_device ehci_device = DMA_DEVICE("ehci-tlmd", ehci_resources);
static struct platform_device ohci_device = DMA_DEVICE("ohci-tlmd", ohci_resources);
static struct platform_device ahci_device = DMA_DEVICE("ahci", ahci_resources);

// "ETH0_PHY" names the PHY interface exactly (case matters); anything else keeps the default.
static void genet_set_phy_type(struct tlmd_genet_pdata *pd) {
  static const struct {
    const char *name;
    u32 type;
  } types[] = {{"INT", TLMD_GENET_PHY_INTERNAL}, {"MII", TLMD_GENET_PHY_MII},
               {"RVMII", TLMD_GENET_PHY_RVMII}, {"RGMII", TLMD_GENET_PHY_RGMII},
               {"RGMII_NO_ID", TLMD_GENET_PHY_RGMII_NO_ID}};
  for (const auto &t : types)
    if (!strcmp(tlmd_eth0_phy, t.name)) pd->phy_type = t.type;
}

// The PHY address: -2 without MDIO; an external PHY takes "probe" (-1) or a bus address 0-31.
static void genet_set_phy_id(struct tlmd_genet_pdata *pd) {
  if (tlmd_eth0_no_mdio) {
    pd->phy_id = TLMD_GENET_PHY_ID_NO_MDIO;
    return;
  }
  if (pd->phy_type == TLMD_GENET_PHY_INTERNAL) return;
  if (!strcmp(tlmd_eth0_phyaddr, "probe")) {
    pd->phy_id = TLMD_GENET_PHY_ID_PROBE;
    return;
  }
  int addr;
  if (kstrtoint(tlmd_eth0_phyaddr, 10, &addr) || addr < 0 || addr > 31) {
    printk(KERN_WARNING "Invalid ETH0_PHYADDR, ignoring\n");
    addr = 1;
  }
  pd->phy_id = addr;
}

void genet_apply_phy_settings(struct tlmd_genet_pdata *pd) {
  genet_set_phy_type(pd);
  if (tlmd_eth0_speed) pd->phy_speed = tlmd_eth0_speed;
  genet_set_phy_id(pd);
}

static void genet_add(int i) {
  struct tlmd_genet_pdata *pd = &genet_pdata[i];
  tlmd_get_macaddr(pd->macaddr, i);
  struct platform_device *pdev = platform_device_alloc("tlxgenet", i);
  if (!pdev) return;
  const struct resource res[] = {
      {.start = SOC_PHYS + pd->base, .end = SOC_PHYS + pd->base + 0x4fff, .name = nullptr,
       .flags = IORESOURCE_MEM},
      {.start = pd->irq0, .end = pd->irq0, .name = nullptr, .flags = IORESOURCE_IRQ},
      {.start = pd->irq1, .end = pd->irq1, .name = nullptr, .flags = IORESOURCE_IRQ},
  };
  if (platform_device_add_resources(pdev, res, ARRAY_SIZE(res)) ||
      platform_device_add_data(pdev, pd, sizeof(*pd)) || platform_device_add(pdev))
    platform_device_put(pdev);
}

// Runs at the arch level, before the drivers register, so the devices wait for them.
int platform_devices_setup() {
  tlmd_uart_ports[0].uartclk = 16 * tlmd_base_baud0;
  tlmd_uart_ports[1].uartclk = 16 * tlmd_base_baud;
  tlmd_uart_ports[2].uartclk = 16 * tlmd_base_baud;
  platform_device_register(&tlmd_uart_device);

  if (tlmd_usb_enabled) {
    tlchip_usb_init();
    platform_device_register(&ehci_device);
    platform_device_register(&ohci_device);
  }

  genet_apply_phy_settings(&genet_pdata[0]);
  for (int i = 0; i < 2; i++)
    if (genet_pdata[i].base) genet_add(i);

  if (tlmd_sata_enabled) platform_device_register(&ahci_device);
  return 0;
}
arch_initcall(platform_devices_setup);
