// Platform data of the SoC's Ethernet MACs (one record per MAC).
#pragma once

#include <vorex/types.h>

#define TLMD_GENET_PHY_INTERNAL 1
#define TLMD_GENET_PHY_MII 2
#define TLMD_GENET_PHY_RVMII 3
#define TLMD_GENET_PHY_RGMII 4
#define TLMD_GENET_PHY_RGMII_NO_ID 6

#define TLMD_GENET_PHY_ID_PROBE (-1)
#define TLMD_GENET_PHY_ID_NO_MDIO (-2)

struct tlmd_genet_pdata {
  u32 base;      // register block offset; 0 = no such MAC
  u32 irq0;
  u32 irq1;
  u32 phy_type;
  s32 phy_id;
  u32 phy_speed;  // 0 = not fixed
  u32 reserved;
  u8 macaddr[6];
};
static_assert(sizeof(tlmd_genet_pdata) == 36);

extern struct tlmd_genet_pdata genet_pdata[2];

// Applies the firmware's ETH0_PHY, ETH0_SPEED and ETH0_PHYADDR (with ETH0_MDIO_MODE) settings
// to a MAC's platform data; a malformed value keeps the default.
void genet_apply_phy_settings(struct tlmd_genet_pdata *pd);
extern u32 sata3_enable_ssc;
