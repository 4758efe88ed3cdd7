// Stand-ins for the SPI core, which is not built yet: bus 0 exists once its controller's platform
// device was added, and new devices on it are recorded for the flash set-up's checks.
#include <vorex/platform_device.h>
#include <vorex/spi.h>
#include <vorex/standin.h>
#include <vorex/string.h>

struct spi_master {
  int bus_num;
};
struct spi_device {
  struct spi_board_info info;
};

VX_STANDIN(drivers/spi) struct spi_device standin_spi_devices[5];
VX_STANDIN(drivers/spi) int standin_nr_spi_devices;

// Bus 0 is the SoC's controller, the platform device "spi_tlmdstb.0".
VX_STANDIN(drivers/spi) struct spi_master *spi_busnum_to_master(u16 bus_num) {
  static struct spi_master bus0 = {0};
  if (bus_num != 0) return nullptr;
  struct device *dev = bus_find_device_by_name(&platform_bus_type, nullptr, "spi_tlmdstb.0");
  if (!dev) return nullptr;
  put_device(dev);
  return &bus0;
}

VX_STANDIN(drivers/spi) struct spi_device *spi_new_device(struct spi_master *, struct spi_board_info *chip) {
  if (standin_nr_spi_devices == (int)ARRAY_SIZE(standin_spi_devices)) return nullptr;
  struct spi_device *spi = &standin_spi_devices[standin_nr_spi_devices++];
  spi->info = *chip;
  printk(KERN_DEBUG "STANDIN: spi device %s on bus %u cs %u\n", chip->modalias, chip->bus_num,
         chip->chip_select);
  return spi;
}
