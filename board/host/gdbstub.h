// gdb remote protocol over TCP (gdb-multiarch, "target remote :PORT"): registers, memory,
// software breakpoints, single step and continue, on hardware thread 0.
#pragma once

#include <set>
#include <string>

#include "../machine.h"

namespace vxb {

class GdbStub {
 public:
  GdbStub(Machine &m, int port) : m_(m), port_(port) {}
  ~GdbStub();
  bool wait_for_client(std::string *err);
  // Serves the debugger until the machine stops for a reason other than a breakpoint or step,
  // or the debugger detaches (then the machine runs on freely).
  Stop run();

 private:
  bool get_packet(std::string *out);
  void put_packet(const std::string &p);
  std::string handle(const std::string &p, bool *resume, bool *step, bool *detach);
  Stop resume(bool step);
  uint32_t reg(int n);
  void set_reg(int n, uint32_t v);
  Machine &m_;
  int port_;
  int fd_ = -1;
  std::set<uint32_t> breaks_;
};

}  // namespace vxb
