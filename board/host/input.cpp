// The console's input sources: stdin, an expect-style script and a replayed log.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "console.h"

namespace vxb {

namespace {

// Used by both loaders to refuse directories and other paths that are not regular files.
bool regular_file(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// ---------------------------------------------------------------- stdin

class StdinInput : public InputSource {
 public:
  explicit StdinInput(bool raw) : raw_(raw) {}
  void take(uint64_t, const std::string &, InputBytes *bytes, bool *quit) override {
    if (!open_) return;
    pollfd p{0, POLLIN, 0};
    // A zero timeout keeps the run loop from blocking; POLLHUP is accepted so a closed pipe still
    // reaches read() and is seen as the end.
    if (::poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP))) return;
    uint8_t buf[256];
    ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) {
      // EAGAIN and EINTR leave the source open; end of file or any other error closes it for good.
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      open_ = false;
      return;
    }
    for (ssize_t i = 0; i < n; i++) {
      uint8_t b = buf[i];
      if (raw_) {
        // ctrl_a_ survives across reads, so a Ctrl-A at the end of one read still pairs with the
        // next byte.
        if (ctrl_a_) {
          ctrl_a_ = false;
          if (b == 'x') {
            *quit = true;
            return;
          }
          if (b == 'b') {
            bytes->push_back(kInputBreak);
            continue;
          }
          // Ctrl-A Ctrl-A gives one Ctrl-A; Ctrl-A followed by any other byte passes both bytes
          // through.
          if (b != 1) bytes->push_back(1);
        } else if (b == 1) {
          ctrl_a_ = true;
          continue;
        }
      }
      bytes->push_back(b);
    }
  }
  bool open() const override { return open_; }
  // Stdin never schedules input ahead; it is polled.
  uint64_t next_due(uint64_t, const std::string &) const override { return UINT64_MAX; }
  bool live() const override { return open_; }
  void wait(double seconds) override {
    pollfd p{0, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(seconds * 1000));
  }

 private:
  bool raw_;
  bool open_ = true;
  bool ctrl_a_ = false;
};

// ---------------------------------------------------------------- script

// Lines: "wait TEXT" holds the script until the console output, after the previous match,
// contains TEXT; "send TEXT" types TEXT; "at SECONDS" holds it until that virtual time. TEXT
// takes the escapes \n \r \t \e \\ and \xHH; "break" sends a break. Blank lines and lines
// starting with # are skipped.
class ScriptInput : public InputSource {
 public:
  enum class Op { Wait, Send, At, Break };
  struct Step {
    Op op;
    std::string text;
    uint64_t at = 0;
  };

  static bool unescape(const std::string &in, std::string *out) {
    out->clear();
    for (size_t i = 0; i < in.size(); i++) {
      char c = in[i];
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      // A trailing backslash is an error.
      if (++i >= in.size()) return false;
      switch (in[i]) {
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case 'e': out->push_back('\x1b'); break;
        case '\\': out->push_back('\\'); break;
        case 'x': {
          // Needs two more characters: "\x4" at the end of the text fails.
          if (i + 2 >= in.size()) return false;
          std::string h = in.substr(i + 1, 2);
          if (!isxdigit((unsigned char)h[0]) || !isxdigit((unsigned char)h[1]))
            return false;
          out->push_back(static_cast<char>(strtoul(h.c_str(), nullptr, 16)));
          i += 2;
          break;
        }
        default: return false;
      }
    }
    return true;
  }

  bool load(const std::string &path, uint64_t cpu_hz, std::string *err) {
    std::ifstream f(path);
    if (!f || !regular_file(path)) {
      *err = "cannot read the input script " + path;
      return false;
    }
    std::string line;
    for (int n = 1; std::getline(f, line); n++) {
      // Drops a CR so that CRLF files read the same.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty() || line[0] == '#') continue;
      size_t sp = line.find(' ');
      // Split at the first space only, so "send  a" sends " a", leading space included.
      std::string cmd = line.substr(0, sp), arg = sp == std::string::npos ? "" : line.substr(sp + 1);
      Step s{};
      bool ok = true;
      if (cmd == "wait" || cmd == "send") {
        s.op = cmd == "wait" ? Op::Wait : Op::Send;
        ok = unescape(arg, &s.text) && !s.text.empty();
      } else if (cmd == "break") {
        s.op = Op::Break;
        ok = arg.empty();
      } else if (cmd == "at") {
        s.op = Op::At;
        char *end = nullptr;
        double v = strtod(arg.c_str(), &end);
        ok = !arg.empty() && *end == 0 && std::isfinite(v) && v >= 0 && v < 1e9;
        // Seconds become cycles, rounded up: 1.5 s at 100 MHz is 150000000.
        if (ok) s.at = static_cast<uint64_t>(std::ceil(v * static_cast<double>(cpu_hz)));
      } else {
        ok = false;
      }
      if (!ok) {
        *err = path + ":" + std::to_string(n) + ": expected \"wait TEXT\", \"send TEXT\", \"break\" or \"at SECONDS\"";
        return false;
      }
      steps_.push_back(std::move(s));
    }
    return true;
  }

