// clear_page and copy_page, written at boot for the CPU's prefetch and cache-line operations.
//
// Both routines are unrolled loops over the 4 KB page. With prefetch the loop runs ahead of
// the data (loads streamed, stores prepared so destination lines are not read first) and the
// last stretch, whose prefetches would reach past the page, runs in a second loop without
// them. Registers: a0 destination, a1 source, a2 end of the current phase, t0..t3 copy data,
// t9 scratch for large offsets.
#include <asm/cpu-info.h>
#include <asm/page.h>
#include <asm/uasm.h>
#include <vorex/bug.h>
#include <vorex/kernel.h>

#define A0 UASM_A0
#define A1 UASM_A1
#define A2 UASM_A2
// General registers 8 to 11 (t0 to t3 in the o32 convention), used as scratch by the generated
// code, which saves nothing.
#define T0 8
#define T1 9
#define T2 10
#define T3 11
#define T9 UASM_T9
#define RA UASM_RA

#define Create_Dirty_Excl_D 0x0D
#define Create_Dirty_Excl_SD 0x0F

#if defined(VOREX_NATIVE)
// With VOREX_NATIVE the buffers live in .data; otherwise they live in an allocatable, executable
// section.
#define PAGE_GEN_SECTION ".data"
#else
#define PAGE_GEN_SECTION ".text.page_gen, \"ax\", @progbits"
#endif
// The buffers hold 296 bytes (74 instructions) for clear_page and 1352 bytes (338 instructions)
// for copy_page. The builders write into them in place.
__asm__(".pushsection " PAGE_GEN_SECTION "\n"
        "\t.balign 64\n"
        "\t.globl __clear_page_start\n__clear_page_start:\n\t.space 296\n"
        "\t.globl __clear_page_end\n__clear_page_end:\n"
        "\t.balign 64\n"
        "\t.globl __copy_page_start\n__copy_page_start:\n\t.space 1352\n"
        "\t.globl __copy_page_end\n__copy_page_end:\n"
        "\t.popsection\n");

static struct uasm_label labels[5];
static struct uasm_reloc relocs[5];

// Ids start at 1, while the entries reset by the builders hold 0.
enum label_id {
  label_clear_nopref = 1,
  label_clear_pref,
  label_copy_nopref,
  label_copy_pref_both,
  label_copy_pref_store,
};

static int clear_word_size, copy_word_size;
static int cache_line_size;
static int half_clear_loop_size, half_copy_loop_size;
static int pref_bias_clear_store, pref_bias_copy_load, pref_bias_copy_store;
static unsigned int pref_src_mode, pref_dst_mode;

static inline int cache_line_mask() { return cache_line_size - 1; }

// With prefetch the line is 64 bytes and both loop halves are 32 bytes: half_clear = min(16w,
// max(32, 4w)) = 32 for w 4 or 8. With no line size, half_clear is 4w and half_copy is 16.
static void set_prefetch_parameters() {
  clear_word_size = cpu_has_64bit_isa ? 8 : 4;
  copy_word_size = 4;
  cache_line_size = 0;
  pref_bias_clear_store = pref_bias_copy_load = pref_bias_copy_store = 0;
  pref_src_mode = pref_dst_mode = 0;
  if (cpu_has_prefetch) {
    cache_line_size = 64;
    pref_bias_clear_store = 128;
    pref_bias_copy_load = 256;
    pref_bias_copy_store = 128;
    pref_src_mode = 4;                          // load streamed
    pref_dst_mode = cpu_has_mips_r6 ? 5 : 30;   // store streamed / prepare for store
  } else if (cpu_has_cache_cdex_s) {
    cache_line_size = 0;  // no secondary cache here
  } else if (cpu_has_cache_cdex_p) {
    cache_line_size = 64;
  }
  int w = clear_word_size;
  half_clear_loop_size = min(16 * w, max(cache_line_size / 2, 4 * w));
  half_copy_loop_size = min(64, max(cache_line_size / 2, 16));
}

// addiu takes a signed 16-bit immediate, so larger offsets are built in t9 with lui and addiu and
// then added with addu.
static void pg_addiu(u32 **buf, unsigned int reg1, unsigned int reg2, int off) {
  if (off > 0x7FFF) {
    uasm_i_lui(buf, T9, uasm_rel_hi(off));
    uasm_i_addiu(buf, T9, T9, uasm_rel_lo(off));
    uasm_i_addu(buf, reg1, reg2, T9);
  } else {
    uasm_i_addiu(buf, reg1, reg2, off);
  }
}

// a2 = a0 + off: ori works because a0 is page aligned and off below the page size.
static void set_phase_end(u32 **buf, int off, int bias) {
  // With bias 0 the offset is the whole page, 4096. ori would only set bit 12, which a
  // page-aligned a0 may already have set, so addiu is used.
  if (off > 0xFFFF || !bias)
    pg_addiu(buf, A2, A0, off);
  else
    uasm_i_ori(buf, A2, A0, (unsigned int)off);
}

