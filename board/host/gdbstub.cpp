/*
 * Serves one gdb client over TCP on the loopback address and acts on hardware thread 0. run()
 * reads packets, and handle() answers register, memory, breakpoint and query packets on the spot.
 * For continue and step, resume() runs the machine with a trace hook that stops thread 0 at a
 * breakpoint or after one instruction. The breakpoints live only in breaks_, so guest memory is
 * never patched.
 */
#include "gdbstub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace vxb {

GdbStub::~GdbStub() {
  if (fd_ >= 0) close(fd_);
}

bool GdbStub::wait_for_client(std::string *err) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  // One pending connection; the listening socket is closed once a client is accepted, so later
  // clients are refused.
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port_);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, (sockaddr *)&a, sizeof a) < 0 || listen(s, 1) < 0) {
    *err = std::string("cannot listen: ") + strerror(errno);
    close(s);
    return false;
  }
  fprintf(stderr, "vorex-board: waiting for gdb on port %d\n", port_);
  fd_ = accept(s, nullptr, nullptr);
  close(s);
  if (fd_ < 0) {
    *err = "accept failed";
    return false;
  }
  // Packets are small and go back and forth, so Nagle delay is turned off.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

bool GdbStub::get_packet(std::string *out) {
  char ch;
  for (;;) {
    if (read(fd_, &ch, 1) != 1) return false;
    // A Ctrl-C byte between packets comes back as the one-character packet "\x03".
    if (ch == 3) {  // interrupt request outside a packet
      *out = "\x03";
      return true;
    }
    if (ch != '$') continue;
    std::string p;
    while (read(fd_, &ch, 1) == 1 && ch != '#') p.push_back(ch);
    char sum[2];
    // The two checksum digits are consumed and the packet is acknowledged with '+'.
    if (read(fd_, sum, 2) != 2) return false;
    if (write(fd_, "+", 1) != 1) return false;
    *out = p;
    return true;
  }
}

void GdbStub::put_packet(const std::string &p) {
  unsigned sum = 0;
  // The checksum is the byte sum mod 256: "OK" gives 0x4f+0x4b = 0x9a, sent as "$OK#9a".
  for (char c : p) sum += (uint8_t)c;
  char tail[4];
  snprintf(tail, sizeof tail, "#%02x", sum & 0xFF);
  std::string all = "$" + p + tail;
  if (write(fd_, all.data(), all.size()) < 0) return;
  char ack;
  // Waits for the one acknowledgement byte and does not look at its value.
  if (read(fd_, &ack, 1) != 1) return;
}

static std::string hex32(uint32_t v) {
  char b[9];
  // Target byte order: little-endian.
  snprintf(b, sizeof b, "%02x%02x%02x%02x", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, v >> 24);
  return b;
}
static uint32_t unhex32(const std::string &s) {
  uint32_t v = 0;
  // Reads up to four hex pairs, lowest byte first, so "78563412" gives 0x12345678.
  for (int i = 0; i < 4 && (size_t)(i * 2 + 2) <= s.size(); i++)
    v |= (uint32_t)strtoul(s.substr(i * 2, 2).c_str(), nullptr, 16) << (8 * i);
  return v;
}

// gdb's MIPS register numbering: 0-31 GPRs, 32 sr, 33 lo, 34 hi, 35 bad, 36 cause, 37 pc,
// 38-71 floating point (none: read as 0).
uint32_t GdbStub::reg(int n) {
  Cpu &c = *m_.cpu[0];
  if (n < 32) return c.r[n];
  switch (n) {
    case 32: return c.status;
    case 33: return c.lo;
    case 34: return c.hi;
    case 35: return c.badvaddr;
    case 36: return cause_now(c);
    case 37: return c.pc;
  }
  return 0;
}

void GdbStub::set_reg(int n, uint32_t v) {
  Cpu &c = *m_.cpu[0];
  // r0 stays zero, and sr, bad and cause cannot be written.
  if (n > 0 && n < 32) c.r[n] = v;
  else if (n == 33) c.lo = v;
  else if (n == 34) c.hi = v;
  else if (n == 37) {
    c.pc = v;
    c.fetch_tag = 1;
  }
}

Stop GdbStub::resume(bool step) {
  bool first = true;
  auto prev = m_.on_trace;
  // The hook captures locals by reference; that holds because it is replaced by prev before
  // resume() returns.
  m_.on_trace = [&](Cpu &c, uint32_t w) {
    if (c.id == 0) {
      // The first instruction of thread 0 always runs, so continuing from a breakpoint's own pc
      // does not stop again at once.
      if (!first && (step || breaks_.count(c.pc))) return false;
      first = false;
    }
    // Other threads and later checks fall through to any hook already installed.
    return prev ? prev(c, w) : true;
  };
  m_.stop_reason = Stop::None;
  Stop why = m_.run();
  m_.on_trace = prev;
  return why;
}

