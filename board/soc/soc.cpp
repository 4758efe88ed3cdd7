// The SoC register window: finds the block behind an offset through a per-page table, splits
// narrow accesses into byte lanes, and gathers the blocks' interrupt lines for the two L1
// controllers.
#include "soc.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "l1_intc.h"
#include "soc_block.h"
#include "uart.h"

namespace vxb {

using soc::Block;
using soc::LineSet;

namespace {
// Accesses at or above this offset match no block; with 4 KB pages the table below has 0x10000
// entries.
constexpr uint32_t kWindow = 0x10000000;  // offsets of the SoC register space
constexpr unsigned kPageShift = 12;
}  // namespace

// Acts as the LineSource both L1 blocks read, so they see the same cached levels.
struct Soc::Impl : soc::LineSource {
  struct Range {
    uint32_t base, end;
    Block *block;
    bool reads_change_lines;
  };

  Impl(SocHost &host, const SocConfig &cfg)
      : ctx{host, cfg, soc::Clock(cfg.cpu_hz)}, page_first(kWindow >> kPageShift, 0) {
    // Raw pointers are kept before ownership moves into blocks; they stay valid for Impl's
    // lifetime because blocks is never shrunk.
    auto uart_bank = std::make_unique<soc::UartBank>(ctx);
    uart = uart_bank.get();
    auto l1_0 = std::make_unique<soc::L1Intc>(*this), l1_1 = std::make_unique<soc::L1Intc>(*this);
    l1[0] = l1_0.get();
    l1[1] = l1_1.get();
    add(0x374200, 0x20, soc::make_m2m_dma(ctx));
    add(0x3b1000, 0x6000, soc::make_memc(ctx));
    add(0x404000, 0x30c, soc::make_chip_ctrl(ctx));
    add(0x406600, 0xa0, soc::make_sys_timer(ctx));
    add(0x406800, soc::UartBank::kStride * soc::UartBank::kPorts, std::move(uart_bank));
    add(0x408000, 0x1000, soc::make_aon(ctx));
    add(0x410800, 0x124, soc::make_ebi(ctx));
    add(0x411000, 0x18, soc::make_hif_intc(ctx));
    add(0x411400, soc::L1Intc::kSize, std::move(l1_0));
    add(0x411600, soc::L1Intc::kSize, std::move(l1_1));
    add(0x412800, 0x400, soc::make_nand_ctrl(ctx));
    add(0x420000, 0x400, soc::make_clkgen(ctx));
    add(0x430000, 0x5000, soc::make_genet(ctx));
    add(0x480200, 0x14, soc::make_usb_ctrl(ctx));
    if (cfg.test_block) add(0x4FF000, 0x18, soc::make_test_block(ctx));
    // The sort must come before the page table, whose entries are positions in the sorted ranges.
    std::sort(ranges.begin(), ranges.end(),
              [](const Range &a, const Range &b) { return a.base < b.base; });
    // Each page a range touches gets 1 + the index of the lowest-based range reaching it; for
    // example, memc (0x3b1000-0x3b6fff) marks pages 0x3b1 through 0x3b6.
    for (size_t i = 0; i < ranges.size(); i++)
      for (uint32_t p = ranges[i].base >> kPageShift; p <= (ranges[i].end - 1) >> kPageShift; p++)
        if (!page_first[p]) page_first[p] = static_cast<uint16_t>(i + 1);
    for (auto &b : blocks) b->reset(false);
  }

  void add(uint32_t base, uint32_t size, std::unique_ptr<Block> b) {
    ranges.push_back({base, base + size, b.get(), b->reads_change_lines()});
    blocks.push_back(std::move(b));
  }

  // Walks forward from the page's first range while bases stay at or below off. For example,
  // 0x411400 starts at hif_intc (0x411000-0x411017), misses it, and then finds L1 block 0.
  const Range *find(uint32_t off) const {
    if (off >= kWindow) return nullptr;
    unsigned first = page_first[off >> kPageShift];
    if (!first) return nullptr;
    for (size_t i = first - 1; i < ranges.size() && ranges[i].base <= off; i++)
      if (off < ranges[i].end) return &ranges[i];
    return nullptr;
  }

  // Recomputes every block's lines only when something marked them dirty; otherwise it returns the
  // cached set.
  const LineSet &levels() override {
    if (ctx.lines_dirty) {
      levels_ = LineSet{};
      for (auto &b : blocks) b->lines(levels_);
      ctx.lines_dirty = false;
    }
    return levels_;
  }

