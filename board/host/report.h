// Post-mortem text: both threads' registers and CP0 state with the symbol of each PC, and the
// ring of recent control transfers and exceptions.
#pragma once

#include <string>

namespace vxb {

class Machine;
class Disassembler;
struct Image;

// With `dis`, each thread's PC shows its instruction word disassembled.
std::string machine_report(Machine &m, const Image *img, int ring_entries = 64,
                           const Disassembler *dis = nullptr);

}  // namespace vxb
