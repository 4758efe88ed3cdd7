// The TLMIPSC core's own registers (CP0 register 22 and the core register block) and what the
// kernel does with them: the boot and resume set-up, the CPU clock divider, the emulation of
// the two user instructions the core refuses, and of unaligned floating-point loads and stores.
//
// The arithmetic and decoding are inline helpers without kernel dependencies, so the native
// tests run them as tables; the kernel code in arch/mips/platform applies them to the hardware.
#pragma once

#include <vorex/types.h>

// ---- CP0 register 22 ----
// Select 0 (core-wide): bit 6 reads 1 when Count runs at a fixed rate whatever the divider;
// bit 21 is cleared at set-up; bit 23 turns on the RI/XI page bits for both threads.
#define TLCORE0_FIXED_COUNT (1u << 6)
#define TLCORE0_BIT21 (1u << 21)
#define TLCORE0_RIXI (1u << 23)
// Select 2 (core-wide): bit 15 goes with select 0 bit 23.
#define TLCORE2_RIXI (1u << 15)
// Select 5 (core-wide): the CPU clock divider, enable and log2 of the divisor.
#define TLCORE5_DIV_EN (1u << 28)
#define TLCORE5_DIV_SHIFT 29
#define TLCORE5_DIV_LOG2 (3u << TLCORE5_DIV_SHIFT)
// Select 6: the core register block's physical base in bits 18-31.
#define TLCORE6_BASE_MASK 0xFFFC0000u

static_assert(TLCORE0_FIXED_COUNT == 0x40u && TLCORE0_BIT21 == 0x200000u && TLCORE0_RIXI == 0x800000u);
static_assert(TLCORE2_RIXI == 0x8000u);
static_assert(TLCORE5_DIV_EN == 0x10000000u && TLCORE5_DIV_LOG2 == 0x60000000u);
static_assert((TLCORE5_DIV_EN | TLCORE5_DIV_LOG2) == 0x70000000u, "divider: bits 28-30");
static_assert(TLCORE6_BASE_MASK == ~((1u << 18) - 1));

// ---- the core register block ----
// +0x04 is read and written back around divider changes; +0x0c loses bits 24-26 at set-up on
// the revisions below.
#define TLCORE_BLK_DIV_WORD 0x04u
#define TLCORE_BLK_CFG_WORD 0x0Cu
#define TLCORE_BLK_CFG_CLEAR (7u << 24)
static_assert(TLCORE_BLK_DIV_WORD == 4 && TLCORE_BLK_CFG_WORD == 12);
static_assert(TLCORE_BLK_CFG_CLEAR == 0x07000000u);

// The core revisions whose block word +0x0c needs bits 24-26 cleared.
constexpr bool tlmips_prid_clears_cfg(u32 prid) {
  return prid == 0x0002A040u || prid == 0x0002A042u || prid == 0x0002A044u || prid == 0x0002A060u;
}

// The block through the cached kernel segment (set-up, sysfs): base + 0x80000000.
constexpr u32 tlmips_core_block_cached(u32 r22_6) { return (r22_6 & TLCORE6_BASE_MASK) + 0x80000000u; }
// The block uncached in the segment mode in force. Without XKS01 that is KSEG1. With XKS01,
// 0xa0000000 up is cached upper RAM, and the uncached window is 0x90000000 over physical
// 0x10000000 up, where the block lies: the same address as the cached form above.
constexpr u32 tlmips_core_block_uncached(u32 r22_6, bool xks01) {
  return (r22_6 & TLCORE6_BASE_MASK) + (xks01 ? 0x80000000u : 0xA0000000u);
}
static_assert(tlmips_core_block_uncached(0x1FF00000u, true) == 0x9FF00000u);
static_assert(tlmips_core_block_uncached(0x1FF00000u, false) == 0xBFF00000u);

// The core set-up: `Ops` gives prid(), read22(sel), write22(sel, v), has_rixi(), and
// read_blk(addr) / write_blk(addr, v) on the core block through the cached segment.
template <typename Ops>
inline void tlmips_core_setup(Ops &o) {
  if (tlmips_prid_clears_cfg(o.prid())) {
    u32 w = tlmips_core_block_cached(o.read22(6)) + TLCORE_BLK_CFG_WORD;
    o.write_blk(w, o.read_blk(w) & ~TLCORE_BLK_CFG_CLEAR);
  }
  o.write22(0, o.read22(0) & ~TLCORE0_BIT21);
  if (o.has_rixi()) {
    o.write22(0, o.read22(0) | TLCORE0_RIXI);
    o.write22(2, o.read22(2) | TLCORE2_RIXI);
  }
}

// ---- the divider ----
// The request every CPU gets: four 32-bit words.
struct tlmd_cpu_speed_req {
  u32 cur_div;
  u32 new_div;
  u32 khz_old;
  u32 khz_new;
};
static_assert(sizeof(struct tlmd_cpu_speed_req) == 16);
static_assert(__builtin_offsetof(struct tlmd_cpu_speed_req, new_div) == 4);
static_assert(__builtin_offsetof(struct tlmd_cpu_speed_req, khz_old) == 8);
static_assert(__builtin_offsetof(struct tlmd_cpu_speed_req, khz_new) == 12);

