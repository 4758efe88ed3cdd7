// The host end of a serial line: UART 0 (the console) output to stdout or a file and host input
// to it; UARTs 1 and 2 the same way to and from files (--uart1, --uart1-input).
//
// Input comes from one source: the terminal or pipe on stdin, an expect-style script
// (--input) or a log of an earlier run (--replay). Whatever the source, each byte enters the
// model at a cycle the run loop picks, and with --record the cycle of every byte the UART took
// is written down, so a later --replay of that log repeats the run exactly.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <termios.h>

#include "../machine.h"

namespace vxb {

class Soc;

// Host input: bytes, and kInputBreak for a break on the line.
using InputBytes = std::vector<int16_t>;
constexpr int16_t kInputBreak = -1;

// Where input bytes come from. `console_out` is everything the console printed so far.
class InputSource {
 public:
  virtual ~InputSource() = default;
  // Appends the bytes due at cycle `now`; sets *quit when the user asked to leave.
  virtual void take(uint64_t now, const std::string &console_out, InputBytes *bytes,
                    bool *quit) = 0;
  virtual bool open() const = 0;
  virtual uint64_t next_due(uint64_t now, const std::string &console_out) const = 0;
  virtual bool live() const { return false; }
  virtual void wait(double /*seconds*/) {}
  virtual bool wants_output() const { return false; }
};

// stdin: a terminal (raw: Ctrl-A x quits, Ctrl-A b sends a break, Ctrl-A Ctrl-A sends Ctrl-A)
// or a pipe or file.
std::unique_ptr<InputSource> make_stdin_input(bool raw);
// An expect-style script; "" or an error in *err.
std::unique_ptr<InputSource> make_script_input(const std::string &path, uint64_t cpu_hz,
                                               std::string *err);
// A log written by --record.
std::unique_ptr<InputSource> make_replay_input(const std::string &path, std::string *err);

class Console : public HostInput {
 public:
  // The UART whose line this is (0 is the console).
  explicit Console(int port = 0) : port_(port) {}
  ~Console() override;
  Console(const Console &) = delete;
  Console &operator=(const Console &) = delete;

  // `target` is "stdio" or a file name for the output. The terminal goes raw only when input
  // comes from stdin (`from_stdin`), stdin and stdout are both terminals and the output goes to
  // stdout.
  bool open(const std::string &target, bool from_stdin, std::string *err);
  // Input from stdin unless set otherwise.
  void set_source(std::unique_ptr<InputSource> src) {
    src_ = std::move(src);
    keep_output_ = src_ && src_->wants_output();
  }
  bool record(const std::string &path, std::string *err);
  bool raw() const { return raw_; }
  // The machine that input goes to, and the cycles of earlier boots (log cycles count from
  // power-on of the first boot).
  void attach(Soc *soc, uint64_t epoch) {
    soc_ = soc;
    epoch_ = epoch;
  }
  bool quit() const { return quit_; }

  void output(uint8_t byte);
  void output(const uint8_t *p, size_t n);
  void flush();

  // HostInput.
  void poll(uint64_t now) override;
  bool open() const override { return src_ && src_->open(); }
  uint64_t next_due(uint64_t now) const override;
  bool live() const override { return src_ && src_->live(); }
  void wait(double seconds) override {
    if (src_) src_->wait(seconds);
  }

  std::function<void()> on_quit;

 private:
  void restore();
  FILE *out_ = nullptr;
  bool own_out_ = false;
  bool raw_ = false;
  termios saved_tio_{};
  std::unique_ptr<InputSource> src_;
  std::deque<int16_t> pending_;
  std::string seen_;          // console output so far (kept only for a script)
  bool keep_output_ = false;
  FILE *log_ = nullptr;
  bool was_open_ = true;
  bool quit_ = false;
  Soc *soc_ = nullptr;
  uint64_t epoch_ = 0;
  int port_ = 0;
};

}  // namespace vxb
