#include "console.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "../soc/soc.h"

namespace vxb {

static termios saved_tio;

bool Console::open(const std::string &target, std::string *err) {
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
  if (isatty(0) && out_ == stdout) {
    // Raw mode: keys go to the guest as typed; Ctrl-A x leaves the model.
    termios t;
    if (tcgetattr(0, &saved_tio) == 0) {
      t = saved_tio;
      cfmakeraw(&t);
      t.c_oflag |= OPOST | ONLCR;
      if (tcsetattr(0, TCSANOW, &t) == 0) raw_ = true;
    }
  }
  return true;
}

void Console::restore() {
  if (raw_) tcsetattr(0, TCSANOW, &saved_tio);
  raw_ = false;
}

Console::~Console() {
  flush();
  restore();
  if (own_out_) fclose(out_);
}

void Console::output(uint8_t byte) {
  if (!out_) return;
  fputc(byte, out_);
  if (byte == '\n' && out_ == stdout) fflush(out_);
}

void Console::output(const uint8_t *p, size_t n) {
  for (size_t i = 0; i < n; i++) output(p[i]);
}

void Console::flush() {
  if (out_) fflush(out_);
}

bool Console::poll(Soc &soc) {
  if (out_) fflush(out_);
  while (!pending_.empty()) {
    if (!soc.uart_input(0, pending_.front())) return false;
    pending_.pop_front();
  }
  if (!stdin_open_) return false;
  pollfd p{0, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP))) return false;
  uint8_t buf[256];
  ssize_t n = read(0, buf, sizeof buf);
  if (n <= 0) {
    stdin_open_ = false;
    return false;
  }
  for (ssize_t i = 0; i < n; i++) {
    uint8_t b = buf[i];
    if (raw_) {
      if (ctrl_a_) {
        ctrl_a_ = false;
        if (b == 'x') return true;
        if (b != 1) pending_.push_back(1);
      } else if (b == 1) {
        ctrl_a_ = true;
        continue;
      }
    }
    pending_.push_back(b);
  }
  while (!pending_.empty() && soc.uart_input(0, pending_.front())) pending_.pop_front();
  return false;
}

}  // namespace vxb
