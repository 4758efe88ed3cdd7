// In-kernel checks of the early platform code on the board: the firmware interface, the fixed
// windows, the wired upper-memory entry and the boot memory map.
#include <asm/bootinfo.h>
#include <asm/io.h>
#include <asm/mipsregs.h>
#include <asm/qbl.h>
#include <asm/tlmd.h>
#include <vorex/ktest.h>
#include <vorex/printk.h>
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

// "mem" ranges select from the reported banks only: never the register window between them nor
// memory past them, and a range with nothing reported in it leaves the map as it was.
KTEST(platform, mem_option_takes_only_reported_memory) {
  saved_map keep;
  static const struct {
    const char *value;
    int nr;
    u32 second_size;  // of the upper bank's entry, when there are two
  } cases[] = {{"600M", 2, 0x05800000}, {"4G", 2, 0x10000000}, {"0x80800001", 2, 0x10000000},
               {"512M", 1, 0}, {"0", 2, 0x10000000}, {"16M@0x10000000", 2, 0x10000000},
               {"1G@3G", 2, 0x10000000}};
  for (const auto &c : cases) {
    boot_mem_map.nr_map = 0;
    add_memory_region(0, 0x10000000, BOOT_MEM_RAM);
    add_memory_region(0x20000000, 0x10000000, BOOT_MEM_RAM);
    ::usermem = 0;
    char value[24];
    strlcpy(value, c.value, sizeof(value));
    KEXPECT_EQ(0, early_parse_mem(value));
    KASSERT_EQ(c.nr, boot_mem_map.nr_map);
    KEXPECT_EQ(0u, boot_mem_map.map[0].addr);
    KEXPECT_EQ(0x10000000u, boot_mem_map.map[0].size);
    if (c.nr == 2) {
      KEXPECT_EQ(0x20000000u, boot_mem_map.map[1].addr);
      KEXPECT_EQ(c.second_size, boot_mem_map.map[1].size);
    }
  }
  // After a first range, a second one still selects from the firmware's banks.
  boot_mem_map.nr_map = 0;
  add_memory_region(0, 0x10000000, BOOT_MEM_RAM);
  add_memory_region(0x20000000, 0x10000000, BOOT_MEM_RAM);
  ::usermem = 0;
  char low[] = "16M", high[] = "16M@0x20000000";
  early_parse_mem(low);
  early_parse_mem(high);
  KASSERT_EQ(2, boot_mem_map.nr_map);
  KEXPECT_EQ(0x01000000u, boot_mem_map.map[0].size);
  KEXPECT_EQ(0x20000000u, boot_mem_map.map[1].addr);
  KEXPECT_EQ(0x01000000u, boot_mem_map.map[1].size);
}

// Without a firmware entry point no request is made: every wrapper reports QBL_ERR_NOFW and
// leaves what the caller handed it as it was.
KTEST(platform, firmware_calls_without_an_entry_point) {
  static const u8 kFill = 0xA5;
  struct qbl_iocb iocb, iocb_copy;
  struct qbl_fwinfo info;
  u64 mem[3];
  int retlen = 0x5A5A;
  char buf[16], env[16];
  memset(&iocb, kFill, sizeof(iocb));
  memset(&info, kFill, sizeof(info));
  memset(mem, kFill, sizeof(mem));
  memset(buf, kFill, sizeof(buf));
  memset(env, 'x', sizeof(env));
  iocb_copy = iocb;

  // Collected first and checked after the firmware is back, so a failure report cannot go
  // through a firmware that is switched off.
  qbl_init(qbl_handle, 0);
  const int got[] = {
      qbl_iocb_dispatch(&iocb),
      qbl_getfwinfo(&info),
      qbl_exit(0, 3),
      qbl_cpu_start(1, (void (*)())&qbl_init, 0x1000, 0, 0),
      qbl_cpu_stop(1),
      qbl_enummem(0, 0, &mem[0], &mem[1], &mem[2]),
      qbl_flushcache(0),
      qbl_getstdhandle(0),
      qbl_open("uart0"),
      qbl_getdevinfo("uart0"),
      qbl_inpstat(0),
      qbl_readblk(0, 0, buf, sizeof(buf)),
      qbl_read(0, buf, sizeof(buf)),
      qbl_writeblk(0, 0, "x", 1),
      qbl_write(0, "x", 1),
      qbl_ioctl(0, 1, buf, sizeof(buf), &retlen, 0),
      qbl_close(0),
      qbl_getenv("QBL_BOARDNAME", env, sizeof(env)),
      qbl_setenv("VOREX_TEST", "1"),
  };
  u64 ticks = qbl_getticks();
  qbl_init(qbl_handle, qbl_entry);

  for (unsigned i = 0; i < sizeof(got) / sizeof(got[0]); i++) {
    if (got[i] != QBL_ERR_NOFW) pr_err("firmware call %u returned %d\n", i, got[i]);
    KEXPECT_EQ(QBL_ERR_NOFW, got[i]);
  }
  KEXPECT_EQ(0ull, ticks);
  KEXPECT_EQ(0, memcmp(&iocb, &iocb_copy, sizeof(iocb)));
  for (unsigned i = 0; i < sizeof(info); i++) KEXPECT_EQ(kFill, ((u8 *)&info)[i]);
  for (unsigned i = 0; i < sizeof(mem); i++) KEXPECT_EQ(kFill, ((u8 *)mem)[i]);
  for (u8 c : buf) KEXPECT_EQ(kFill, c);
  KEXPECT_EQ(0x5A5A, retlen);
  // The value buffer is emptied up front; nothing else of it is written.
  KEXPECT_EQ(0, (int)env[0]);
  for (unsigned i = 1; i < sizeof(env); i++) KEXPECT_EQ('x', env[i]);

  // The firmware answers again.
  char name[16];
  KEXPECT_EQ(0, qbl_getenv("QBL_BOARDNAME", name, sizeof(name)));
  KEXPECT_EQ(0, strcmp(name, "VOREXSIM"));
}

