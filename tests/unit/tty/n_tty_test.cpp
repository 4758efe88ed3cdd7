// N_TTY's receive, read and output paths on a line whose driver records what it is given and
// takes at most `nt_room` bytes, natively. Signals to the foreground group are recorded by the
// bed's kill_pgrp.
#include <gtest/gtest.h>

#include "task_fixture.h"
#include "tty_host.h"

#include <string>
#include <vector>

#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/fs.h>
#include <vorex/pid.h>
#include <vorex/poll.h>
#include <vorex/signal.h>
#include <vorex/tty.h>
#include <vorex/tty_flip.h>

namespace {

std::string nt_out;  // everything the driver was given
int nt_room;         // the write room the driver reports; what it takes at most

int nt_write(struct tty_struct *, const unsigned char *buf, int count) {
  int n = std::min(count, nt_room);
  nt_out.append(reinterpret_cast<const char *>(buf), size_t(n));
  nt_room -= n;
  return n;
}
int nt_write_room(struct tty_struct *) { return nt_room; }
const struct tty_operations nt_driver_ops = [] {
  struct tty_operations o = {};
  o.write = nt_write;
  o.write_room = nt_write_room;
  return o;
}();

const struct file_operations nt_fops = {};

struct NTty : ::testing::Test {
  struct tty_driver driver = {};
  struct tty_port port = {};
  struct tty_struct *tty = nullptr;
  struct file file = {};
  struct pid fg = {};

