// The data-cache alias checker (--alias-check). The model does not simulate caches, so a kernel
// that forgets a colour flush still reads the right bytes here; this finds such places. For each
// physical 64-byte line of RAM it remembers the colour (virtual address bit 12) and cache set of
// the last store, and reports a load of that line through the other colour when no CACHE
// write-back reached the line in between: a hit operation on the line itself, or an index
// operation on the set the store went to.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

class AliasChecker {
 public:
  static constexpr unsigned kLineShift = 6;
  static constexpr unsigned kSets = 128;  // an 8 KiB way of 64-byte lines: bits 6-12

  explicit AliasChecker(uint64_t ram_size) : rec_((size_t)(ram_size >> kLineShift), 0) {}
  // A cached store or load of physical RAM address pa through virtual address va.
  void store(uint32_t pa, uint32_t va);
  void load(uint32_t pa, uint32_t va, uint32_t pc);
  // CACHE operations on the data cache: hit (the line of pa) or index (the set of va).
  void hit_writeback(uint32_t pa);
  void index_writeback(uint32_t va);
  // KSEG1 is uncached unless the core maps upper RAM there (XKS01): no alias through it.
  static bool cached(uint32_t va, bool xks01) { return xks01 || va < 0xA0000000u || va >= 0xC0000000u; }

  uint64_t reports = 0;  // the first 20 are printed on stderr

 private:
  static unsigned set_of(uint32_t va) { return (va >> kLineShift) & (kSets - 1); }
  // Per line: 0 = no store remembered; else bit 0 set, the set in bits 1-7 (its top bit the
  // colour) and the index-operation epoch of the store in bits 8-31.
  std::vector<uint32_t> rec_;
  uint32_t set_epoch_[kSets] = {};
  uint32_t epoch_ = 0;
};
