// Standard settings, speed encoding and decoding, and the user-record conversions.
#include <gtest/gtest.h>

#include <vorex/tty_termios.h>

namespace {

TEST(Termios, StandardSettings) {
  const ktermios &t = tty_std_termios;
  EXPECT_EQ(0x500u, t.c_iflag);
  EXPECT_EQ(0x5u, t.c_oflag);
  EXPECT_EQ(0x4BFu, t.c_cflag);
  EXPECT_EQ(0xB3Bu, t.c_lflag);
  EXPECT_EQ(0, t.c_line);
  const struct { int idx, val; } cc[] = {{VINTR, 3},   {VQUIT, 28},    {VERASE, 127},  {VKILL, 21},
                                         {VMIN, 1},    {VTIME, 0},     {VSTART, 17},   {VSTOP, 19},
                                         {VSUSP, 26},  {VREPRINT, 18}, {VDISCARD, 15}, {VWERASE, 23},
                                         {VLNEXT, 22}, {VEOF, 4},      {VEOL, 0},      {VEOL2, 0}};
  // Each row pairs a c_cc index with its expected value, and the index is streamed with any
  // failure so a mismatch names its slot.
  for (auto c : cc) EXPECT_EQ(c.val, t.c_cc[c.idx]) << "index " << c.idx;
  EXPECT_EQ(38400u, tty_termios_baud_rate(&t));
  EXPECT_EQ(38400u, tty_termios_input_baud_rate(&t));
}

TEST(Termios, EncodeSpeeds) {
  struct Case {
    speed_t in, out;
    tcflag_t start_codes;  // speed codes present before encoding
    tcflag_t out_code, in_code;
    speed_t read_out, read_in;
  } cases[] = {
      {115200, 115200, 0xF, 0x1002, 0, 115200, 115200},
      {100000, 100000, 0xF, 0x1000, 0, 100000, 100000},
      {9600, 19200, 0xF, 0xE, 0xD, 19200, 9600},
      {9700, 9700, 0xF, 0xD, 0, 9600, 9600},          // within 2 %: the table's code
      {9700, 9700, BOTHER, BOTHER, 0xD, 9700, 9600},  // explicit output code: exact matches only
      {4000000, 4000000, 0xF, 0x100F, 0, 4000000, 4000000},
      {115200, 115200, 0xF | (0xF << IBSHIFT), 0x1002, 0x1002, 115200, 115200},  // input code kept
  };
  for (const Case &c : cases) {
    ktermios t = tty_std_termios;
    // Both speed fields are cleared and then loaded with the row's starting codes, so every row
    // begins from a known code; the input field sits IBSHIFT bits above the output field.
    t.c_cflag = (t.c_cflag & ~tcflag_t(CBAUD | CIBAUD)) | c.start_codes;
    tty_termios_encode_baud_rate(&t, c.in, c.out);
    EXPECT_EQ(c.out_code, t.c_cflag & CBAUD) << c.in << "/" << c.out;
    // An input code of 0 leaves the input field empty, and those rows still read the input speed
    // as the output speed: 115200 in and out gives input code 0 and an input read of 115200.
    EXPECT_EQ(c.in_code, (t.c_cflag >> IBSHIFT) & CBAUD) << c.in << "/" << c.out;
    // The rows split two ways. 9600 in and 19200 out need separate codes, 0xE out and 0xD in. A
    // BOTHER start with 9700 keeps the exact 9700 for output, while the input field takes 0xD and
    // reads 9600.
    EXPECT_EQ(c.read_out, tty_termios_baud_rate(&t)) << c.in << "/" << c.out;
    EXPECT_EQ(c.read_in, tty_termios_input_baud_rate(&t)) << c.in << "/" << c.out;
    EXPECT_EQ(0x30u, t.c_cflag & CSIZE);  // other control bits untouched
  }
}

TEST(Termios, CopyHwKeepsOnlySoftBits) {
  ktermios old = tty_std_termios, nt = tty_std_termios;
  nt.c_cflag = CLOCAL | 0x2 | CSTOPB;  // new speed code, stop bits, no HUPCL/CREAD
  nt.c_ospeed = 75;
  // The new word carries a different speed code and drops HUPCL and CREAD, so a hardware change is
  // reported.
  EXPECT_EQ(1, tty_termios_hw_change(&nt, &old));
  tty_termios_copy_hw(&nt, &old);
  // HUPCL and CREAD follow the new word, both clear here, and so does the CLOCAL it sets; the new
  // speed code and stop-bit setting give way to the old word.
  EXPECT_EQ((old.c_cflag & ~tcflag_t(HUPCL | CREAD)) | CLOCAL, nt.c_cflag);
  // The 75 written into the new c_ospeed is replaced by the old value.
  EXPECT_EQ(38400u, nt.c_ospeed);
  ktermios soft = old;
  soft.c_cflag ^= HUPCL | CREAD | CLOCAL;
  // Flipping only HUPCL, CREAD and CLOCAL does not count as a hardware change.
  EXPECT_EQ(0, tty_termios_hw_change(&soft, &old));
}

TEST(Termios, SgttybAndTermioForms) {
  ktermios t = tty_std_termios;
  sgttyb sg{};
  sgttyb_to_user(&sg, &t);
  EXPECT_EQ(0x08 | 0x10, sg.sg_flags);
  EXPECT_EQ(127, (unsigned char)sg.sg_erase);
  sg.sg_flags = 0x20;
  sg.sg_ispeed = sg.sg_ospeed = 1;  // ignored
  // Flags 0x20 clear the whole input flag word and ISIG and ICANON and set VMIN 1, VTIME 0, while
  // the speed bytes leave the 38400 setting alone.
  sgttyb_apply(&t, &sg);
  EXPECT_EQ(0u, t.c_iflag);
  EXPECT_EQ(0u, t.c_lflag & (ISIG | ICANON));
  EXPECT_EQ(1, t.c_cc[VMIN]);
  EXPECT_EQ(0, t.c_cc[VTIME]);
  EXPECT_EQ(38400u, tty_termios_baud_rate(&t));
  sgttyb_to_user(&sg, &t);
  EXPECT_EQ(0x20, sg.sg_flags);

  // The termio form replaces only the low halves of the flag words and c_cc[0..7].
  t = tty_std_termios;
  // A bit in the high half of c_cflag, which the termio round trip must keep.
  t.c_cflag |= 0x10000000;
  t.c_cc[VEOF] = 4;
  termio tio{};
  termio_to_user(&tio, &t);
  EXPECT_EQ(0x4BF, tio.c_cflag);
  tio.c_lflag = 0;
  tio.c_cc[VINTR] = 7;
  tio.c_line = 2;
  termio_from_user(&t, &tio);
  EXPECT_EQ(0u, t.c_lflag);
  // The low half comes back from tio unchanged at 0x4BF, and the high bit set above survives.
  EXPECT_EQ(0x100004BFu, t.c_cflag);
  EXPECT_EQ(7, t.c_cc[VINTR]);
  EXPECT_EQ(2, t.c_line);
  EXPECT_EQ(4, t.c_cc[VEOF]);

  ltchars lt{1, 2, 3, 4, 5, 6};
  // The value 2 given for t_dsuspc is not kept, so reading back gives the suspend character 1 in
  // both places.
  ltchars_apply(&t, &lt);
  ltchars_to_user(&lt, &t);
  EXPECT_EQ(1, lt.t_suspc);
  EXPECT_EQ(1, lt.t_dsuspc);  // the delayed suspend is the suspend character
  EXPECT_EQ(3, lt.t_rprntc);
  EXPECT_EQ(6, lt.t_lnextc);
}

}  // namespace
