// A register block described as a table: each word (or run of like words) has a width, a reset
// value, bits that writes leave alone (read-only), bits a written 1 clears (write-1-to-clear),
// bits held at 1 or 0, and optional hooks for the side effects a plain table cannot hold.
// Offsets index a flat table, so an access costs one lookup.
#pragma once

#include <functional>
#include <initializer_list>
#include <vector>

#include "soc_block.h"

namespace vxb::soc {

class RegBank;

struct RegSpec {
  uint32_t off;            // first word, relative to the block
  uint32_t count = 1;      // consecutive words with the same properties
  uint32_t reset = 0;      // value after any reset
  uint32_t ro = 0;         // bits writes leave as they are
  uint32_t w1c = 0;        // bits cleared by writing 1 (writing 0 leaves them)
  uint32_t ones = 0;       // bits that always read 1
  uint32_t zeros = 0;      // bits that always read 0
  unsigned width = 32;     // bits above the width read 0 and ignore writes
  // What a read returns, given the stored value after `ones`/`zeros` (side effects allowed).
  std::function<uint32_t(RegBank &, uint32_t off, uint32_t value)> read = nullptr;
  // Called after a write with the stored value before and after it.
  std::function<void(RegBank &, uint32_t off, uint32_t old, uint32_t now)> write = nullptr;
};

class RegBank : public Block {
 public:
  RegBank(uint32_t size, std::initializer_list<RegSpec> regs) : index_(size / 4, -1) {
    for (const RegSpec &r : regs)
      for (uint32_t i = 0; i < r.count; i++) {
        index_[r.off / 4 + i] = static_cast<int>(spec_.size());
        RegSpec one = r;
        one.off = r.off + 4 * i;
        one.count = 1;
        spec_.push_back(std::move(one));
      }
    value_.resize(spec_.size());
    reset(false);
  }
  bool read(uint32_t off, uint32_t, uint32_t *val) override {
    int i = slot(off);
    if (i < 0) return false;
    const RegSpec &s = spec_[i];
    uint32_t v = ((value_[i] | s.ones) & ~s.zeros) & width_mask(s);
    *val = s.read ? s.read(*this, s.off, v) : v;
    return true;
  }
  bool write(uint32_t off, uint32_t val, uint32_t mask) override {
    int i = slot(off);
    if (i < 0) return false;
    const RegSpec &s = spec_[i];
    uint32_t old = value_[i], m = mask & width_mask(s);
    uint32_t plain = m & ~s.ro & ~s.w1c;
    uint32_t now = (old & ~plain) | (val & plain);
    now &= ~(val & m & s.w1c);
    value_[i] = now;
    if (s.write) s.write(*this, s.off, old, now);  // may reset the machine: nothing after it
    return true;
  }
  void reset(bool) override {
    for (size_t i = 0; i < spec_.size(); i++) value_[i] = spec_[i].reset & width_mask(spec_[i]);
  }
  // The stored value of the word at `off` (which must be in the table), for hooks and for
  // the block's own hardware side.
  uint32_t &at(uint32_t off) { return value_[static_cast<size_t>(slot(off))]; }

 private:
  static uint32_t width_mask(const RegSpec &s) {
    return s.width >= 32 ? 0xffffffffu : (1u << s.width) - 1;
  }
  int slot(uint32_t off) const { return off / 4 < index_.size() ? index_[off / 4] : -1; }
  std::vector<int> index_;
  std::vector<RegSpec> spec_;
  std::vector<uint32_t> value_;
};

}  // namespace vxb::soc
