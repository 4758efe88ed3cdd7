// The SoC's level-1 interrupt controller (one register block per CPU) and the dispatch of the
// CPU's interrupt lines to it.
#pragma once

#include <vorex/types.h>

#define TLMD_L1_CPU0 0x411400u
#define TLMD_L1_CPU1 0x411600u
// Words of a block, three each (lines 1-32, 33-64, 65-96).
#define TLMD_L1_STATUS 0x00u
#define TLMD_L1_MASK_STATUS 0x0cu
#define TLMD_L1_MASK_SET 0x18u
#define TLMD_L1_MASK_CLEAR 0x24u

#define TLMD_HIF_INTC 0x411000u

// The wake-up controller's line, the one left unmasked in standby.
#define TLMD_IRQ_AON 51

extern u32 next_cpu[161];
extern u32 tlmd_irq_state[3];

void tlmd_intc_dispatch(u32 block);
void flip_tp(int irq);
void tlmd_irq_standby_enter(int wake_irq);
void tlmd_irq_standby_exit();
extern "C" void plat_irq_dispatch();