static void emit_pref(u32 **buf, unsigned int hint, int off, unsigned int base) {
  // Release 6 encodes pref with a 9-bit offset.
  if (cpu_has_mips_r6 && (off < -256 || off > 255)) return;
  uasm_i_pref(buf, hint, off, base);
}

// Destination line about to be overwritten: prefetch for store, or create it dirty without
// reading memory when a loop iteration covers the whole line.
static void build_store_line_pref(u32 **buf, int off, int bias, int half) {
  // One operation per line. When cache_line_size is 0 the mask is -1, so only offset 0 passes, and
  // then neither branch below emits anything.
  if (off & cache_line_mask()) return;
  if (bias) {
    emit_pref(buf, pref_dst_mode, bias + off, A0);
  } else if (cache_line_size == half << 1) {
    if (cpu_has_cache_cdex_s)
      uasm_i_cache(buf, Create_Dirty_Excl_SD, off, A0);
    else if (cpu_has_cache_cdex_p)
      uasm_i_cache(buf, Create_Dirty_Excl_D, off, A0);
  }
}

static void build_clear_pref(u32 **buf, int off) {
  build_store_line_pref(buf, off, pref_bias_clear_store, half_clear_loop_size);
}

static void build_clear_store(u32 **buf, int off) {
  if (clear_word_size == 8)
    uasm_i_sd(buf, 0, off, A0);
  else
    uasm_i_sw(buf, 0, off, A0);
}

// One iteration is two halves. The first half stores at 0..half-1; then a0 advances by twice the
// half, and the second half stores at negative offsets. The bne comes before the last store, which
// fills its delay slot. With half 32 and word 4: sw at 0..28, add 64 to a0, sw at -32..-4.
static void build_clear_halves(u32 **buf, struct uasm_reloc **r, int lid, bool pref) {
  int off = 0;
  do {
    if (pref) build_clear_pref(buf, off);
    build_clear_store(buf, off);
    off += clear_word_size;
  } while (off < half_clear_loop_size);
  pg_addiu(buf, A0, A0, 2 * off);
  off = -off;
  do {
    if (pref) build_clear_pref(buf, off);
    if (off == -clear_word_size) uasm_il_bne(buf, r, A0, A2, lid);
    build_clear_store(buf, off);
    off += clear_word_size;
  } while (off < 0);
}

// The prefetching loop runs until a2 = a0 + PAGE_SIZE - bias, and a second loop without prefetches
// clears the last bias bytes. Bias 128 gives a2 = a0 | 3968.
void build_clear_page_code() {
  u32 *buf = __clear_page_start;
  struct uasm_label *l = labels;
  struct uasm_reloc *r = relocs;
  // The buffer and tables are zeroed first; zero words decode as nop.
  for (u32 *q = __clear_page_start; q < __clear_page_end; q++) *q = 0;
  for (auto &x : labels) x = {nullptr, 0};
  for (auto &x : relocs) x = {nullptr, 0, 0};

  set_prefetch_parameters();
  // The bias of 128 is a multiple of 2 * clear_word_size for words of either 4 or 8.
  BUG_ON(pref_bias_clear_store % (2 * clear_word_size));
  BUG_ON(pref_bias_clear_store > (int)PAGE_SIZE);

  set_phase_end(&buf, (int)PAGE_SIZE - pref_bias_clear_store, pref_bias_clear_store);

  // The lines the loop's own prefetches would have covered before its first iteration.
  int off = cache_line_size ? min(8, pref_bias_clear_store / cache_line_size) * cache_line_size : 0;
  while (off) {
    build_clear_pref(&buf, -off);
    off -= cache_line_size;
  }

  uasm_build_label(&l, buf, label_clear_pref);
  build_clear_halves(&buf, &r, label_clear_pref, true);

  // a0 now sits at PAGE_SIZE - bias, so a2 = a0 + bias ends this loop at the page end without
  // prefetching past it.
  if (pref_bias_clear_store) {
    pg_addiu(&buf, A2, A0, pref_bias_clear_store);
    uasm_build_label(&l, buf, label_clear_nopref);
    build_clear_halves(&buf, &r, label_clear_nopref, false);
  }

  uasm_i_jr(&buf, RA);
  uasm_i_nop(&buf);
  BUG_ON(buf > __clear_page_end);
  // Branches were emitted with offsets still to be filled in, recorded in relocs; this patches
  // them from the label addresses.
  uasm_resolve_relocs(relocs, labels);
}

static void build_copy_load_pref(u32 **buf, int off) {
  if (off & cache_line_mask()) return;
  if (pref_bias_copy_load) emit_pref(buf, pref_src_mode, pref_bias_copy_load + off, A1);
}

