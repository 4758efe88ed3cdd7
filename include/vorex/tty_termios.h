// Terminal settings: the in-kernel record, its user-space forms, the MIPS flag values and
// control-character indexes, and the speed encoding.
#pragma once

#include <vorex/types.h>

typedef unsigned int tcflag_t;
typedef unsigned char cc_t;
typedef unsigned int speed_t;

#define NCCS 23
#define NCC 8

// Control-character indexes.
#define VINTR 0
#define VQUIT 1
#define VERASE 2
#define VKILL 3
#define VMIN 4
#define VTIME 5
#define VEOL2 6
#define VSWTC 7
#define VSTART 8
#define VSTOP 9
#define VSUSP 10
#define VREPRINT 12
#define VDISCARD 13
#define VWERASE 14
#define VLNEXT 15
#define VEOF 16
#define VEOL 17

// c_iflag
#define IGNBRK 0x1
#define BRKINT 0x2
#define IGNPAR 0x4
#define PARMRK 0x8
#define INPCK 0x10
#define ISTRIP 0x20
#define INLCR 0x40
#define IGNCR 0x80
#define ICRNL 0x100
#define IUCLC 0x200
#define IXON 0x400
#define IXANY 0x800
#define IXOFF 0x1000
#define IMAXBEL 0x2000
#define IUTF8 0x4000

// c_oflag
#define OPOST 0x1
#define OLCUC 0x2
#define ONLCR 0x4

// c_cflag
#define CBAUD 0x100F
#define CBAUDEX 0x1000
#define BOTHER 0x1000
#define CSIZE 0x30
#define CS8 0x30
#define CSTOPB 0x40
#define CREAD 0x80
#define PARENB 0x100
#define PARODD 0x200
#define HUPCL 0x400
#define CLOCAL 0x800
#define CIBAUD 0x100F0000
#define IBSHIFT 16
#define CRTSCTS 0x80000000u
#define B38400 0xF

// c_lflag (MIPS values)
#define ISIG 0x1
#define ICANON 0x2
#define XCASE 0x4
#define ECHO 0x8
#define ECHOE 0x10
#define ECHOK 0x20
#define ECHONL 0x40
#define NOFLSH 0x80
#define IEXTEN 0x100
#define ECHOCTL 0x200
#define ECHOPRT 0x400
#define ECHOKE 0x800
#define FLUSHO 0x2000
#define PENDIN 0x4000
#define TOSTOP 0x8000

struct ktermios {
  tcflag_t c_iflag;
  tcflag_t c_oflag;
  tcflag_t c_cflag;
  tcflag_t c_lflag;
  cc_t c_line;
  cc_t c_cc[NCCS];
  speed_t c_ispeed;
  speed_t c_ospeed;
};
static_assert(sizeof(struct ktermios) == 48);
static_assert(__builtin_offsetof(struct ktermios, c_line) == 16 && __builtin_offsetof(struct ktermios, c_cc) == 17);
static_assert(__builtin_offsetof(struct ktermios, c_ispeed) == 40 && __builtin_offsetof(struct ktermios, c_ospeed) == 44);

// The user-space record of TCGETS2/TCSETS2 is the kernel record itself.
typedef struct ktermios termios2;

// The older user record: the kernel record without the speeds.
struct termios {
  tcflag_t c_iflag;
  tcflag_t c_oflag;
  tcflag_t c_cflag;
  tcflag_t c_lflag;
  cc_t c_line;
  cc_t c_cc[NCCS];
};
static_assert(sizeof(struct termios) == 40);
static_assert(__builtin_offsetof(struct termios, c_line) == 16 && __builtin_offsetof(struct termios, c_cc) == 17);

struct termio {
  unsigned short c_iflag;
  unsigned short c_oflag;
  unsigned short c_cflag;
  unsigned short c_lflag;
  char c_line;
  unsigned char c_cc[NCC];
};
static_assert(sizeof(struct termio) == 18);
static_assert(__builtin_offsetof(struct termio, c_line) == 8 && __builtin_offsetof(struct termio, c_cc) == 9);

struct winsize {
  unsigned short ws_row;
  unsigned short ws_col;
  unsigned short ws_xpixel;
  unsigned short ws_ypixel;
};
static_assert(sizeof(struct winsize) == 8 && __builtin_offsetof(struct winsize, ws_ypixel) == 6);

struct sgttyb {
  char sg_ispeed;
  char sg_ospeed;
  char sg_erase;
  char sg_kill;
  int sg_flags;
};
static_assert(sizeof(struct sgttyb) == 8 && __builtin_offsetof(struct sgttyb, sg_flags) == 4);

struct ltchars {
  char t_suspc;
  char t_dsuspc;
  char t_rprntc;
  char t_flushc;
  char t_werasc;
  char t_lnextc;
};
static_assert(sizeof(struct ltchars) == 6);

// The standard settings every driver starts its lines from.
extern const struct ktermios tty_std_termios;

speed_t tty_termios_baud_rate(const struct ktermios *termios);
speed_t tty_termios_input_baud_rate(const struct ktermios *termios);
void tty_termios_encode_baud_rate(struct ktermios *termios, speed_t ibaud, speed_t obaud);
// Keeps HUPCL, CREAD and CLOCAL of `new_termios`; every other control bit and both speeds come
// back from `old`.
void tty_termios_copy_hw(struct ktermios *new_termios, const struct ktermios *old);
int tty_termios_hw_change(const struct ktermios *a, const struct ktermios *b);

// Conversions between the kernel record and the user-space forms.
void termios_to_user_old(struct termios *out, const struct ktermios *k);
void termios_from_user_old(struct ktermios *k, const struct termios *in);
void termio_to_user(struct termio *out, const struct ktermios *k);
// Replaces only the low 16 bits of the flag words, c_line and c_cc[0..7].
void termio_from_user(struct ktermios *k, const struct termio *in);
void sgttyb_to_user(struct sgttyb *out, const struct ktermios *k);
// Applies an sgttyb record on top of `k` (the record's speeds are ignored; the speed codes are
// re-encoded from the current speeds).
void sgttyb_apply(struct ktermios *k, const struct sgttyb *in);
void ltchars_to_user(struct ltchars *out, const struct ktermios *k);
void ltchars_apply(struct ktermios *k, const struct ltchars *in);

// The rest of c_oflag: carriage-return and newline handling and the tab-delay field, whose
// value XTABS asks for tabs to be expanded to blanks.
#define OCRNL 0x8
#define ONOCR 0x10
#define ONLRET 0x20
#define TABDLY 0x1800
#define XTABS 0x1800
// c_lflag: input processing is done by the other side of a pseudo-terminal.
#define EXTPROC 0x10000
static_assert(OPOST == 0x1 && OLCUC == 0x2 && ONLCR == 0x4 && OCRNL == 0x8 && ONOCR == 0x10 && ONLRET == 0x20);
static_assert(TABDLY == 0x1800 && XTABS == TABDLY);