  void SetUp() override {
    nt_out.clear();
    nt_room = 1 << 20;
    tty_host::signals.clear();
    n_tty_init();
    driver.magic = TTY_DRIVER_MAGIC;
    atomic_set(&driver.kref, 2);
    driver.name = "ttyT";
    driver.type = TTY_DRIVER_TYPE_SERIAL;
    driver.ops = &nt_driver_ops;
    tty = alloc_tty_struct(&driver, 0);
    ASSERT_NE(nullptr, tty);
    tty->termios = tty_std_termios;
    tty_buffer_init(&port);
    tty->port = &port;
    port.itty = tty;
    ASSERT_EQ(0, tty_ldisc_setup(tty, nullptr));
    atomic_set(&fg.count, 1);
    set_pgrp(&fg);
    file.f_op = &nt_fops;
    file.f_flags = O_NONBLOCK;
  }
  void TearDown() override {
    set_pgrp(nullptr);
    tty_ldisc_release(tty);
    tty_buffer_free_all(&port);
    free_tty_struct(tty);
  }
  void set_pgrp(struct pid *p) {
    spin_lock(&tty->ctrl_lock);
    tty->pgrp = p;
    spin_unlock(&tty->ctrl_lock);
  }
  // Changes the settings as TCSETS does.
  template <typename F> void termios(F change) {
    struct ktermios t = tty->termios;
    change(t);
    tty_set_termios(tty, &t);
  }
  int feed(const std::string &bytes, const std::vector<char> &flags = {}) {
    return n_tty_receive_buf2(tty, reinterpret_cast<const unsigned char *>(bytes.data()),
                              flags.empty() ? nullptr : flags.data(), int(bytes.size()));
  }
  // One read of at most n bytes: the bytes, or "<err N>" for an error.
  std::string read(size_t n = 4096) {
    std::vector<unsigned char> buf(n + 1);
    long r = tty->ldisc->ops->read(tty, &file, buf.data(), n);
    if (r < 0) return "<err " + std::to_string(-r) + ">";
    return std::string(reinterpret_cast<char *>(buf.data()), size_t(r));
  }
  long write(const std::string &s) {
    return tty->ldisc->ops->write(tty, &file, reinterpret_cast<const unsigned char *>(s.data()), s.size());
  }
  unsigned int poll() { return tty->ldisc->ops->poll(tty, &file, nullptr); }
};

// A table of sessions: settings changed, input fed, then what successive reads return, what
// was echoed and which signals went to the foreground group.
struct NCase {
  const char *name;
  tcflag_t iflag_set, lflag_set, lflag_clear, oflag_set;
  std::string input;
  std::vector<char> flags;
  std::vector<size_t> read_sizes;
  std::vector<std::string> reads;
  std::string echo;
  std::vector<int> signals;
};

TEST_F(NTty, ReceiveAndReadTable) {
  const std::string erase(1, 127), eof(1, 4), kill(1, 21), intr(1, 3);
  const NCase cases[] = {
      {"5-byte reads of one line", 0, 0, ECHO, 0, "abcdefg\n", {}, {5, 5, 5}, {"abcde", "fg\n", "<err 11>"}, "", {}},
      {"line ended by EOF, then EOF alone", 0, 0, ECHO, 0, "ab" + eof + eof, {}, {10, 10, 10}, {"ab", "", "<err 11>"},
       "", {}},
      {"erase with ECHOE and ONLCR", 0, 0, 0, 0, "ab" + erase + "c\n", {}, {10}, {"ac\n"}, "ab\b \bc\r\n", {}},
      {"IUTF8: one erase takes the whole character", IUTF8, 0, 0, 0, "\xC3\xA9" + erase + "\n", {}, {10}, {"\n"},
       "\xC3\xA9\b \b\r\n", {}},
      {"a lone continuation byte is not erased", IUTF8, 0, 0, 0, "\xA9" + erase + "\n", {}, {10}, {"\xA9\n"},
       "\xA9\r\n", {}},
      // The flush takes the line's echoes not yet sent with it.
      {"^C with ECHOCTL flushes the line", 0, 0, 0, 0, "ab" + intr + "c\n", {}, {10}, {"c\n"}, "^Cc\r\n", {SIGINT}},
      {"^C with NOFLSH keeps the line", 0, NOFLSH, 0, 0, "ab" + intr + "c\n", {}, {10}, {"abc\n"}, "ab^Cc\r\n",
       {SIGINT}},
      {"KILL without ECHOE echoes the character and a newline", 0, 0, ECHOE, 0, "ab" + kill + "c\n", {}, {10},
       {"c\n"}, "ab^U\r\nc\r\n", {}},
      {"KILL with ECHOKE and ECHOE erases visibly", 0, 0, 0, 0, "ab" + kill + "\n", {}, {10}, {"\n"},
       "ab\b \b\b \b\r\n", {}},
      {"PARMRK: 0xFF doubled, parity error marked", PARMRK | INPCK, 0, ICANON | ECHO, 0, "\xFFx", {0, TTY_PARITY},
       {10}, {std::string("\xFF\xFF\xFF\x00x", 5)}, "", {}},
      {"break with BRKINT", BRKINT, 0, ICANON | ECHO, 0, std::string(1, '\0'), {TTY_BREAK}, {10}, {""}, "",
       {SIGINT}},
      {"break with IGNBRK", IGNBRK, 0, ICANON | ECHO, 0, std::string(1, '\0'), {TTY_BREAK}, {10}, {""}, "",
       {}},
      {"an unknown flag drops the byte", 0, 0, ICANON | ECHO, 0, "xy", {7, 0}, {10}, {"y"}, "", {}},
      {"LNEXT takes ^C literally", 0, 0, 0, 0, std::string(1, 22) + intr + "\n", {}, {10}, {intr + "\n"},
       "^\b^C\r\n", {}},
      {"WERASE removes the last word", 0, 0, 0, 0, "ab cd" + std::string(1, 23) + "\n", {}, {10}, {"ab \n"},
       "ab cd\b \b\b \b\r\n", {}},
  };
  for (const NCase &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    termios([&](ktermios &t) {
      t.c_iflag |= c.iflag_set;
      t.c_lflag = (t.c_lflag | c.lflag_set) & ~c.lflag_clear;
      t.c_oflag |= c.oflag_set;
      t.c_cc[VMIN] = 0;
    });
    nt_out.clear();
    EXPECT_EQ(int(c.input.size()), feed(c.input, c.flags));
    for (size_t i = 0; i < c.reads.size(); i++) EXPECT_EQ(c.reads[i], read(c.read_sizes[i])) << "read " << i;
    EXPECT_EQ(c.echo, nt_out);
    std::vector<int> sigs;
    for (auto &s : tty_host::signals) {
      EXPECT_EQ(&fg, s.first);
      sigs.push_back(s.second);
    }
    EXPECT_EQ(c.signals, sigs);
  }
}

// Two lines in the ring: a read that exactly fills with the first line's text must leave its
// newline as a line end, so the next read stops there and does not run into the second line.
TEST_F(NTty, ReadFillingTheBufferKeepsTheLineEnd) {
  feed("abc\ndef\n");
  EXPECT_EQ("abc", read(3));
  EXPECT_EQ("\n", read(10));
  EXPECT_EQ("def\n", read(10));
  // An EOF mark right after a line that exactly fills the buffer goes with it.
  feed("xy" + std::string(1, 4) + "z\n");
  EXPECT_EQ("xy", read(2));
  EXPECT_EQ("z\n", read(10));
}

TEST_F(NTty, FullCanonicalLineKeepsRoomForItsEnd) {
  termios([](ktermios &t) { t.c_lflag &= ~ECHO; });
  std::string line(4096, 'x');
  line[4094] = 'y';
  line[4095] = 'z';
  EXPECT_EQ(4096, feed(line));
  EXPECT_EQ(1u, tty->receive_room);
  // Each new byte replaces the newest; erase and the line end still arrive.
  feed("w");
  feed(std::string(1, 127));
  feed("\n");
  std::string got = read(8192);
  ASSERT_EQ(4095u, got.size());
  // The byte that arrived into the full line ("w") went; the erase took "y".
  EXPECT_EQ(std::string(4094, 'x') + "\n", got);
  EXPECT_EQ("<err 11>", read());
}

TEST_F(NTty, RawBytesBecomeOneLineWhenCanonicalModeStarts) {
  termios([](ktermios &t) { t.c_lflag &= ~(ICANON | ECHO); });
  feed("abc");
  termios([](ktermios &t) { t.c_lflag |= ICANON; });
  unsigned int inq = 0;
  EXPECT_EQ(0, tty->ldisc->ops->ioctl(tty, &file, TIOCINQ, reinterpret_cast<unsigned long>(&inq)));
  EXPECT_EQ(3u, inq);
  EXPECT_EQ("abc", read(10));
  EXPECT_EQ("<err 11>", read(10));
}

TEST_F(NTty, EchoesDroppedWholeWhenTheTerminalTakesNothing) {
  nt_room = 0;
  // 1100 control characters echo as 2-byte ops, then plain bytes: more than the ring holds.
  std::string in(1100, '\x01');
  in += std::string(2000, 'a');
  termios([](ktermios &t) { t.c_lflag &= ~ICANON; });
  EXPECT_EQ(int(in.size()), feed(in));
  EXPECT_EQ("", nt_out);
  nt_room = 1 << 20;
  termios([](ktermios &t) { t.c_lflag |= ICANON; });
  process_echoes(tty);
  // What is left starts on an op boundary: whole "^A" pairs, then the a's, never a lone "A".
  ASSERT_FALSE(nt_out.empty());
  size_t carets = 0;
  while (carets * 2 < nt_out.size() && nt_out.compare(carets * 2, 2, "^A") == 0) carets++;
  EXPECT_EQ(std::string(nt_out.size() - carets * 2, 'a'), nt_out.substr(carets * 2));
  EXPECT_LT(nt_out.size(), in.size() + 1100);
}

TEST_F(NTty, OutputProcessing) {
  termios([](ktermios &t) { t.c_oflag |= XTABS; });
  EXPECT_EQ(7, write("abcde\tx"));
  EXPECT_EQ("abcde   x", nt_out);
  nt_out.clear();
  // ONLCR needs two bytes of nt_room for "\n": with one it waits.
  nt_room = 2;
  EXPECT_EQ(1, write("q\n"));
  EXPECT_EQ("q", nt_out);
  nt_room = 1;
  EXPECT_EQ(-EAGAIN, write("\n"));
  nt_room = 2;
  EXPECT_EQ(1, write("\n"));
  EXPECT_EQ("q\r\n", nt_out);
  nt_out.clear();
  nt_room = 100;
  termios([](ktermios &t) { t.c_oflag |= OLCUC | OCRNL; });
  EXPECT_EQ(3, write("a\rb"));
  EXPECT_EQ("A\nB", nt_out);
  nt_out.clear();
  termios([](ktermios &t) { t.c_oflag = ONLCR; });  // no OPOST: as is
  EXPECT_EQ(2, write("a\n"));
  EXPECT_EQ("a\n", nt_out);
}

TEST_F(NTty, ReadLimitsAndPoll) {
  termios([](ktermios &t) {
    t.c_lflag &= ~(ICANON | ECHO);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
  });
  file.f_flags = 0;  // blocking, but VMIN 0 VTIME 0 returns at once
  EXPECT_EQ("", read(10));
  termios([](ktermios &t) { t.c_cc[VTIME] = 5; });
  EXPECT_EQ("", read(10));  // the time runs nt_out (jiffy sleeps return at once here)
  feed("z");
  EXPECT_EQ("z", read(10));

  termios([](ktermios &t) {
    t.c_cc[VMIN] = 4;
    t.c_cc[VTIME] = 0;
  });
  feed("abc");
  EXPECT_EQ(0u, poll() & POLLIN);
  feed("d");
  EXPECT_EQ(unsigned(POLLIN | POLLRDNORM), poll() & (POLLIN | POLLRDNORM));
  EXPECT_EQ("abcd", read(10));
  EXPECT_TRUE(poll() & POLLOUT);
  nt_room = 0;
  EXPECT_FALSE(poll() & POLLOUT);
}

}  // namespace
