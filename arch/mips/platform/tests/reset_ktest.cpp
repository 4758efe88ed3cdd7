// In-kernel checks of the machine's end points (each ends the boot, so each runs alone) and of
// the hibernation hooks.
#include <asm/addrspace.h>
#include <asm/mipsregs.h>
#include <asm/page.h>
#include <asm/reboot.h>
#include <asm/tlmd.h>
#include <vorex/ktest.h>
#include <vorex/printk.h>
#include <vorex/reboot.h>
#include <vorex/string.h>
#include <vorex/suspend.h>

extern "C" char __nosave_begin[], __nosave_end[];
extern "C" int hib_roundtrip(u32 *seen);

// The platform's restart hook resets the chip: the board model ends with its reboot status.
KTEST_ALONE(reset, restart) { machine_restart(nullptr); }

// Without a hook or handler the restart gives up and halts (its boot case times the wait from
// the line printed here).
KTEST_ALONE(reset, restart_without_hooks) {
  _machine_restart = nullptr;
  printk(KERN_EMERG "reset: restarting without hooks\n");
  machine_restart(nullptr);
}

// Power-off and halt request the S3 cold boot, which powers the board off.
KTEST_ALONE(reset, power_off) { machine_power_off(); }
KTEST_ALONE(reset, halt) { machine_halt(); }

// With the halt mode off, halt spins with interrupts off.
KTEST_ALONE(reset, halt_spins_without_halt_mode) {
  tlmd_pm_halt_mode = 0;
  machine_halt();
}

KTEST_LATE(hibernate, nosave_frames) {
  unsigned long first = __pa(__nosave_begin) >> PAGE_SHIFT;
  unsigned long end = (__pa(__nosave_end) + PAGE_SIZE - 1) >> PAGE_SHIFT;
  KEXPECT_TRUE(end > first);
  KEXPECT_TRUE(!pfn_is_nosave(first - 1));
  KEXPECT_TRUE(pfn_is_nosave(first));
  KEXPECT_TRUE(pfn_is_nosave(end - 1));
  KEXPECT_TRUE(!pfn_is_nosave(end));
}

KTEST_LATE(hibernate, processor_state) {
  u32 status = read_c0_status();
  save_processor_state();
  write_c0_status(status & ~0xff00u);  // another interrupt mask
  restore_processor_state();
  KEXPECT_EQ(status, read_c0_status());
}

// Suspend, then resume with a two-page list: both pages go home and the suspend call returns a
// second time, with 0 and the registers it saved.
KTEST_LATE(hibernate, suspend_and_resume) {
  alignas(4096) static u32 loaded[2][1024], home[2][1024];
  for (int p = 0; p < 2; p++)
    for (int i = 0; i < 1024; i++) {
      loaded[p][i] = 0xc0de0000u + (u32)(p << 12) + (u32)i;
      home[p][i] = 0;
    }
  static struct pbe list[2];
  list[0] = {loaded[0], home[0], &list[1]};
  list[1] = {loaded[1], home[1], nullptr};
  struct pbe *saved_list = restore_pblist;
  restore_pblist = list;
  u32 seen[16] = {};
  KEXPECT_EQ(2, hib_roundtrip(seen));
  restore_pblist = saved_list;
  for (int i = 0; i < 8; i++) KEXPECT_EQ(0x5a000010u + i, seen[i]);
  KEXPECT_EQ(0x5a00001eu, seen[8]);
  KEXPECT_EQ(seen[13], seen[9]);  // sp
  KEXPECT_EQ(seen[14], seen[10]);  // gp
  KEXPECT_EQ(0u, seen[11]);        // the snapshot's result
  KEXPECT_EQ(0u, seen[12]);        // the return from resume
  KEXPECT_EQ(0, memcmp(loaded, home, sizeof(home)));
}
