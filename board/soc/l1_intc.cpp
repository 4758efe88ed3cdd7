// Level-1 interrupt controller block: status words show the raw line levels, each block keeps
// its own mask, changed only through the set and clear words so two CPUs never race on it.
#include "l1_intc.h"

namespace vxb::soc {

namespace {
// Word groups of the block: three words each for lines 1-32, 33-64 and 65-96.
enum : uint32_t { kStatus = 0x00, kMaskStatus = 0x0c, kMaskSet = 0x18, kMaskClear = 0x24 };
}  // namespace

bool L1Intc::read(uint32_t off, uint32_t, uint32_t *val) {
  if (off >= kSize) return false;
  unsigned group = off / 12, w = (off % 12) / 4;
  // Set and clear words read back the mask they change; reads never change anything.
  *val = group == 0 ? src_.levels().w[w] : mask_[w];
  return true;
}

bool L1Intc::write(uint32_t off, uint32_t val, uint32_t) {
  if (off >= kSize) return false;
  unsigned w = (off % 12) / 4;
  switch (off - off % 12) {
    case kMaskSet: mask_[w] |= val; break;
    case kMaskClear: mask_[w] &= ~val; break;
    default: break;  // status and mask status are read-only
  }
  return true;
}

void L1Intc::reset(bool) {
  mask_[0] = mask_[1] = mask_[2] = ~0u;
}

}  // namespace vxb::soc
