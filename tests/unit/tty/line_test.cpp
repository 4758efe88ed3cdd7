// Flip buffers, the discipline registry and switching, and the termios ioctls on a line built
// from a small test driver, natively. Work items do not run here: the tests call the flush
// work's function themselves.
#include <gtest/gtest.h>

#include "task_fixture.h"

#include <string>
#include <vector>

#include <vorex/errno.h>
#include <vorex/slab.h>
#include <vorex/tty.h>

namespace {

int test_write(struct tty_struct *, const unsigned char *, int count) { return count; }
const struct tty_operations test_ops = [] {
  struct tty_operations o = {};
  o.write = test_write;
  return o;
}();

// A discipline that records what it receives and has room for `take` more bytes.
struct recorder {
  std::string got;
  int take = 1 << 30;
  int opens = 0, closes = 0, open_error = 0;
};
recorder rec;

int rec_open(struct tty_struct *) {
  rec.opens++;
  return rec.open_error;
}
void rec_close(struct tty_struct *) { rec.closes++; }
int rec_receive(struct tty_struct *, const unsigned char *cp, const char *fp, int count) {
  int n = std::min(count, rec.take);
  rec.take -= n;
  for (int i = 0; i < n; i++) {
    rec.got += char(cp[i]);
    if (fp && fp[i]) rec.got += '!';
  }
  return n;
}
struct tty_ldisc_ops rec_ops = [] {
  struct tty_ldisc_ops o = {};
  o.magic = TTY_LDISC_MAGIC;
  o.name = "rec";
  o.open = rec_open;
  o.close = rec_close;
  o.receive_buf2 = rec_receive;
  return o;
}();

struct Line : ::testing::Test {
  struct tty_driver driver = {};
  struct tty_port port = {};
  struct tty_struct *tty = nullptr;