  // An access no block answers: the first kMaxLogged distinct offsets are logged (a scan of
  // the window would print millions of lines); a bus error only in strict mode.
  bool unmapped(const char *what, uint32_t off, unsigned size) {
    // Each distinct offset is logged once. The 21st one pushes the count past kMaxLogged and
    // prints the closing notice, after which nothing more is logged.
    if (logged.size() <= kMaxLogged &&
        std::find(logged.begin(), logged.end(), off) == logged.end()) {
      logged.push_back(off);
      char buf[96];
      if (logged.size() > kMaxLogged)
        std::snprintf(buf, sizeof buf, "soc: more unmapped accesses; not logging them");
      else
        std::snprintf(buf, sizeof buf, "soc: unmapped %s of %u byte(s) at offset 0x%06x", what,
                      size, off);
      ctx.host.log(buf);
    }
    // Outside strict mode the access counts as done, so an unmapped read yields the 0 stored by
    // the caller.
    return !ctx.cfg.strict;
  }
  static constexpr size_t kMaxLogged = 20;

  // Only 1, 2 or 4 bytes at an aligned offset are valid; a 2-byte access at an offset ending in 3
  // fails.
  static bool valid(uint32_t off, unsigned size) {
    return (size == 1 || size == 2 || size == 4) && off % size == 0;
  }
  static uint32_t lanes(uint32_t off, unsigned size) {
    // For a 2-byte access at an offset ending in 2, this gives 0xffff shifted by 16, which is
    // 0xffff0000.
    uint32_t m = size == 4 ? 0xffffffffu : (1u << (8 * size)) - 1;
    return m << (8 * (off & 3));
  }

  soc::Ctx ctx;
  std::vector<std::unique_ptr<Block>> blocks;
  std::vector<Range> ranges;             // sorted by base
  std::vector<uint16_t> page_first;      // per 4 KB page: 1 + first range reaching it, 0 none
  soc::UartBank *uart = nullptr;
  soc::L1Intc *l1[2] = {nullptr, nullptr};
  LineSet levels_;
  std::vector<uint32_t> logged;  // offsets logged so far (at most kMaxLogged + 1)
};

Soc::Soc(SocHost &host, const SocConfig &cfg) : impl_(std::make_unique<Impl>(host, cfg)) {}
Soc::~Soc() = default;

bool Soc::read(uint32_t off, unsigned size, uint32_t *val) {
  *val = 0;
  const Impl::Range *r = Impl::valid(off, size) ? impl_->find(off & ~3u) : nullptr;
  if (!r) return impl_->unmapped("read", off, size);
  uint32_t mask = Impl::lanes(off, size), word = 0;
  // Blocks such as aon can latch events during a read, so the cached levels must be recomputed.
  impl_->ctx.lines_dirty |= r->reads_change_lines;
  if (!r->block->read((off & ~3u) - r->base, mask, &word))
    return impl_->unmapped("read", off, size);
  *val = (word & mask) >> (8 * (off & 3));
  return true;
}

bool Soc::write(uint32_t off, unsigned size, uint32_t val) {
  const Impl::Range *r = Impl::valid(off, size) ? impl_->find(off & ~3u) : nullptr;
  if (!r) return impl_->unmapped("write", off, size);
  uint32_t mask = Impl::lanes(off, size);
  // Any write may change a block's lines.
  impl_->ctx.lines_dirty = true;
  // The value moves into its lane; for example, byte 0x5a at an offset ending in 1 becomes 0x5a00
  // with mask 0xff00.
  if (!r->block->write((off & ~3u) - r->base, (val << (8 * (off & 3))) & mask, mask))
    return impl_->unmapped("write", off, size);
  return true;
}

uint32_t Soc::ip_lines(int) const {
  const LineSet &lv = impl_->levels();
  // L1 block 0 drives bit 2 and block 1 drives bit 3; the int argument is not used.
  return (impl_->l1[0]->output(lv) ? 1u << 2 : 0) | (impl_->l1[1]->output(lv) ? 1u << 3 : 0);
}

void Soc::lines_changed() { impl_->ctx.lines_dirty = true; }

bool Soc::uart_input(int port, uint8_t byte) {
  // Incoming bytes can change the UART's lines, so the levels are recomputed on the next query.
  impl_->ctx.lines_dirty = true;
  return impl_->uart->input(port, byte);
}

bool Soc::uart_break(int port) {
  impl_->ctx.lines_dirty = true;
  return impl_->uart->input_break(port);
}

void Soc::reset(bool keep_always_on) {
  for (auto &b : impl_->blocks) b->reset(keep_always_on);
  // An always-on reset keeps the logged list, so offsets already reported stay silent.
  if (!keep_always_on) impl_->logged.clear();  // power-on: log unmapped offsets afresh
  impl_->ctx.lines_dirty = true;
}

}  // namespace vxb
