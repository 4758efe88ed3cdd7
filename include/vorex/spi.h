// The SPI core as the platform's flash set-up uses it.
#pragma once

#include <vorex/types.h>

struct spi_master;
struct spi_device;

struct spi_board_info {
  char modalias[32];
  const void *platform_data;
  void *controller_data;
  int irq;
  u32 max_speed_hz;
  u16 bus_num;
  u16 chip_select;
  u8 mode;
};

#define SPI_MODE_3 3

// The controller of bus `bus_num`, with a reference, or NULL.
struct spi_master *spi_busnum_to_master(u16 bus_num);
// Creates and registers a device on the controller: the device, or NULL.
struct spi_device *spi_new_device(struct spi_master *master, struct spi_board_info *chip);