  void SetUp() override {
    rec = recorder();
    n_tty_init();
    driver.magic = TTY_DRIVER_MAGIC;
    atomic_set(&driver.kref, 2);  // never destroyed by the test
    driver.name = "ttyT";
    driver.ops = &test_ops;
    driver.init_termios = tty_std_termios;
    tty = alloc_tty_struct(&driver, 0);
    ASSERT_NE(nullptr, tty);
    tty->termios = tty_std_termios;
    tty_buffer_init(&port);
    tty->port = &port;
    port.itty = tty;
    ASSERT_EQ(0, tty_ldisc_setup(tty, nullptr));
  }
  void TearDown() override {
    tty_ldisc_release(tty);
    tty_buffer_free_all(&port);
    free_tty_struct(tty);
    tty_unregister_ldisc(5);
  }
  void use_recorder() { ASSERT_EQ(0, tty_register_ldisc(5, &rec_ops)); ASSERT_EQ(0, tty_set_ldisc(tty, 5)); }
  void run_flush() { flush_to_ldisc(&port.buf.work); }
  int chunks() {
    int n = 0;
    for (struct tty_buffer *b = port.buf.head; b; b = b->next) n += b->size > 0;
    return n;
  }
};

TEST_F(Line, InsertionStepsAndFlagAreas) {
  std::vector<unsigned char> data(3000, 'a');
  EXPECT_EQ(3000, tty_insert_flip_string(&port, data.data(), data.size()));
  // Steps of 1792: the first allocates a 1792-byte chunk without a flag area, which holds
  // twice that many characters, so the second step fits into it too.
  struct tty_buffer *first = port.buf.sentinel.next;
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(first, port.buf.tail);
  EXPECT_EQ(1792, first->size);
  EXPECT_EQ(TTYB_NORMAL, first->flags);
  EXPECT_EQ(3000, first->used);
  EXPECT_EQ(1792, atomic_read(&port.buf.mem_used));
  // A flagged byte after normal input needs a chunk with a flag area.
  EXPECT_EQ(1, tty_insert_flip_char(&port, 'x', 2));
  EXPECT_NE(first, port.buf.tail);
  EXPECT_EQ(0, port.buf.tail->flags);
  EXPECT_EQ(256, port.buf.tail->size);
  EXPECT_EQ(2, *flag_buf_ptr(port.buf.tail, 0));
  EXPECT_EQ(3000, first->commit);  // published when the new tail was linked
  EXPECT_EQ(2, chunks());

  EXPECT_EQ(-EINVAL, tty_buffer_set_limit(&port, 255));
  EXPECT_EQ(0, tty_buffer_set_limit(&port, 256));
  EXPECT_EQ(0, tty_buffer_space_avail(&port));
  // Over the limit nothing new is allocated: the rest of the tail is all there is.
  std::vector<unsigned char> more(1000, 'b');
  EXPECT_EQ(255, tty_insert_flip_string_fixed_flag(&port, more.data(), 1, more.size()));
}

TEST_F(Line, PushHandsBytesToTheDisciplineAndResumesWhereItStopped) {
  use_recorder();
  std::string in;
  for (int i = 0; i < 100; i++) in += char('A' + i % 26);
  tty_insert_flip_string(&port, reinterpret_cast<const unsigned char *>(in.data()), in.size());
  run_flush();
  EXPECT_EQ("", rec.got);  // not pushed: invisible
  tty_flip_buffer_push(&port);
  rec.take = 10;
  run_flush();
  EXPECT_EQ(in.substr(0, 10), rec.got);
  rec.take = 1 << 30;
  tty_buffer_restart_work(&port);
  // The restart queues the work; here it runs by hand.
  run_flush();
  EXPECT_EQ(in, rec.got);

  // Flags travel with the bytes.
  rec.got.clear();
  const unsigned char cs[] = {'p', 'q'};
  const char fs[] = {0, 3};
  EXPECT_EQ(2, tty_insert_flip_string_flags(&port, cs, fs, 2));
  tty_flip_buffer_push(&port);
  run_flush();
  EXPECT_EQ("pq!", rec.got);
}

TEST_F(Line, FlushDropsPushedInputButKeepsUnpushed) {
  use_recorder();
  tty_insert_flip_string(&port, reinterpret_cast<const unsigned char *>("old"), 3);
  tty_flip_buffer_push(&port);
  tty_insert_flip_string(&port, reinterpret_cast<const unsigned char *>("new"), 3);
  tty_buffer_flush(tty, nullptr);
  run_flush();
  EXPECT_EQ("", rec.got);
  tty_flip_buffer_push(&port);
  run_flush();
  EXPECT_EQ("new", rec.got);
}

TEST_F(Line, RegistryAndProcText) {
  char text[256];
  size_t n = tty_ldiscs_format(text, sizeof(text));
  EXPECT_EQ("n_tty       0\n", std::string(text, n));
  EXPECT_EQ(-EINVAL, tty_register_ldisc(30, &rec_ops));
  EXPECT_EQ(-EINVAL, tty_register_ldisc(-1, &rec_ops));
  EXPECT_EQ(-EINVAL, tty_unregister_ldisc(30));
  EXPECT_EQ(-EBUSY, tty_unregister_ldisc(N_TTY));  // this line uses it
  EXPECT_EQ(-EINVAL, tty_set_ldisc(tty, 30));
  EXPECT_EQ(-EINVAL, tty_set_ldisc(tty, -1));
  EXPECT_EQ(-EINVAL, tty_set_ldisc(tty, 7));  // nothing registered, no module loader
}

TEST_F(Line, SwitchingAndFallBack) {
  use_recorder();
  EXPECT_EQ(5, tty->termios.c_line);
  EXPECT_EQ(1, rec.opens);
  // The current number: nothing is reopened.
  EXPECT_EQ(0, tty_set_ldisc(tty, 5));
  EXPECT_EQ(1, rec.opens);
  EXPECT_EQ(0, rec.closes);
  // Back to N_TTY, then a switch whose open fails keeps the old discipline open.
  EXPECT_EQ(0, tty_set_ldisc(tty, N_TTY));
  EXPECT_EQ(1, rec.closes);
  rec.open_error = -ENOSPC;
  EXPECT_EQ(-ENOSPC, tty_set_ldisc(tty, 5));
  ASSERT_NE(nullptr, tty->ldisc);
  EXPECT_EQ(&tty_ldisc_N_TTY, tty->ldisc->ops);
  EXPECT_EQ(N_TTY, tty->termios.c_line);
  EXPECT_TRUE(tty_test_flag(tty, TTY_LDISC_OPEN));
  EXPECT_EQ(0, rec_ops.refcount);
  EXPECT_EQ(0, tty_unregister_ldisc(5));
  EXPECT_EQ(0, atomic_read(&tty->ldisc_sem.count));
}

TEST_F(Line, HungUpLineRefusesSwitch) {
  ASSERT_EQ(0, tty_register_ldisc(5, &rec_ops));
  tty_set_flag(tty, TTY_HUPPED);
  EXPECT_EQ(-EIO, tty_set_ldisc(tty, 5));
  EXPECT_EQ(0, rec_ops.refcount);
  tty_ldisc_hangup(tty, false);
  EXPECT_EQ(nullptr, tty->ldisc);
  EXPECT_EQ(-EIO, tty_set_ldisc(tty, 5));
  EXPECT_EQ(nullptr, tty_ldisc_ref(tty));
  EXPECT_EQ(0, tty_ldisc_reinit(tty, N_TTY));
  EXPECT_NE(nullptr, tty->ldisc);
}

// ioctl numbers as user space passes them.
constexpr unsigned TCGETS = 0x540D, TCSETS = 0x540E, TCFLSH = 0x5407, TIOCSETP = 0x7409, TCGETA = 0x5401,
                   TCGETS2 = 0x4030542A, TIOCSSOFTCAR = 0x5482, TCXONC = 0x5406;

TEST_F(Line, TermiosIoctls) {
  auto arg = [](void *p) { return reinterpret_cast<unsigned long>(p); };
  termios t{};
  ASSERT_EQ(0, n_tty_ioctl_helper(tty, nullptr, TCGETS, arg(&t)));
  EXPECT_EQ(0xB3Bu, t.c_lflag);
  // A lock mask with ECHO keeps ECHO across TCSETS.
  tty->termios_locked.c_lflag = ECHO;
  t.c_lflag &= ~tcflag_t(ECHO | ICANON);
  ASSERT_EQ(0, n_tty_ioctl_helper(tty, nullptr, TCSETS, arg(&t)));
  EXPECT_TRUE(tty->termios.c_lflag & ECHO);
  EXPECT_FALSE(tty->termios.c_lflag & ICANON);
  tty->termios_locked.c_lflag = 0;
  // Without set_termios in the driver the hardware bits stay.
  t.c_cflag = (t.c_cflag & ~tcflag_t(CBAUD)) | 0xD;
  ASSERT_EQ(0, n_tty_ioctl_helper(tty, nullptr, TCSETS, arg(&t)));
  EXPECT_EQ(38400u, tty_get_baud_rate(tty));

  sgttyb sg{0, 0, 127, 21, 0x20};
  ASSERT_EQ(0, n_tty_ioctl_helper(tty, nullptr, TIOCSETP, arg(&sg)));
  EXPECT_EQ(0u, tty->termios.c_iflag);
  EXPECT_EQ(0u, tty->termios.c_lflag & (ISIG | ICANON));
  EXPECT_EQ(1, tty->termios.c_cc[VMIN]);
  EXPECT_EQ(0, tty->termios.c_cc[VTIME]);

  ktermios k2{};
  ASSERT_EQ(0, n_tty_ioctl_helper(tty, nullptr, TCGETS2, arg(&k2)));
  EXPECT_EQ(38400u, k2.c_ospeed);
  termio tio{};
  ASSERT_EQ(0, n_tty_ioctl_helper(tty, nullptr, TCGETA, arg(&tio)));
  EXPECT_EQ(0u, tio.c_iflag);

  EXPECT_EQ(-EINVAL, n_tty_ioctl_helper(tty, nullptr, TCFLSH, 5));
  EXPECT_EQ(0, n_tty_ioctl_helper(tty, nullptr, TCFLSH, 2));
  EXPECT_EQ(-EINVAL, n_tty_ioctl_helper(tty, nullptr, TCXONC, 7));
  tty->termios.c_cc[VSTOP] = 0;
  EXPECT_EQ(0, n_tty_ioctl_helper(tty, nullptr, TCXONC, 2));  // nothing to send
  EXPECT_EQ(0, n_tty_ioctl_helper(tty, nullptr, TCXONC, 0));
  EXPECT_TRUE(tty->stopped && tty->flow_stopped);
  EXPECT_EQ(0, n_tty_ioctl_helper(tty, nullptr, TCXONC, 1));
  EXPECT_FALSE(tty->stopped || tty->flow_stopped);
  int one = 1;
  EXPECT_EQ(0, n_tty_ioctl_helper(tty, nullptr, TIOCSSOFTCAR, arg(&one)));
  EXPECT_TRUE(tty->termios.c_cflag & CLOCAL);
  EXPECT_EQ(-515, n_tty_ioctl_helper(tty, nullptr, 0x5499, 0));
}

TEST_F(Line, WriteRoomAndQueuedDefaults) {
  EXPECT_EQ(2048, tty_write_room(tty));
  EXPECT_EQ(0, tty_chars_in_buffer(tty));
  EXPECT_STREQ("ttyT0", tty_name(tty));
  EXPECT_STREQ("NULL tty", tty_name(nullptr));
}

}  // namespace