// A firmware line that ends near the buffer's end and asks for "ubiroot": the UBI words are
// cut at the last byte of the buffer, and nothing after the buffer is written.
KTEST(platform, ubiroot_words_stay_inside_the_line) {
  static const char words[] = " ubi.mtd=rootfs rootfstype=ubifs root=ubi0:rootfs";
  const size_t nwords = sizeof(words) - 1;
  static char saved[COMMAND_LINE_SIZE];
  memcpy(saved, arcs_cmdline, sizeof(saved));
  struct restore {
    ~restore() { memcpy(arcs_cmdline, saved, sizeof(saved)); }
  } restore_at_exit;
  u32 seal = qbl_seal, entry = qbl_entry, handle = qbl_handle;

  static const size_t lens[] = {COMMAND_LINE_SIZE - 1 - nwords, COMMAND_LINE_SIZE - 1 - nwords + 1,
                                COMMAND_LINE_SIZE - 10, COMMAND_LINE_SIZE - 1};
  for (size_t len : lens) {
    memset(arcs_cmdline, 'a', len);
    memcpy(arcs_cmdline, "ubiroot ", 8);
    arcs_cmdline[len] = '\0';
    expand_ubiroot();
    const char *end = (const char *)memchr(arcs_cmdline, 0, COMMAND_LINE_SIZE);
    KASSERT_TRUE(end != nullptr);
    size_t want = len + nwords < COMMAND_LINE_SIZE ? len + nwords : COMMAND_LINE_SIZE - 1;
    KEXPECT_EQ(want, (size_t)(end - arcs_cmdline));
    KEXPECT_EQ(0, memcmp(arcs_cmdline + len, words, want - len));
    KEXPECT_EQ('a', arcs_cmdline[len - 1]);
  }
  // The words that follow the buffer in memory are untouched.
  KEXPECT_EQ(seal, qbl_seal);
  KEXPECT_EQ(entry, qbl_entry);
  KEXPECT_EQ(handle, qbl_handle);
}

namespace {
struct tlb_entry {
  u32 lo0, lo1, hi, mask;
};
tlb_entry read_tlb(u32 slot) {
  write_c0_index(slot);
  tlb_read();
  tlb_entry e = {read_c0_entrylo0(), read_c0_entrylo1(), read_c0_entryhi(), read_c0_pagemask()};
  write_c0_pagemask(0);
  return e;
}
void write_tlb(u32 slot, const tlb_entry &e) {
  write_c0_entrylo0(e.lo0);
  write_c0_entrylo1(e.lo1);
  write_c0_entryhi(e.hi);
  write_c0_pagemask(e.mask);
  write_c0_index(slot);
  tlb_write_indexed();
  write_c0_pagemask(0);
}
constexpr u32 kCacheAttr = 7u << 3;
constexpr u32 kUncached = 2u << 3;
}  // namespace

// RAM sizing and the wrap-around check must see memory itself, not a cache: the probe pair is
// mapped uncached, and both go through it (the slot carries the probe's unmap afterwards).
// The model has no cache, so only the mapping can show this.
KTEST(platform, memory_probes_map_uncached) {
  u32 hi = read_c0_entryhi();
  u32 slot = read_c0_wired();
  tlb_entry keep = read_tlb(slot);

  tlmd_probe_map(0x00123000, 0x04000000);
  tlb_entry e = read_tlb(slot);
  KEXPECT_EQ(tlmd_probe_va, e.hi & ~0xFFu);
  KEXPECT_EQ(0u, e.mask);
  KEXPECT_EQ(kUncached, e.lo0 & kCacheAttr);
  KEXPECT_EQ(kUncached, e.lo1 & kCacheAttr);
  KEXPECT_EQ(0x123u, e.lo0 >> 6);
  KEXPECT_EQ(0x4000u, e.lo1 >> 6);
  KEXPECT_EQ(7u, e.lo0 & 7u);  // dirty, valid, global
  KEXPECT_EQ(7u, e.lo1 & 7u);
  tlmd_probe_unmap();
  const tlb_entry unmapped = read_tlb(slot);
  KEXPECT_EQ(0u, unmapped.lo0 & 2u);  // invalid again

  // A marker in the slot: sizing and the check each replace it with the probe's unmap.
  const tlb_entry marker = {0x7C0u << 6 | 0x1F, 0x7C1u << 6 | 0x1F, 0x7F000000u, 0};
  unsigned int dram0 = 0, dram1 = 0;
  write_tlb(slot, marker);
  board_get_ram_size(&dram0, &dram1);
  KEXPECT_TRUE(dram0 >= 4 && dram0 <= 256);
  e = read_tlb(slot);
  KEXPECT_EQ(unmapped.hi, e.hi);
  KEXPECT_EQ(unmapped.lo0, e.lo0);

  write_tlb(slot, marker);
  tlmd_wraparound_check();
  e = read_tlb(slot);
  KEXPECT_EQ(unmapped.hi, e.hi);
  KEXPECT_EQ(unmapped.lo0, e.lo0);

  write_tlb(slot, keep);
  write_c0_entryhi(hi);
}
