// In-kernel checks of the early platform code on the board: the firmware interface, the fixed
// windows, the wired upper-memory entry and the boot memory map.
#include <asm/bootinfo.h>
#include <asm/mipsregs.h>
#include <asm/qbl.h>
#include <asm/tlmd.h>
#include <vorex/ktest.h>
#include <vorex/string.h>

KTEST(platform, getenv_present_absent_and_small_buffer) {
  char buf[64];
  KEXPECT_EQ(0, qbl_getenv("QBL_BOARDNAME", buf, sizeof(buf)));
  KEXPECT_EQ(0, strcmp(buf, "VOREXSIM"));

  memset(buf, 'x', sizeof(buf));
  KEXPECT_TRUE(qbl_getenv("NO_SUCH_VARIABLE", buf, sizeof(buf)) < 0);
  KEXPECT_EQ(0, (int)buf[0]);

  // A value longer than the buffer comes back cut and terminated.
  char small[5];
  KEXPECT_EQ(0, qbl_getenv("QBL_BOARDNAME", small, sizeof(small)));
  KEXPECT_EQ(0, strcmp(small, "VORE"));
}

KTEST(platform, enumeration_is_not_sent_as_a_set_request) {
  char name[16] = "keep", val[16] = "keep";
  KEXPECT_EQ(QBL_ERR_NOFW, qbl_enumenv(0, name, sizeof(name), val, sizeof(val)));
  KEXPECT_EQ(0, (int)name[0]);
  char buf[64];
  KEXPECT_EQ(0, qbl_getenv("QBL_BOARDNAME", buf, sizeof(buf)));
  KEXPECT_EQ(0, strcmp(buf, "VOREXSIM"));
}

KTEST(platform, system_type) {
  KEXPECT_EQ(0, strcmp(get_system_type(), "TLX5600B0 STB platform"));
}

KTEST(platform, ioremap_windows) {
  static const struct {
    u32 phys, size, flags, want;
  } cases[] = {
      {0x10406800, 0x100, 0x400, 0x90406800},  // registers, uncached
      {0x10406800, 0x100, 0x600, 0x90406800},  // registers, cached
      {0x30000000, 0x1000, 0x600, 0xB0000000},  // upper RAM, cached
      {0x30000000, 0x1000, 0x400, 0},           // upper RAM, uncached: page tables
      {0x00100000, 0x1000, 0x600, 0x80100000},  // low RAM, cached
      {0x00100000, 0x1000, 0x400, 0},           // low RAM, uncached
      {0x1FFFF000, 0x2000, 0x400, 0},           // registers running into RAM, uncached
      {0x40000001, 0x10, 0x600, 0},             // above the windows
      {0x10000000, 0, 0x400, 0},                // empty
      {0xFFFFF000, 0x2000, 0x600, 0},           // wraps
  };
  for (const auto &c : cases) KEXPECT_EQ(c.want, (u32)plat_ioremap(c.phys, c.size, c.flags));
  KEXPECT_EQ(1, plat_iounmap((void *)0x90406800));
  KEXPECT_EQ(0, plat_iounmap((void *)0xC0000000));
}

// With more than 256 MB the upper RAM is mapped by a wired 256 MB entry in slot 0.
KTEST(platform, wired_upper_memory_entry) {
  if (tlmd_dram0_size_mb <= 256) return;
  u32 hi = read_c0_entryhi();
  KEXPECT_EQ(1u, read_c0_wired());
  write_c0_index(0);
  tlb_read();
  KEXPECT_EQ(0x0100001Fu, read_c0_entrylo0());
  KEXPECT_EQ(0x00000001u, read_c0_entrylo1());
  KEXPECT_EQ(0xC0000000u, read_c0_entryhi() & ~0xFFu);
  KEXPECT_EQ(PM_256M, read_c0_pagemask());
  write_c0_pagemask(0);
  write_c0_entryhi(hi);
  // With 1 GB or more, physical 0x40000000 is RAM and the entry reaches it.
  if (tlmd_dram0_size_mb < 1024) return;
  volatile u32 *top = (volatile u32 *)0xC0000000u;
  u32 saved = *top;
  *top = 0x5A5AA5A5u;
  KEXPECT_EQ(0x5A5AA5A5u, *top);
  *top = saved;
}

namespace {
struct saved_map {
  struct boot_mem_map map;
  int usermem;
  saved_map() : map(boot_mem_map), usermem(::usermem) {}
  ~saved_map() {
    boot_mem_map = map;
    ::usermem = usermem;
  }
};
}  // namespace

KTEST(platform, memory_map_merge_and_limits) {
  saved_map keep;
  boot_mem_map.nr_map = 0;
  add_memory_region(0, 0x1000, BOOT_MEM_RAM);
  add_memory_region(0x1000, 0x1000, BOOT_MEM_RAM);       // touches: merges
  add_memory_region(0x3000, 0x1000, BOOT_MEM_RESERVED);  // other type: new entry
  add_memory_region(0xFFFFF000, 0x1000, BOOT_MEM_RAM);   // ends exactly at 4 GB: one byte less
  add_memory_region(0xFFFFF000, 0x2000, BOOT_MEM_RAM);   // wraps: skipped
  KASSERT_EQ(3, boot_mem_map.nr_map);
  KEXPECT_EQ(0u, boot_mem_map.map[0].addr);
  KEXPECT_EQ(0x2000u, boot_mem_map.map[0].size);
  KEXPECT_EQ(0xFFFu, boot_mem_map.map[2].size);

  boot_mem_map.nr_map = 0;
  for (u32 i = 0; i < 40; i++) add_memory_region(i * 0x10000, 0x1000, BOOT_MEM_RAM);
  KEXPECT_EQ(BOOT_MEM_MAP_MAX, boot_mem_map.nr_map);
}

KTEST(platform, mem_option_replaces_then_adds) {
  saved_map keep;
  ::usermem = 0;
  char one[] = "128M";
  early_parse_mem(one);
  KASSERT_EQ(1, boot_mem_map.nr_map);
  KEXPECT_EQ(0u, boot_mem_map.map[0].addr);
  KEXPECT_EQ(128u << 20, boot_mem_map.map[0].size);

  ::usermem = 0;
  char a[] = "64M@0", b[] = "64M@64M";
  early_parse_mem(a);
  early_parse_mem(b);
  KASSERT_EQ(1, boot_mem_map.nr_map);
  KEXPECT_EQ(128u << 20, boot_mem_map.map[0].size);
}
