// Flash partitions and the flash devices the platform registers.
#pragma once

#include <vorex/types.h>

struct mtd_partition {
  const char *name;
  u64 size;
  u64 offset;
  u32 mask_flags;
  void *ecclayout;
};
static_assert(sizeof(void *) != 4 || sizeof(struct mtd_partition) == 32, "o32 layout");

struct mtd_info;

// A map over a flash window, handed to a chip driver's probe.
struct map_info {
  const char *name;
  unsigned long size;
  u32 phys;
  int bankwidth;
};

// Runs the chip driver `name` on the map: the device found, or NULL.
struct mtd_info *do_map_probe(const char *name, struct map_info *map);
// Registers a whole device, or its partitions when parts is given: 0 or a negative errno.
int mtd_device_parse_register(struct mtd_info *mtd, const char *const *types, void *parser_data,
                              const struct mtd_partition *parts, int nr_parts);

// Platform data of the NOR flash driver "physmap-flash".
struct physmap_flash_data {
  unsigned int width;
  int (*init)(void *pdev);
  void (*exit)(void *pdev);
  void (*set_vpp)(void *pdev, int on);
  unsigned int nr_parts;
  unsigned int pfow_base;
  char *probe_type;
  struct mtd_partition *parts;
  const char *const *part_probe_types;
};

// Platform data of the SPI NOR driver "m25p80".
struct flash_platform_data {
  const char *name;
  struct mtd_partition *parts;
  unsigned int nr_parts;
  const char *type;
};
