// 16550A model: the serial driver's start-up checks, FIFOs with their trigger levels and
// time-out, overrun, interrupt priorities and the modem lines in loop-back.
#include <gtest/gtest.h>

#include "fake_host.h"

namespace vxb::test {
namespace {

constexpr uint32_t kUart0 = 0x406800, kUart2 = 0x406880;
enum : uint32_t { RBR = 0x00, IER = 0x04, IIR = 0x08, LCR = 0x0c, MCR = 0x10, LSR = 0x14,
                  MSR = 0x18, SCR = 0x1c };

struct SocUart : ::testing::Test {
  SocRig r;
  uint32_t rd(uint32_t reg, uint32_t base = kUart0) { return r.rd(base + reg); }
  void wr(uint32_t reg, uint32_t v, uint32_t base = kUart0) { r.wr(base + reg, v); }
};

// The driver's start-up sequence must find a working 16550A and set no work-around flags.
TEST_F(SocUart, DriverStartupChecksPass) {
  // FIFO clear and pending conditions read away.
  wr(IIR, 0x01); wr(IIR, 0x07); wr(IIR, 0x00);
  rd(LSR); rd(RBR); rd(IIR); rd(MSR);
  EXPECT_NE(rd(LSR), 0xffu);
  // THRE must be raised at once on enabling its interrupt, and again after re-enabling it.
  wr(IER, 0x02); rd(LCR);
  uint32_t iir1 = rd(IIR);
  wr(IER, 0x00);
  wr(IER, 0x02); rd(LCR);
  uint32_t iir2 = rd(IIR);
  wr(IER, 0x00);
  EXPECT_EQ(iir1 & 0x0f, 0x02u);
  EXPECT_EQ(iir2 & 0x0f, 0x02u);
  // TEMT with the THRE interrupt pending.
  wr(LCR, 0x03); wr(MCR, 0x0b);
  wr(IER, 0x02);
  uint32_t lsr = rd(LSR), iir = rd(IIR);
  wr(IER, 0x00);
  EXPECT_TRUE(lsr & 0x40);
  EXPECT_EQ(iir & 0x01, 0u);
  EXPECT_EQ(rd(LSR), 0x60u);
  EXPECT_EQ(rd(IIR) & 0x0f, 0x01u);
}

TEST_F(SocUart, TransmitsAtOnceProgrammedOrNot) {
  wr(RBR, 'a');                                       // before any set-up
  wr(LCR, 0x83); wr(RBR, 44); wr(IER, 0); wr(LCR, 0x03);  // divisor 44, 8N1
  EXPECT_EQ(rd(LCR), 0x03u);
  wr(LCR, 0x83);
  EXPECT_EQ(rd(RBR), 44u);                            // DLL, not the receive buffer
  EXPECT_EQ(rd(IER), 0u);                             // DLM
  wr(LCR, 0x03);
  EXPECT_EQ(rd(LSR), 0x60u);
  wr(RBR, 'b');
  wr(RBR, 'c', kUart2);
  EXPECT_EQ(r.host.out[0], "ab");
  EXPECT_EQ(r.host.out[2], "c");
  // THR empties at once, so each byte raises THRE again while its interrupt is on.
  wr(IER, 0x02);
  EXPECT_EQ(rd(IIR), 0x02u);
  EXPECT_EQ(rd(IIR), 0x01u);
  wr(RBR, 'd');
  EXPECT_EQ(rd(IIR), 0x02u);
}

TEST_F(SocUart, FifoTriggerAndCharacterTimeout) {
  wr(LCR, 0x83); wr(RBR, 44); wr(LCR, 0x03);
  wr(IIR, 0x81);  // FIFO on, trigger 8
  wr(IER, 0x01);
  for (int i = 0; i < 7; i++) ASSERT_TRUE(r.soc.uart_input(0, '0' + i));
  EXPECT_EQ(rd(IIR), 0xc1u);
  // Four characters of 10 bits at 5,062,500 / 44 baud, in 100 MHz cycles.
  uint64_t expect = (4ull * 10 * 16 * 44 * 100000000 + 80999999) / 81000000;
  EXPECT_EQ(r.next_event(), expect);
  r.host.now = expect - 1;
  r.advance();
  EXPECT_EQ(rd(IIR), 0xc1u);
  r.host.now = expect;
  r.advance();
  EXPECT_EQ(rd(IIR), 0xccu);
  EXPECT_EQ(rd(RBR), '0');  // a read restarts the time-out
  EXPECT_EQ(rd(IIR), 0xc1u);
  ASSERT_TRUE(r.soc.uart_input(0, '7'));
  ASSERT_TRUE(r.soc.uart_input(0, '8'));
  EXPECT_EQ(rd(IIR), 0xc4u);  // 8 bytes: at the trigger level
  std::string got;
  while (rd(LSR) & 0x01) got += static_cast<char>(rd(RBR));
  EXPECT_EQ(got, "12345678");
  EXPECT_EQ(rd(IIR), 0xc1u);
  EXPECT_EQ(r.next_event(), UINT64_MAX);
}

TEST_F(SocUart, HostInputWaitsWhenFull) {
  wr(IIR, 0x01);
  for (int i = 0; i < 16; i++) ASSERT_TRUE(r.soc.uart_input(0, 'a' + i));
  EXPECT_FALSE(r.soc.uart_input(0, 'z'));
  EXPECT_EQ(rd(LSR), 0x61u);  // no overrun: the host keeps the byte
  wr(IIR, 0x00);              // FIFO off: one holding register
  EXPECT_EQ(rd(LSR), 0x60u);  // switching the FIFO off emptied it
  EXPECT_TRUE(r.soc.uart_input(0, 'x'));
  EXPECT_FALSE(r.soc.uart_input(0, 'y'));
  EXPECT_FALSE(r.soc.uart_input(3, 'y'));
}

TEST_F(SocUart, LoopbackOverrun) {
  struct Case { uint32_t fcr; const char *kept; };
  for (Case c : {Case{0x01, "0123456789abcdef"}, Case{0x00, "g"}}) {
    SCOPED_TRACE(c.fcr);
    r.soc.reset(false);
    wr(MCR, 0x10);
    wr(IIR, c.fcr);
    wr(IER, 0x05);
    for (char ch : std::string("0123456789abcdefg")) wr(RBR, ch);
    EXPECT_TRUE(r.host.out[0].empty());
    EXPECT_FALSE(r.soc.uart_input(0, 'h'));  // the line is cut off in loop-back
    EXPECT_EQ(rd(IIR) & 0x0f, 0x06u);        // line status outranks received data
    EXPECT_EQ(rd(LSR), 0x63u);               // overrun, reported once
    EXPECT_EQ(rd(LSR), 0x61u);
    EXPECT_EQ(rd(IIR) & 0x0f, 0x04u);
    std::string got;
    while (rd(LSR) & 0x01) got += static_cast<char>(rd(RBR));
    EXPECT_EQ(got, c.kept);
  }
}

// Interrupt identification by priority: each row enables a set of sources with all of them
// pending and expects the highest.
TEST_F(SocUart, InterruptPriorities) {
  struct Case { uint32_t ier; uint32_t iir; };
  const Case cases[] = {{0x0f, 0xc6}, {0x0b, 0xc4}, {0x0a, 0xc2}, {0x08, 0xc0}, {0x00, 0xc1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.ier);
    r.soc.reset(false);
    wr(IIR, 0xc1);                       // trigger 14
    wr(MCR, 0x10);
    for (int i = 0; i < 17; i++) wr(RBR, 'a');  // 16 received (above trigger) and an overrun
    wr(MCR, 0x13);                       // DTR and RTS change: modem status pending
    wr(IER, c.ier);
    EXPECT_EQ(rd(IIR), c.iir);
  }
}

TEST_F(SocUart, ModemLinesInLoopback) {
  EXPECT_EQ(rd(MSR), 0xb0u);  // host end: CTS, DSR, CD
  wr(IER, 0x08);
  wr(MCR, 0x10);              // loop-back drops them all
  EXPECT_EQ(rd(IIR), 0x00u);
  EXPECT_EQ(rd(MSR), 0x0bu);
  wr(MCR, 0x1f);
  EXPECT_EQ(rd(MSR), 0xfbu);  // RI rising is no event
  wr(MCR, 0x1b);
  EXPECT_EQ(rd(MSR), 0xb4u);  // RI trailing edge
  EXPECT_EQ(rd(MSR), 0xb0u);
  EXPECT_EQ(rd(IIR), 0x01u);
  wr(SCR, 0x5a);
  EXPECT_EQ(rd(SCR), 0x5au);
}

TEST_F(SocUart, UpperByteReadsHaveNoSideEffect) {
  ASSERT_TRUE(r.soc.uart_input(0, 'q'));
  EXPECT_EQ(r.rd(kUart0 + 1, 1), 0u);
  EXPECT_EQ(r.rd(kUart0 + 2, 2), 0u);
  EXPECT_EQ(r.rd(kUart0, 1), 'q');
  EXPECT_EQ(rd(LSR), 0x60u);
}


// A UART that loses THRE: the first enable after reset raises it, a re-enable or a THR write
// does not, so the driver's start-up test sees iir1 pending and iir2 not. Other UARTs keep it.
TEST(SocUartLostThre, OnlyTheFirstEnableRaisesThre) {
  SocConfig cfg;
  cfg.uart_lost_thre = 1u << 0;
  SocRig r(cfg);
  auto iir = [&](uint32_t base) { return r.rd(base + IIR) & 0x0f; };
  r.wr(kUart0 + IER, 0x02);
  EXPECT_EQ(iir(kUart0), 0x02u);
  r.wr(kUart0 + IER, 0x00);
  r.wr(kUart0 + IER, 0x02);
  EXPECT_EQ(iir(kUart0), 0x01u);
  r.wr(kUart0 + RBR, 'x');
  EXPECT_EQ(iir(kUart0), 0x01u);
  EXPECT_EQ(r.host.out[0], "x");  // the byte still leaves
  r.wr(kUart2 + IER, 0x02);
  r.wr(kUart2 + IER, 0x00);
  r.wr(kUart2 + IER, 0x02);
  EXPECT_EQ(iir(kUart2), 0x02u);
  // A reset makes the first enable count again.
  r.soc.reset(false);
  r.wr(kUart0 + IER, 0x02);
  EXPECT_EQ(iir(kUart0), 0x02u);
}

// A host break queues a 0 byte that LSR reports with BI (and a line-status interrupt) when it
// reaches the top of the FIFO; reading LSR clears BI, the bytes around it stay in order.
TEST_F(SocUart, HostBreakQueuesZeroWithBreakIndication) {
  wr(IIR, 0x01);  // FIFO on, trigger 1 byte
  ASSERT_TRUE(r.soc.uart_input(0, 'a'));
  ASSERT_TRUE(r.soc.uart_break(0));
  ASSERT_TRUE(r.soc.uart_input(0, 'b'));
  wr(IER, 0x05);
  EXPECT_EQ(rd(LSR) & 0x11, 0x01u);  // 'a' on top: data, no break
  EXPECT_EQ(rd(RBR), uint32_t{'a'});
  EXPECT_EQ(rd(IIR) & 0x0f, 0x06u);  // the break byte on top raises line status
  EXPECT_EQ(rd(LSR) & 0x11, 0x11u);
  EXPECT_EQ(rd(LSR) & 0x11, 0x01u);  // BI was cleared by the read
  EXPECT_EQ(rd(RBR), 0u);
  EXPECT_EQ(rd(LSR) & 0x11, 0x01u);
  EXPECT_EQ(rd(RBR), uint32_t{'b'});
  EXPECT_EQ(rd(LSR) & 0x11, 0x00u);
}

// Without a FIFO a break needs the holding register free, like any byte.
TEST_F(SocUart, HostBreakWaitsWhenFull) {
  ASSERT_TRUE(r.soc.uart_input(0, 'a'));
  EXPECT_FALSE(r.soc.uart_break(0));
  EXPECT_EQ(rd(RBR), uint32_t{'a'});
  EXPECT_TRUE(r.soc.uart_break(0));
}

}  // namespace
}  // namespace vxb::test