static void build_copy_store_pref(u32 **buf, int off) {
  build_store_line_pref(buf, off, pref_bias_copy_store, half_copy_loop_size);
}

enum copy_prefs { pref_none, pref_store, pref_both };

// Copies 16 bytes: four loads into t0..t3, then four stores. In the block at -16 the bne precedes
// the final store, so that store is in the delay slot.
static void build_copy_block(u32 **buf, struct uasm_reloc **r, int off, enum copy_prefs pref,
                             int lid) {
  const unsigned int t[4] = {T0, T1, T2, T3};
  const int w = copy_word_size;
  for (int i = 0; i < 4; i++) {
    if (pref == pref_both) build_copy_load_pref(buf, off + i * w);
    uasm_i_lw(buf, t[i], off + i * w, A1);
  }
  for (int i = 0; i < 4; i++) {
    if (i == 3 && off == -(4 * w)) uasm_il_bne(buf, r, A2, A0, lid);
    if (pref != pref_none) build_copy_store_pref(buf, off + i * w);
    uasm_i_sw(buf, t[i], off + i * w, A0);
  }
}

static void build_copy_halves(u32 **buf, struct uasm_reloc **r, int lid, enum copy_prefs pref) {
  int off = 0;
  do {
    build_copy_block(buf, r, off, pref, lid);
    off += 4 * copy_word_size;
  } while (off < half_copy_loop_size);
  // Both pointers advance by the whole iteration before the second half. Half 32 gives an add of
  // 64, with blocks at 0 and 16 and then at -32 and -16.
  pg_addiu(buf, A1, A1, 2 * off);
  pg_addiu(buf, A0, A0, 2 * off);
  off = -off;
  do {
    build_copy_block(buf, r, off, pref, lid);
    off += 4 * copy_word_size;
  } while (off < 0);
}

// Up to three loops: loads and stores both prefetched, then stores only, then no prefetches. With
// biases 256 and 128 they cover 3840, 128 and 128 bytes.
void build_copy_page_code() {
  u32 *buf = __copy_page_start;
  struct uasm_label *l = labels;
  struct uasm_reloc *r = relocs;
  for (u32 *q = __copy_page_start; q < __copy_page_end; q++) *q = 0;
  for (auto &x : labels) x = {nullptr, 0};
  for (auto &x : relocs) x = {nullptr, 0, 0};

  set_prefetch_parameters();
  BUG_ON(pref_bias_copy_load % (8 * copy_word_size));
  BUG_ON(pref_bias_copy_store % (8 * copy_word_size));
  BUG_ON(pref_bias_copy_load > (int)PAGE_SIZE);
  // A store bias no greater than the load bias keeps the middle loop's length from going negative.
  BUG_ON(pref_bias_copy_store > pref_bias_copy_load);

  set_phase_end(&buf, (int)PAGE_SIZE - pref_bias_copy_load, pref_bias_copy_load);

  if (cache_line_size) {
    int off = min(8, pref_bias_copy_load / cache_line_size) * cache_line_size;
    while (off) {
      build_copy_load_pref(&buf, -off);
      off -= cache_line_size;
    }
    off = min(8, pref_bias_copy_store / cache_line_size) * cache_line_size;
    while (off) {
      build_copy_store_pref(&buf, -off);
      off -= cache_line_size;
    }
  }

  uasm_build_label(&l, buf, label_copy_pref_both);
  build_copy_halves(&buf, &r, label_copy_pref_both, pref_both);

  if (pref_bias_copy_load - pref_bias_copy_store) {
    // a0 is at PAGE_SIZE - load bias here, so this loop ends where store prefetches would leave
    // the page.
    pg_addiu(&buf, A2, A0, pref_bias_copy_load - pref_bias_copy_store);
    uasm_build_label(&l, buf, label_copy_pref_store);
    build_copy_halves(&buf, &r, label_copy_pref_store, pref_store);
  }

  if (pref_bias_copy_store) {
    pg_addiu(&buf, A2, A0, pref_bias_copy_store);
    uasm_build_label(&l, buf, label_copy_nopref);
    build_copy_halves(&buf, &r, label_copy_nopref, pref_none);
  }

  uasm_i_jr(&buf, RA);
  uasm_i_nop(&buf);
  BUG_ON(buf > __copy_page_end);
  uasm_resolve_relocs(relocs, labels);
}

// Both CPUs share the routines: only the first caller generates them.
static int clear_page_done, copy_page_done;

void build_clear_page() {
  // The exchange returns the old flag, which is 0 only for the first caller; later calls return at
  // once.
  if (__atomic_exchange_n(&clear_page_done, 1, __ATOMIC_ACQ_REL)) return;
  build_clear_page_code();
}

void build_copy_page() {
  if (__atomic_exchange_n(&copy_page_done, 1, __ATOMIC_ACQ_REL)) return;
  build_copy_page_code();
}
