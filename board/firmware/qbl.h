// QBL, the boot firmware, served natively: it loads the kernel image, hands over to it in the
// board's documented state and answers calls made through the gate at physical 0x1FC00000.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "../machine.h"
#include "elf.h"

namespace vxb {

constexpr uint32_t kQblHandle = 1;
constexpr uint32_t kQblEntry = 0x9FC00000u;
constexpr uint32_t kQblSeal = 0x51424C31u;  // "QBL1"
constexpr uint32_t kQblConsoleHandle = 0x10;
constexpr uint32_t kQblStack = 0x80000FF0u;
constexpr uint32_t kRawLoadAddr = 0x80001000u;
constexpr uint32_t kEnvValueMax = 4096;

// Function codes of the request record.
enum QblFcode : uint32_t {
  QBL_GETFWINFO = 0, QBL_EXIT = 1, QBL_CPU = 3, QBL_GETTICKS = 4, QBL_ENUMMEM = 5,
  QBL_GETSTDHANDLE = 9, QBL_WRITE = 14, QBL_GETENV = 22, QBL_SETENV = 23,
};

class Environment {
 public:
  Environment();  // the standard board's defaults
  const std::string *get(const std::string &name) const;
  void set(const std::string &name, const std::string &value);
  // Appends to the variable's value with one space (sets it when absent or empty).
  void append(const std::string &name, const std::string &value);
  // "NAME=VALUE"; false when there is no '=' or the name is empty.
  bool set_assignment(const std::string &a, bool append);
  const std::vector<std::pair<std::string, std::string>> &all() const { return vars_; }
  // DRAM0_SIZE in MB, parsed as the kernel does (decimal, 0x hex, leading-0 octal); a malformed
  // value keeps the default of 512.
  uint32_t dram0_mb() const;

 private:
  std::vector<std::pair<std::string, std::string>> vars_;
};

// Where an initial RAM disk ends (physical).
constexpr uint32_t kInitrdEnd = 0x04000000;

class Qbl : public Firmware {
 public:
  Qbl(Machine &m, Environment env) : m_(m), env_(std::move(env)) {}
  // Loads the image into RAM. Returns "" or an error.
  std::string load(const Image &img);
  // Places an initial RAM disk as the boot loader does: page-aligned, ending at 64 MB (just below
  // the region the kernel leaves to the other processors), and appends "rd_start=0x... rd_size=N"
  // to BOOT_FLAGS. Call after load(). Returns "" or an error; nothing is changed on an error.
  std::string load_initrd(const Image &img, const std::vector<uint8_t> &data);
  // Puts thread 0 and the board into the hand-over state and points thread 0 at the entry.
  void hand_over();
  void call(Cpu &c) override;

  bool seal = true;                                   // --no-seal clears it
  std::function<void(const uint8_t *, size_t)> console;  // firmware console output
  const Environment &env() const { return env_; }

 private:
  int64_t serve(Cpu &c, uint32_t rec, uint64_t fcode);
  Machine &m_;
  Environment env_;
  uint32_t entry_ = 0;
};

}  // namespace vxb