constexpr bool tlmd_div_valid(int n) { return n == 1 || n == 2 || n == 4 || n == 8; }
constexpr u32 tlmd_div_log2(u32 n) { return n ? (u32)__builtin_ctz(n) : 0; }

// A CPU's new delay-loop value from its value before the first change. A reference of 0 kHz
// (never the case once the clock is measured) keeps the value rather than divide by zero.
constexpr u32 tlmd_div_udelay(u32 orig, u32 n, u32 khz_old, u32 khz_new, u32 cpu_khz) {
  if (khz_new == cpu_khz) return orig / n;
  if (!khz_old) return orig;
  return (u32)(((u64)orig * khz_new) / ((u64)n * khz_old));
}

// The Count ticks a pending Compare keeps to the same wall time: r ticks were left at divisor
// c, the counter runs at the new divisor n from now on.
constexpr u32 tlmd_div_compare_left(u32 r, u32 c, u32 n, u32 khz_old, u32 khz_new, bool fixed) {
  if (!khz_old) return r;
  if (fixed) return (u32)(((u64)r * khz_new) / khz_old);
  return (u32)(((u64)r * khz_new * c) / ((u64)khz_old * n));
}

// The 16.16 clock-event fix-up after a change to divisor n: a = the reference kHz, f = the
// measured CPU kHz.
constexpr u32 tlmd_div_ratio(u32 a, u32 f, u32 n, bool fixed) {
  if (a != f) {
    if (!f) return 0;
    u64 r = ((u64)a * 65536) / f;
    if (!fixed) r /= n;
    return (u32)r;
  }
  if (fixed || n == 1) return 0;
  return 65536 / n;
}
static_assert(tlmd_div_ratio(100000, 100000, 2, false) == 0x8000);
static_assert(tlmd_div_ratio(100000, 100000, 1, false) == 0);

// Programs the divider to 2^d (d = 0 turns it off) with the wait slots and barriers the core
// needs around the switch, reading and writing back block word +0x04 at `blk` (the block,
// uncached). `Ops` gives: read5(), write5(v), slots(n) (n instruction slots), sync(),
// read_blk(addr) and write_blk(addr, v).
template <typename Ops>
inline void tlmd_div_program(Ops &o, u32 d, u32 blk) {
  u32 v = (o.read5() & ~TLCORE5_DIV_LOG2) | TLCORE5_DIV_EN;
  u32 word = blk + TLCORE_BLK_DIV_WORD;
  if (d == 0) {
    o.write5(v);
    o.slots(8);
    o.sync();
    o.write5(v & ~(TLCORE5_DIV_EN | TLCORE5_DIV_LOG2));
    o.slots(2);
    o.write_blk(word, o.read_blk(word));
    o.sync();
  } else {
    o.sync();
    o.write5(v);
    o.slots(2);
    o.write_blk(word, o.read_blk(word));
    o.sync();
    o.write5(v | ((d << TLCORE5_DIV_SHIFT) & TLCORE5_DIV_LOG2));
    o.slots(16);
  }
}

// ---- the reserved-instruction hook ----
// RDHWR of hardware register 29 (the thread pointer), in the SPECIAL3 form (major 0x1f) and
// the SoC's own (major 0x3b).
constexpr bool tlmd_is_rdhwr_tp(u32 insn) {
  u32 op = insn >> 26;
  return (op == 0x1F || op == 0x3B) && (insn & 0xF83Fu) == 0xE83Bu;
}
// mfc0 rt, $15 (select 0): the processor identification. The mask leaves out the rs field
// (the core raises RI only for the MFC0 form; the other forms raise CpU and never get here).
constexpr bool tlmd_is_mfc0_prid(u32 insn) { return (insn & 0xFC00FFFFu) == 0x40007800u; }
static_assert(tlmd_is_rdhwr_tp(0x7C03E83Bu) && tlmd_is_rdhwr_tp(0xEC05E83Bu));  // $3 / 0x3b, $5
static_assert(!tlmd_is_rdhwr_tp(0x7C03103Bu) && !tlmd_is_rdhwr_tp(0x7C03E83Au));  // hw reg 2; not RDHWR
static_assert(tlmd_is_mfc0_prid(0x40027800u) && !tlmd_is_mfc0_prid(0x40027801u));  // sel 1
static_assert(!tlmd_is_mfc0_prid(0x40026000u) && !tlmd_is_mfc0_prid(0x44027800u));  // $12; COP1

// ---- unaligned floating-point loads and stores ----
enum : u32 { TLMD_OP_COP1X = 19, TLMD_OP_LWC1 = 49, TLMD_OP_LDC1 = 53, TLMD_OP_SWC1 = 57, TLMD_OP_SDC1 = 61 };
enum : u32 { TLMD_FN_LWXC1 = 0, TLMD_FN_LDXC1 = 1, TLMD_FN_SWXC1 = 8, TLMD_FN_SDXC1 = 9 };

