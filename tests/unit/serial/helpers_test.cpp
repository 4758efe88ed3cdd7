// Rates, divisors and drain time-outs of serial ports, console option strings and early-console
// addresses.
#include <gtest/gtest.h>

#include <cstring>

#include <vorex/serial_core.h>
#include <vorex/tty_termios.h>

namespace {

// A zeroed uart_port with the given clock and flags and a FIFO of 16 entries.
struct Port {
  uart_port p{};
  explicit Port(unsigned int clk = 81000000, u32 flags = 0) {
    p.uartclk = clk;
    p.flags = flags;
    p.fifosize = 16;
  }
};

// The standard termios with the rate encoded as both the input and the output speed.
ktermios at(speed_t rate) {
  ktermios t = tty_std_termios;
  tty_termios_encode_baud_rate(&t, rate, rate);
  return t;
}

// The divisor is uartclk / (16 × rate) rounded to the nearest: 81000000 / 1843200 = 43.9 gives 44,
// and 1843200 / 153600 = 12. With flags 0x30 set, a request for 38400 returns custom_divisor
// instead, while other rates are divided as usual.
TEST(SerialRate, DivisorRoundsToNearest) {
  Port pc(1843200), soc(81000000);
  EXPECT_EQ(1u, uart_get_divisor(&pc.p, 115200));
  EXPECT_EQ(44u, uart_get_divisor(&soc.p, 115200));  // 43.9
  EXPECT_EQ(12u, uart_get_divisor(&pc.p, 9600));
  EXPECT_EQ(0u, uart_get_divisor(&soc.p, 0));  // no rate: nothing divided
  Port cust(81000000, 0x30);
  cust.p.custom_divisor = 77;
  EXPECT_EQ(77u, uart_get_divisor(&cust.p, 38400));
  EXPECT_EQ(44u, uart_get_divisor(&cust.p, 115200));
}

TEST(SerialRate, ChoosesRateWithinLimits) {
  // min = 81000000 / 0xFFFF0 = 77 and max = 81810000 / 16 = 5113125.
  const unsigned int min = 81000000 / 0xFFFF0, max = (81000000 + 810000) / 16;
  struct Case {
    u32 spd_flags;
    speed_t req;
    bool with_old;
    speed_t old;
    unsigned int want;
    speed_t encoded;  // the termios rate afterwards
  } cases[] = {
      {0x20, 38400, false, 0, 115200, 38400},     // speed bits replace 38400, termios untouched
      {0x10, 38400, false, 0, 57600, 38400},
      {0x1010, 38400, false, 0, 460800, 38400},
      {0, 9600, false, 0, 9600, 9600},
      {0, 6000000, false, 0, max - 1, max - 1},   // above max: re-encoded as max - 1
      {0, 6000000, true, 19200, 19200, 19200},    // the old rate wins and is encoded
      {0, 50, false, 0, 78, 78},                  // below min (77): min + 1 is encoded and taken
  };
  // Each case starts from a fresh port and termios, and the old termios is passed only when
  // with_old is set. The rate left in t is checked as well as the one returned.
  for (const Case &c : cases) {
    Port port(81000000, c.spd_flags);
    ktermios t = at(c.req), old = at(c.old);
    unsigned int got = uart_get_baud_rate(&port.p, &t, c.with_old ? &old : nullptr, min, max);
    EXPECT_EQ(c.want, got) << c.req;
    EXPECT_EQ(c.encoded, tty_termios_baud_rate(&t)) << c.req;
  }
}

TEST(SerialRate, HangupRateIs9600WhenAllowed) {
  Port port;
  ktermios t = tty_std_termios;
  // Clearing CBAUD selects B0. The call answers 9600, which is inside the 300 to 115200 limits,
  // while the termios rate stays 0.
  t.c_cflag &= ~CBAUD;  // B0
  EXPECT_EQ(9600u, uart_get_baud_rate(&port.p, &t, nullptr, 300, 115200));
  EXPECT_EQ(0u, tty_termios_baud_rate(&t));
}

TEST(SerialRate, DrainTimeout) {
  Port port;
  // 160 = 16 FIFO entries × 10 bits of an 8N1 frame, so 1000 × 160 / 9600 + 20 = 16 + 20 = 36. Two
  // stop bits and parity make 12 bits (192), and CS5 with one stop bit makes 7 bits (112).
  uart_update_timeout(&port.p, CS8 | CREAD, 9600);
  EXPECT_EQ(36u, port.p.timeout);  // 1000 * 160 / 9600 + 20
  uart_update_timeout(&port.p, CS8 | CSTOPB | PARENB, 9600);
  EXPECT_EQ(1000u * 192 / 9600 + 20, port.p.timeout);
  uart_update_timeout(&port.p, 0x00, 115200);  // CS5
  EXPECT_EQ(1000u * 112 / 115200 + 20, port.p.timeout);
  uart_update_timeout(&port.p, CS8, 0);  // no rate: only the margin
  EXPECT_EQ(20u, port.p.timeout);
}

TEST(SerialConsole, ParsesOptionStrings) {
  struct Case {
    const char *text;
    int baud, parity, bits, flow;
  } cases[] = {
      {"9600", 9600, 'n', 8, 'n'},
      {"115200o7", 115200, 'o', 7, 'n'},
      {"115200n8r", 115200, 'n', 8, 'r'},
      {"", 0, 'n', 8, 'n'},
  };
  for (const Case &c : cases) {
    // Each parse starts from these values. The baud is overwritten even for an empty string, which
    // gives 0, while parity, bits and flow change only when the string has them.
    int baud = 1, parity = 'n', bits = 8, flow = 'n';
    uart_parse_options(c.text, &baud, &parity, &bits, &flow);
    EXPECT_EQ(c.baud, baud) << c.text;
    EXPECT_EQ(c.parity, parity) << c.text;
    EXPECT_EQ(c.bits, bits) << c.text;
    EXPECT_EQ(c.flow, flow) << c.text;
  }
}

// record_termios copies what uart_set_options passes to set_termios, so the test can read the
// c_cflag it built.
ktermios applied;
void record_termios(uart_port *, ktermios *t, ktermios *) { applied = *t; }

TEST(SerialConsole, SetOptionsBuildsTermios) {
  uart_hw_ops ops{};
  ops.set_termios = record_termios;
  Port port;
  port.p.ops = &ops;
  console con{};
  struct Case {
    int baud, parity, bits, flow;
    tcflag_t cflag;
  } cases[] = {
      {115200, 'n', 8, 'n', 0x1CB2},
      {115200, 'o', 7, 'r', 0x80001000u | 0x2 | 0x20 | CREAD | HUPCL | CLOCAL | PARENB | PARODD},
      {9600, 'E', 8, 'n', 0xD | CS8 | CREAD | HUPCL | CLOCAL | PARENB},
  };
  // The same cflag must reach both set_termios and the console's cflag, and DTR is raised in mctrl
  // each time.
  for (const Case &c : cases) {
    EXPECT_EQ(0, uart_set_options(&port.p, &con, c.baud, c.parity, c.bits, c.flow));
    EXPECT_EQ(c.cflag, applied.c_cflag) << c.baud;
    EXPECT_EQ(c.cflag, (tcflag_t)con.cflag);
    EXPECT_TRUE(port.p.mctrl & TIOCM_DTR);
  }
}

TEST(SerialConsole, WriteAddsCarriageReturns) {
  // Static, so the capture-less lambda, which converts to a plain function pointer, can still
  // append to it.
  static std::string out;
  out.clear();
  Port port;
  uart_console_write(&port.p, "a\nb\n", 4, [](uart_port *, int c) { out.push_back((char)c); });
  EXPECT_EQ("a\r\nb\r\n", out);
}

// A bare address gives the same iotype as plain mmio (2). mmio32 and mmio32native give 3, mmio32be
// 6, mmio16 7 and io 0. The address follows C base prefixes, so 010 is 8, and rest points at the
// text after the second comma or is null.
TEST(SerialEarlycon, ParsesAddresses) {
  struct Case {
    const char *text;
    int ret;
    unsigned char iotype;
    u32 addr;
    const char *rest;
  } cases[] = {
      {"mmio32,0xfe000000,115200n8", 0, 3, 0xfe000000, "115200n8"},
      {"0xfe000000", 0, 2, 0xfe000000, nullptr},
      {"mmio,0x10406800", 0, 2, 0x10406800, nullptr},
      {"mmio16,0x1000,9600", 0, 7, 0x1000, "9600"},
      {"mmio32be,0x2000", 0, 6, 0x2000, nullptr},
      {"mmio32native,0x3000,x", 0, 3, 0x3000, "x"},
      {"io,0x3f8,9600n8", 0, 0, 0x3f8, "9600n8"},
      {"io,010", 0, 0, 8, nullptr},  // leading 0: octal
      {"ttyS0", -EINVAL, 0xff, 0, nullptr},
      {"mmio64,0x1", -EINVAL, 0xff, 0, nullptr},
  };
  for (const Case &c : cases) {
    char buf[64];
    // The parser takes a non-const char *, so the literal is first copied into a writable buffer.
    strcpy(buf, c.text);
    unsigned char iotype = 0xff;
    u32 addr = 0;
    // A non-null dummy, so a null rest afterwards shows that the parser wrote it.
    char *rest = reinterpret_cast<char *>(1);
    EXPECT_EQ(c.ret, uart_parse_earlycon(buf, &iotype, &addr, &rest)) << c.text;
    // On an error only the return code is checked.
    if (c.ret) continue;
    EXPECT_EQ(c.iotype, iotype) << c.text;
    EXPECT_EQ(c.addr, addr) << c.text;
    if (c.rest)
      EXPECT_STREQ(c.rest, rest) << c.text;
    else
      EXPECT_EQ(nullptr, rest) << c.text;
  }
}

// The exact record sizes are checked: 60 bytes for serial_struct and 32 for serial_rs485.
TEST(SerialRecords, SerialInformationLayout) {
  EXPECT_EQ(60u, sizeof(serial_struct));
  EXPECT_EQ(32u, sizeof(serial_rs485));
}

}  // namespace
