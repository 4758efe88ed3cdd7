// The second-level interrupt controller layout several blocks share (host interface, wake-up
// controller, Ethernet MAC): latched status, write-1-to-clear, and a mask with set/clear words.
#pragma once

#include <cstdint>

namespace vxb::soc {

class L2Intc {
 public:
  static constexpr uint32_t kStatus = 0x00, kClear = 0x08, kMaskStatus = 0x0c, kMaskSet = 0x10,
                            kMaskClear = 0x14, kSize = 0x18;

  // Everything masked and nothing pending, the state the kernel expects at hand-over.
  void reset() { status_ = 0; mask_ = 0xffffffffu; }
  // An event latches its bit until software clears it, whatever the mask.
  void raise(uint32_t bits) { status_ |= bits; }
  bool output() const { return (status_ & ~mask_) != 0; }
  uint32_t status() const { return status_; }
  uint32_t mask() const { return mask_; }

  // Reads have no side effects: set and clear words read back the mask, the clear word the
  // status, so the read-back after each write sees what it changed.
  bool read(uint32_t off, uint32_t *val) const {
    switch (off) {
      case kStatus: case kClear: *val = status_; return true;
      case kMaskStatus: case kMaskSet: case kMaskClear: *val = mask_; return true;
      default: return false;
    }
  }
  bool write(uint32_t off, uint32_t val) {
    switch (off) {
      case kStatus: case kMaskStatus: return true;  // read-only
      case kClear: status_ &= ~val; return true;
      case kMaskSet: mask_ |= val; return true;
      case kMaskClear: mask_ &= ~val; return true;
      default: return false;
    }
  }

 private:
  uint32_t status_ = 0;
  uint32_t mask_ = 0xffffffffu;
};

}  // namespace vxb::soc