struct tlmd_fp_access {
  u32 size;    // 4 or 8 bytes
  bool load;
  u32 slot;    // index into the saved fpr image: the even register of the pair
  u32 offset;  // byte offset in the 64-bit slot: 4 for the odd register of a 4-byte access
};

// Decodes a floating-point load or store: 0, or -22 for any other instruction. The indexed
// forms name their register in fd (loads) or fs (stores).
constexpr int tlmd_fp_decode(u32 insn, struct tlmd_fp_access *a) {
  u32 op = insn >> 26, reg;
  switch (op) {
    case TLMD_OP_LWC1: a->size = 4; a->load = true; reg = (insn >> 16) & 31; break;
    case TLMD_OP_LDC1: a->size = 8; a->load = true; reg = (insn >> 16) & 31; break;
    case TLMD_OP_SWC1: a->size = 4; a->load = false; reg = (insn >> 16) & 31; break;
    case TLMD_OP_SDC1: a->size = 8; a->load = false; reg = (insn >> 16) & 31; break;
    case TLMD_OP_COP1X:
      switch (insn & 0x3F) {
        case TLMD_FN_LWXC1: a->size = 4; a->load = true; reg = (insn >> 6) & 31; break;
        case TLMD_FN_LDXC1: a->size = 8; a->load = true; reg = (insn >> 6) & 31; break;
        case TLMD_FN_SWXC1: a->size = 4; a->load = false; reg = (insn >> 11) & 31; break;
        case TLMD_FN_SDXC1: a->size = 8; a->load = false; reg = (insn >> 11) & 31; break;
        default: return -22;
      }
      break;
    default: return -22;
  }
  a->slot = reg & ~1u;
  a->offset = a->size == 4 ? (reg & 1) * 4 : 0;
  return 0;
}

// The user range check of the emulation: (a | size | a + size) against the address limit.
constexpr bool tlmd_fp_range_ok(u32 addr, u32 size, u32 limit) {
  return ((addr | size | (addr + size)) & limit) == 0;
}

// ---- kernel interfaces ----
#if !defined(VOREX_NATIVE)
#include <vorex/atomic.h>

struct pt_regs;
struct device;
struct device_attribute;
struct elf32_hdr;
struct elf32_shdr;
struct module;
struct mutex;

// The core set-up itself, tlmdstb_cpu_setup, is declared with the platform hooks
// (asm/bootinfo.h), and the reserved-instruction hook tlmd_simulate_opcode with the trap
// handlers (asm/traps.h).
// Further core set-up with no caller in this system.
void tlmips_cpu_setup();
// Late initcall: reads whether Count depends on the divider.
int tlmips_check_caps();
extern int fixed_counter_freq;

// The divider: the current divisor (1, 2, 4, 8), each CPU's delay-loop value before the first
// change (0 until then), and the per-CPU step run by a cross call with interrupts off.
extern int cpu_div;
extern u32 orig_udelay_val[2];
extern struct mutex tlmd_cpu_div_lock;
void tlmd_set_cpu_speed(void *req);
// The "cpu_div" attribute: show prints the divisor; store takes 1, 2, 4 or 8, else -22.
ssize_t tlmd_pm_show_cpu_div(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t tlmd_pm_store_cpu_div(struct device *dev, struct device_attribute *attr, const char *buf,
                              size_t count);
// The block address the divider's write-back goes to (uncached, in the mode in force).
u32 tlmd_core_block_uncached();

// Emulated thread-pointer reads and unaligned FP accesses (shown in sysfs).
extern atomic_t tlmd_rdhwr_count;
extern atomic_t tlmd_unaligned_fp_count;
// Emulates an unaligned LWC1/LDC1/SWC1/SDC1 or indexed form at `addr` on the current task's
// saved FP registers: 0, -22 (range or instruction), -14 (a byte faulted; nothing loaded).
int tlmd_unaligned_fp(unsigned long addr, const u32 *insn);

// A module's hook to adjust its sections before layout (null unless a module sets it).
typedef int (*module_frob_sections_t)(struct elf32_hdr *hdr, struct elf32_shdr *sechdrs,
                                      char *secstrings, struct module *mod);
extern module_frob_sections_t module_frob_sections;
int module_frob_arch_sections(struct elf32_hdr *hdr, struct elf32_shdr *sechdrs, char *secstrings,
                              struct module *mod);

// The thread start-up code (tlmips-vec.S): the vectors copied into the vector page, the
// offline thread's re-entry and its wait, and the reset vector's call into the memory windows'
// TLB set-up.
extern "C" {
extern char tlmips_reset_nmi_vec[], tlmips_reset_nmi_vec_end[];
extern char tlmips_smp_int_vec[], tlmips_smp_int_vec_end[];
[[noreturn]] void tlmips_secondary_reentry();
void tlmips_play_dead_wait();
void tlmips_wired_tlb_setup();
}
#endif
