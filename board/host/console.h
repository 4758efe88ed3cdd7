// The host end of the console: UART 0 output to stdout or a file, host input to UART 0.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>

namespace vxb {

class Soc;

class Console {
 public:
  // `target` is "stdio" or a file name (output only; input still comes from stdin).
  bool open(const std::string &target, std::string *err);
  ~Console();
  void output(uint8_t byte);
  void output(const uint8_t *p, size_t n);
  // Moves pending host input into UART 0. Non-blocking. Returns true when the user asked to
  // quit (Ctrl-A x on a terminal).
  bool poll(Soc &soc);
  void flush();
  bool input_open() const { return stdin_open_; }

 private:
  FILE *out_ = nullptr;
  bool own_out_ = false;
  bool raw_ = false;
  bool stdin_open_ = true;
  bool ctrl_a_ = false;
  std::deque<uint8_t> pending_;
  void restore();
};

}  // namespace vxb