std::string GdbStub::handle(const std::string &p, bool *res, bool *step, bool *detach) {
  Cpu &c = *m_.cpu[0];
  switch (p.empty() ? 0 : p[0]) {
    // Always reports SIGTRAP.
    case '?': return "S05";
    case 'g': {
      std::string s;
      // All 72 registers at 8 hex digits each, 576 characters in total.
      for (int i = 0; i < 72; i++) s += hex32(reg(i));
      return s;
    }
    case 'G':
      // Only the first 38 registers are taken; floating-point values are dropped.
      for (int i = 0; i < 38 && (size_t)(1 + i * 8 + 8) <= p.size(); i++)
        set_reg(i, unhex32(p.substr(1 + i * 8, 8)));
      return "OK";
    case 'p': return hex32(reg((int)strtoul(p.c_str() + 1, nullptr, 16)));
    case 'P': {
      size_t eq = p.find('=');
      if (eq == std::string::npos) return "E01";
      set_reg((int)strtoul(p.c_str() + 1, nullptr, 16), unhex32(p.substr(eq + 1)));
      return "OK";
    }
    case 'm': {
      uint32_t addr = (uint32_t)strtoul(p.c_str() + 1, nullptr, 16);
      size_t comma = p.find(',');
      uint32_t len = comma == std::string::npos ? 0 : (uint32_t)strtoul(p.c_str() + comma + 1, nullptr, 16);
      // Replies are capped at 4096 bytes, which stays inside the PacketSize given to qSupported.
      if (len > 4096) len = 4096;
      std::vector<uint8_t> b(len);
      if (!m_.virt_read(c, addr, b.data(), len)) return "E14";
      std::string s;
      char h[3];
      for (uint8_t x : b) {
        snprintf(h, sizeof h, "%02x", x);
        s += h;
      }
      return s;
    }
    case 'M': {
      uint32_t addr = (uint32_t)strtoul(p.c_str() + 1, nullptr, 16);
      size_t comma = p.find(','), colon = p.find(':');
      if (comma == std::string::npos || colon == std::string::npos) return "E01";
      uint32_t len = (uint32_t)strtoul(p.c_str() + comma + 1, nullptr, 16);
      // Refuses a packet with fewer hex digits than the length asks for.
      if (len > 4096 || p.size() < colon + 1 + len * 2) return "E01";
      std::vector<uint8_t> b(len);
      for (uint32_t i = 0; i < len; i++)
        b[i] = (uint8_t)strtoul(p.substr(colon + 1 + i * 2, 2).c_str(), nullptr, 16);
      return m_.virt_write(c, addr, b.data(), len) ? "OK" : "E14";
    }
    case 'Z':
    case 'z': {
      // Only types 0 and 1 are handled, and both become the same stop address; an empty reply
      // tells gdb a type is unsupported.
      if (p.size() < 3 || (p[1] != '0' && p[1] != '1')) return "";
      uint32_t addr = (uint32_t)strtoul(p.c_str() + 3, nullptr, 16);
      if (p[0] == 'Z')
        breaks_.insert(addr);
      else
        breaks_.erase(addr);
      return "OK";
    }
    // No reply yet: run() sends the stop reply after the machine halts.
    case 'c': *res = true; return "";
    case 's': *res = *step = true; return "";
    case 'D': *detach = true; return "OK";
    case 'k': *detach = true; return "";
    case 'q':
      // 0x4000 is 16384 bytes.
      if (p.rfind("qSupported", 0) == 0) return "PacketSize=4000";
      if (p == "qAttached") return "1";
      // A single thread with id 1.
      if (p == "qC") return "QC1";
      if (p == "qfThreadInfo") return "m1";
      if (p == "qsThreadInfo") return "l";
      return "";
    case 'H': return "OK";
    case 'T': return "OK";
    default: return "";
  }
}

Stop GdbStub::run() {
  for (;;) {
    std::string p;
    // Neither Ctrl-C nor a read failure gets a reply.
    if (!get_packet(&p)) break;  // debugger went away: run on
    if (p == "\x03") continue;
    bool res = false, step = false, detach = false;
    std::string reply = handle(p, &res, &step, &detach);
    if (detach) {
      if (p[0] == 'D') put_packet(reply);
      break;
    }
    if (!res) {
      put_packet(reply);
      continue;
    }
    Stop why = resume(step);
    if (why != Stop::Break) {
      // An exit reports the low byte of the exit code as two hex digits (code 3 gives "W03"); any
      // other stop is reported as signal 9.
      put_packet(why == Stop::Exit ? "W" + std::string(1, "0123456789abcdef"[(m_.exit_code >> 4) & 15]) +
                                         "0123456789abcdef"[m_.exit_code & 15]
                                   : "X09");
      return why;
    }
    // A breakpoint or step stop is cleared so that the next resume starts clean.
    m_.stop_reason = Stop::None;
    put_packet("S05");
  }
  m_.stop_reason = Stop::None;
  // After a detach or a lost connection the machine runs on without the hook.
  return m_.run();
}

}  // namespace vxb