  void take(uint64_t now, const std::string &out, InputBytes *bytes, bool *) override {
    // Runs steps in order until one blocks; send and break never block, so several can go in one
    // call.
    while (next_ < steps_.size()) {
      const Step &s = steps_[next_];
      if (s.op == Op::Send) {
        for (unsigned char c : s.text) bytes->push_back(c);
      } else if (s.op == Op::Break) {
        bytes->push_back(kInputBreak);
      } else if (s.op == Op::At) {
        if (now < s.at) return;
      } else {
        // The search starts after the last match, so the same output cannot satisfy two waits in a
        // row.
        size_t at = out.find(s.text, matched_);
        if (at == std::string::npos) return;
        matched_ = at + s.text.size();
      }
      next_++;
    }
  }
  // The script counts as open until its last step has run.
  bool open() const override { return next_ < steps_.size(); }
  uint64_t next_due(uint64_t now, const std::string &out) const override {
    if (next_ >= steps_.size()) return UINT64_MAX;
    const Step &s = steps_[next_];
    if (s.op == Op::Send || s.op == Op::Break) return now;
    if (s.op == Op::At) return s.at;
    // A wait whose text is not there yet has no due cycle, since only new console output can
    // release it.
    return out.find(s.text, matched_) == std::string::npos ? UINT64_MAX : now;
  }
  bool wants_output() const override { return true; }

 private:
  std::vector<Step> steps_;
  size_t next_ = 0;
  size_t matched_ = 0;  // console output before this offset has been matched already
};

// ---------------------------------------------------------------- replay

class ReplayInput : public InputSource {
 public:
  struct Rec {
    uint64_t at;
    enum { Bytes, Quit, Eof, Break } kind;
    std::string bytes;
  };

  bool load(const std::string &path, std::string *err) {
    std::ifstream f(path);
    if (!f || !regular_file(path)) {
      *err = "cannot read the input log " + path;
      return false;
    }
    std::string line;
    uint64_t last = 0;
    for (int n = 1; std::getline(f, line); n++) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream ls(line);
      std::string at_s, kind, hex;
      ls >> at_s >> kind >> hex;
      char *end = nullptr;
      errno = 0;
      unsigned long long at = strtoull(at_s.c_str(), &end, 10);
      Rec r{at, Rec::Bytes, {}};
      // The cycles must not decrease from one record to the next; duplicates are allowed.
      bool ok = !at_s.empty() && *end == 0 && errno == 0 && at_s[0] != '-' && at >= last;
      // These kinds ignore any third field.
      if (kind == "quit" || kind == "eof" || kind == "break") {
        r.kind = kind == "quit" ? Rec::Quit : kind == "eof" ? Rec::Eof : Rec::Break;
      } else if (kind == "console" && hex.size() % 2 == 0 && !hex.empty()) {
        for (size_t i = 0; ok && i < hex.size(); i += 2) {
          if (!isxdigit((unsigned char)hex[i]) || !isxdigit((unsigned char)hex[i + 1])) ok = false;
          else r.bytes.push_back(static_cast<char>(strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
        }
      } else {
        ok = false;
      }
      if (!ok) {
        *err = path + ":" + std::to_string(n) + ": not an input log record";
        return false;
      }
      last = at;
      recs_.push_back(std::move(r));
    }
    return true;
  }

  void take(uint64_t now, const std::string &, InputBytes *bytes, bool *quit) override {
    // Delivers every record due at or before now.
    while (next_ < recs_.size() && recs_[next_].at <= now) {
      const Rec &r = recs_[next_++];
      if (r.kind == Rec::Bytes)
        for (unsigned char c : r.bytes) bytes->push_back(c);
      if (r.kind == Rec::Break) bytes->push_back(kInputBreak);
      // An "eof" only marks where stdin closed; bytes held back until the UART had room
      // follow it.
      if (r.kind == Rec::Quit) *quit = true;
      // Records after a quit stay undelivered.
      if (*quit) return;
    }
  }
  // The log counts as open until every record is taken, whatever kinds they are.
  bool open() const override { return next_ < recs_.size(); }
  uint64_t next_due(uint64_t, const std::string &) const override {
    return next_ < recs_.size() ? recs_[next_].at : UINT64_MAX;
  }

 private:
  std::vector<Rec> recs_;
  size_t next_ = 0;
};

}  // namespace

std::unique_ptr<InputSource> make_stdin_input(bool raw) { return std::make_unique<StdinInput>(raw); }

std::unique_ptr<InputSource> make_script_input(const std::string &path, uint64_t cpu_hz,
                                               std::string *err) {
  auto s = std::make_unique<ScriptInput>();
  // On a load error the caller gets null and the message in *err.
  if (!s->load(path, cpu_hz, err)) return nullptr;
  return s;
}

std::unique_ptr<InputSource> make_replay_input(const std::string &path, std::string *err) {
  auto s = std::make_unique<ReplayInput>();
  if (!s->load(path, err)) return nullptr;
  return s;
}

}  // namespace vxb
