// Terminal settings that need no line: the standard settings, the speed encoding and the
// conversions between the kernel record and its user-space forms.
#include <vorex/string.h>
#include <vorex/tty_termios.h>

// The default settings. Both explicit speeds agree with the B38400 code in c_cflag, so reading the
// speed from the code or from the field gives 38400 either way.
const struct ktermios tty_std_termios = {
    .c_iflag = ICRNL | IXON,
    .c_oflag = OPOST | ONLCR,
    .c_cflag = B38400 | CS8 | CREAD | HUPCL,
    .c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN,
    .c_line = 0,
    .c_cc = {3, 28, 127, 21, 1, 0, 0, 0, 17, 19, 26, 0, 18, 15, 23, 22, 4, 0, 0, 0, 0, 0, 0},
    .c_ispeed = 38400,
    .c_ospeed = 38400,
};

namespace {
// A speed's position in the table is its code: positions 0-15 are plain codes, 16-30 extended ones
// (see baud_code).
constexpr int kNumSpeeds = 31;
constexpr speed_t baud_table[kNumSpeeds] = {
    0,      50,     75,     110,     134,     150,     200,     300,     600,     1200,    1800,
    2400,   4800,   9600,   19200,   38400,   57600,   115200,  230400,  460800,  500000,  576000,
    921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};
// Codes 0-15 stand for entries 0-15; the extended codes 0x1001-0x100F for entries 16-30.
constexpr tcflag_t baud_code(int i) { return i < 16 ? tcflag_t(i) : tcflag_t(CBAUDEX | (i - 15)); }

// Plain code 13 gives baud_table[13] = 9600. CBAUDEX|2 gives baud_table[2+15] = 115200. BOTHER
// gives the explicit field instead.
speed_t speed_of_code(tcflag_t code, speed_t explicit_speed) {
  if (code == BOTHER) return explicit_speed;
  if (code & CBAUDEX) return baud_table[(code & 0xF) + 15];
  return baud_table[code];
}
}  // namespace

speed_t tty_termios_baud_rate(const struct ktermios *termios) {
  return speed_of_code(termios->c_cflag & CBAUD, termios->c_ospeed);
}

speed_t tty_termios_input_baud_rate(const struct ktermios *termios) {
  // The input code sits IBSHIFT bits above the output code in c_cflag.
  tcflag_t code = (termios->c_cflag >> IBSHIFT) & CBAUD;
  if (code == 0) return tty_termios_baud_rate(termios);  // input follows output
  return speed_of_code(code, termios->c_ispeed);
}

void tty_termios_encode_baud_rate(struct ktermios *termios, speed_t ibaud, speed_t obaud) {
  // Each speed may match a table entry within about 2%: 9600 gives 192, so any entry from 9408 to
  // 9792 matches, and 115000 gives 2300, which matches 115200.
  long iclose = ibaud / 50, oclose = obaud / 50;
  int ifound = -1, ofound = -1;
  if (obaud == 0) ibaud = 0;  // the carrier was dropped
  termios->c_ispeed = ibaud;
  termios->c_ospeed = obaud;
  // A speed the caller gave explicitly is matched only exactly.
  if ((termios->c_cflag & CBAUD) == BOTHER) oclose = 0;
  if (((termios->c_cflag >> IBSHIFT) & CBAUD) == BOTHER) iclose = 0;
  bool ibinput = ((termios->c_cflag >> IBSHIFT) & CBAUD) != 0;
  // Both codes are rebuilt below; an old input code left in place would merge with the new one.
  termios->c_cflag &= ~tcflag_t(CBAUD | CIBAUD);
  for (int i = 0; i < kNumSpeeds; i++) {
    long s = baud_table[i];
    if (long(obaud) - oclose <= s && long(obaud) + oclose >= s) {
      termios->c_cflag |= baud_code(i);
      ofound = i;
    }
    if (long(ibaud) - iclose <= s && long(ibaud) + iclose >= s) {
      // An input speed equal to the output speed needs no code of its own unless the
      // settings carried one.
      ifound = i;
      if (ofound != i || ibinput) termios->c_cflag |= baud_code(i) << IBSHIFT;
    }
  }
  // No table entry was close enough: BOTHER tells readers to take the speed from c_ospeed, or from
  // c_ispeed on the next line.
  if (ofound == -1) termios->c_cflag |= BOTHER;
  if (ifound == -1 && (ibaud != obaud || ibinput)) termios->c_cflag |= tcflag_t(BOTHER) << IBSHIFT;
}

// From the new settings only HUPCL, CREAD and CLOCAL survive; every other control bit and both
// speeds come from the old ones.
void tty_termios_copy_hw(struct ktermios *new_termios, const struct ktermios *old) {
  const tcflag_t soft = HUPCL | CREAD | CLOCAL;
  new_termios->c_cflag = (new_termios->c_cflag & soft) | (old->c_cflag & ~soft);
  new_termios->c_ispeed = old->c_ispeed;
  new_termios->c_ospeed = old->c_ospeed;
}

// Returns 1 when either speed or any control bit other than HUPCL, CREAD and CLOCAL differs.
int tty_termios_hw_change(const struct ktermios *a, const struct ktermios *b) {
  if (a->c_ispeed != b->c_ispeed || a->c_ospeed != b->c_ospeed) return 1;
  return ((a->c_cflag ^ b->c_cflag) & ~tcflag_t(HUPCL | CREAD | CLOCAL)) ? 1 : 0;
}

