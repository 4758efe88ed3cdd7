/*
 * Remembers, per physical RAM line, the set and epoch of the last cached store, and reports a
 * later load through the other colour unless a hit write-back cleared the line or an index
 * write-back of that set came after the store.
 */
#include "alias_check.h"

#include <cstdio>

void AliasChecker::store(uint32_t pa, uint32_t va) {
  size_t line = pa >> kLineShift;
  if (line >= rec_.size()) return;
  rec_[line] = 1u | set_of(va) << 1 | (epoch_ & 0xFFFFFFu) << 8;
}

void AliasChecker::load(uint32_t pa, uint32_t va, uint32_t pc) {
  size_t line = pa >> kLineShift;
  if (line >= rec_.size()) return;
  uint32_t r = rec_[line];
  if (!(r & 1)) return;
  unsigned set = (r >> 1) & (kSets - 1);
  // The set is virtual address bits 6-12, so its top bit is bit 12, the colour: va 0x80001040
  // gives set 65, colour 1.
  unsigned colour = set >> 6;
  if (colour == ((va >> 12) & 1)) return;
  uint32_t stored = r >> 8;
  if ((set_epoch_[set] & 0xFFFFFFu) > stored) return;  // an index write-back covered the set
  rec_[line] = 0;  // one report per store
  reports++;
  if (reports <= 20) {
    fprintf(stderr,
             "alias-check: load of line %08x through %08x (colour %u) at pc %08x after a store through colour %u "
             "without write-back\n",
             pa & ~((1u << kLineShift) - 1), va, 1 - colour, pc, colour);
  }
}

void AliasChecker::hit_writeback(uint32_t pa) {
  size_t line = pa >> kLineShift;
  if (line < rec_.size()) rec_[line] = 0;
}

void AliasChecker::index_writeback(uint32_t va) { set_epoch_[set_of(va)] = ++epoch_; }
