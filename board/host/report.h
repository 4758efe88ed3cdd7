// Post-mortem text: both threads' registers and CP0 state with the symbol of each PC, and the
// ring of recent control transfers and exceptions.
#pragma once

#include <string>

namespace vxb {

class Machine;
struct Image;

std::string machine_report(Machine &m, const Image *img, int ring_entries = 64);

}  // namespace vxb