// A plain byte copy of sizeof(struct termios) bytes, so termios must share the layout of the start
// of ktermios.
void termios_to_user_old(struct termios *out, const struct ktermios *k) { memcpy(out, k, sizeof(*out)); }
void termios_from_user_old(struct ktermios *k, const struct termios *in) { memcpy(k, in, sizeof(*in)); }

// The 16-bit fields get only the low halves of the flags; the upper bits are lost.
void termio_to_user(struct termio *out, const struct ktermios *k) {
  memset(out, 0, sizeof(*out));
  out->c_iflag = (unsigned short)k->c_iflag;
  out->c_oflag = (unsigned short)k->c_oflag;
  out->c_cflag = (unsigned short)k->c_cflag;
  out->c_lflag = (unsigned short)k->c_lflag;
  out->c_line = (char)k->c_line;
  memcpy(out->c_cc, k->c_cc, NCC);
}

void termio_from_user(struct ktermios *k, const struct termio *in) {
  // Only the low 16 bits of each flag word are replaced; the upper halves keep their current
  // values.
  k->c_iflag = (k->c_iflag & 0xFFFF0000u) | in->c_iflag;
  k->c_oflag = (k->c_oflag & 0xFFFF0000u) | in->c_oflag;
  k->c_cflag = (k->c_cflag & 0xFFFF0000u) | in->c_cflag;
  k->c_lflag = (k->c_lflag & 0xFFFF0000u) | in->c_lflag;
  k->c_line = (cc_t)in->c_line;
  memcpy(k->c_cc, in->c_cc, NCC);
}

namespace {
// Flag bits of the sgttyb record.
constexpr int SG_CBREAK = 0x02, SG_ECHO = 0x08, SG_CRMOD = 0x10, SG_RAW = 0x20;
}

void sgttyb_to_user(struct sgttyb *out, const struct ktermios *k) {
  // The speeds are cut to their low byte: 38400 is 0x9600 and comes out as 0.
  out->sg_ispeed = (char)(k->c_ispeed & 0xFF);
  out->sg_ospeed = (char)(k->c_ospeed & 0xFF);
  out->sg_erase = (char)k->c_cc[VERASE];
  out->sg_kill = (char)k->c_cc[VKILL];
  int flags = 0;
  // A non-canonical line reads as CBREAK when signals stay on and as RAW otherwise.
  if (!(k->c_lflag & ICANON)) flags |= (k->c_lflag & ISIG) ? SG_CBREAK : SG_RAW;
  if (k->c_lflag & ECHO) flags |= SG_ECHO;
  if ((k->c_oflag & (OPOST | ONLCR)) == (OPOST | ONLCR)) flags |= SG_CRMOD;
  out->sg_flags = flags;
}

void sgttyb_apply(struct ktermios *k, const struct sgttyb *in) {
  k->c_cc[VERASE] = (cc_t)in->sg_erase;
  k->c_cc[VKILL] = (cc_t)in->sg_kill;
  int flags = in->sg_flags;
  // The flag words are rebuilt from a canonical baseline rather than edited. RAW is checked after
  // CBREAK, so a record with both ends up without ISIG.
  k->c_iflag = ICRNL | IXON;
  k->c_oflag = 0;
  k->c_lflag = ISIG | ICANON;
  if (flags & SG_CBREAK) {
    k->c_iflag = 0;
    k->c_lflag &= ~tcflag_t(ICANON);
  }
  if (flags & SG_ECHO) k->c_lflag |= ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
  if (flags & SG_CRMOD) k->c_oflag |= OPOST | ONLCR;
  if (flags & SG_RAW) {
    k->c_iflag = 0;
    k->c_lflag &= ~tcflag_t(ISIG | ICANON);
  }
  // Non-canonical reads then return after one byte with no timer.
  if (!(k->c_lflag & ICANON)) {
    k->c_cc[VMIN] = 1;
    k->c_cc[VTIME] = 0;
  }
  tty_termios_encode_baud_rate(k, tty_termios_input_baud_rate(k), tty_termios_baud_rate(k));
}

void ltchars_to_user(struct ltchars *out, const struct ktermios *k) {
  out->t_suspc = (char)k->c_cc[VSUSP];
  // The delayed-suspend character is filled from VSUSP as well, and ltchars_apply ignores it.
  out->t_dsuspc = (char)k->c_cc[VSUSP];
  out->t_rprntc = (char)k->c_cc[VREPRINT];
  out->t_flushc = (char)k->c_cc[VEOL2];
  out->t_werasc = (char)k->c_cc[VWERASE];
  out->t_lnextc = (char)k->c_cc[VLNEXT];
}

void ltchars_apply(struct ktermios *k, const struct ltchars *in) {
  k->c_cc[VSUSP] = (cc_t)in->t_suspc;
  k->c_cc[VREPRINT] = (cc_t)in->t_rprntc;
  k->c_cc[VEOL2] = (cc_t)in->t_flushc;
  k->c_cc[VWERASE] = (cc_t)in->t_werasc;
  k->c_cc[VLNEXT] = (cc_t)in->t_lnextc;
}
