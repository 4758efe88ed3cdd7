// A block made of plain storage words, some with bits the hardware holds at a fixed value
// (lock and ready flags). Offsets index a flat table, so an access costs one lookup.
#pragma once

#include <initializer_list>
#include <vector>

#include "soc_block.h"

namespace vxb::soc {

struct WordSpec {
  uint32_t off;          // first word, relative to the block
  uint32_t count = 1;    // consecutive words with the same properties
  uint32_t reset = 0;    // value after any reset
  uint32_t ones = 0;     // bits that always read 1
  uint32_t zeros = 0;    // bits that always read 0
};

class TableBlock : public Block {
 public:
  TableBlock(uint32_t size, std::initializer_list<WordSpec> words)
      : index_(size / 4, -1) {
    for (const WordSpec &w : words)
      for (uint32_t i = 0; i < w.count; i++) {
        index_[w.off / 4 + i] = static_cast<int>(spec_.size());
        spec_.push_back({w.off + 4 * i, 1, w.reset, w.ones, w.zeros});
      }
    value_.resize(spec_.size());
    reset(false);
  }
  bool read(uint32_t off, uint32_t, uint32_t *val) override {
    int i = slot(off);
    if (i < 0) return false;
    *val = (value_[i] | spec_[i].ones) & ~spec_[i].zeros;
    return true;
  }
  bool write(uint32_t off, uint32_t val, uint32_t mask) override {
    int i = slot(off);
    if (i < 0) return false;
    value_[i] = merge(value_[i], val, mask);
    return true;
  }
  void reset(bool) override {
    for (size_t i = 0; i < spec_.size(); i++) value_[i] = spec_[i].reset;
  }

 private:
  int slot(uint32_t off) const { return off / 4 < index_.size() ? index_[off / 4] : -1; }
  std::vector<int> index_;
  std::vector<WordSpec> spec_;
  std::vector<uint32_t> value_;
};

}  // namespace vxb::soc
