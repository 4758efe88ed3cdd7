#include "console.h"

#include <unistd.h>

#include "../soc/soc.h"

namespace vxb {

bool Console::open(const std::string &target, bool from_stdin, std::string *err) {
  if (target.empty() || target == "stdio") {
    out_ = stdout;
  } else {
    out_ = fopen(target.c_str(), "wb");
    if (!out_) {
      *err = "cannot open console file " + target;
      return false;
    }
    own_out_ = true;
  }
  // Raw mode only for a person at a terminal: with stdin or stdout redirected (a test, a
  // pipe) the terminal, if any, belongs to someone else and must keep its modes.
  if (from_stdin && isatty(0) && isatty(1) && out_ == stdout) {
    termios t;
    if (tcgetattr(0, &saved_tio_) == 0) {
      t = saved_tio_;
      cfmakeraw(&t);
      t.c_oflag |= OPOST | ONLCR;
      if (tcsetattr(0, TCSANOW, &t) == 0) raw_ = true;
    }
  }
  src_ = make_stdin_input(raw_);
  return true;
}

bool Console::record(const std::string &path, std::string *err) {
  log_ = fopen(path.c_str(), "w");
  if (!log_) {
    *err = "cannot write the input log " + path;
    return false;
  }
  fputs("# vorex-board input log: CYCLE console HEX | CYCLE break | CYCLE quit | CYCLE eof\n", log_);
  return true;
}

void Console::restore() {
  if (raw_) tcsetattr(0, TCSANOW, &saved_tio_);
  raw_ = false;
}

Console::~Console() {
  flush();
  restore();
  if (log_) fclose(log_);
  if (own_out_) fclose(out_);
}

void Console::output(uint8_t byte) {
  if (keep_output_) seen_.push_back(static_cast<char>(byte));
  if (!out_) return;
  fputc(byte, out_);
  if (byte == '\n' && out_ == stdout) fflush(out_);
}

void Console::output(const uint8_t *p, size_t n) {
  for (size_t i = 0; i < n; i++) output(p[i]);
}

void Console::flush() {
  if (out_) fflush(out_);
  if (log_) fflush(log_);
}

uint64_t Console::next_due(uint64_t now) const {
  if (!src_) return UINT64_MAX;
  uint64_t at = src_->next_due(epoch_ + now, seen_);
  if (at == UINT64_MAX) return at;
  return at <= epoch_ + now ? now : at - epoch_;
}

void Console::poll(uint64_t now) {
  if (out_) fflush(out_);
  uint64_t t = epoch_ + now;
  if (src_ && src_->open()) {
    InputBytes bytes;
    bool quit = false;
    src_->take(t, seen_, &bytes, &quit);
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    if (quit) {
      if (log_) fprintf(log_, "%llu quit\n", static_cast<unsigned long long>(t));
      quit_ = true;
      if (on_quit) on_quit();
      return;
    }
  }
  // Bytes go in as the UART takes them; the log holds the cycle each one went in.
  // A break is logged in its place between the bytes around it.
  std::string taken;
  auto log_taken = [&] {
    if (log_ && !taken.empty()) {
      fprintf(log_, "%llu console ", static_cast<unsigned long long>(t));
      for (unsigned char b : taken) fprintf(log_, "%02x", b);
      fputc('\n', log_);
    }
    taken.clear();
  };
  while (soc_ && !pending_.empty()) {
    int16_t b = pending_.front();
    if (b == kInputBreak) {
      if (!soc_->uart_break(port_)) break;
      log_taken();
      if (log_) fprintf(log_, "%llu break\n", static_cast<unsigned long long>(t));
    } else {
      if (!soc_->uart_input(port_, static_cast<uint8_t>(b))) break;
      taken.push_back(static_cast<char>(b));
    }
    pending_.pop_front();
  }
  log_taken();
  bool open_now = src_ && src_->open();
  if (was_open_ && !open_now && log_)
    fprintf(log_, "%llu eof\n", static_cast<unsigned long long>(t));
  was_open_ = open_now;
}

}  // namespace vxb
