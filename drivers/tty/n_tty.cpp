// N_TTY, discipline 0: the terminal's line editing. Received bytes are filtered by the input
// flags, stored in a 4096-byte ring, assembled into lines in canonical mode and turned into
// signals and flow control; echoes go through a second ring that is drained into the driver.
// Readers take whole lines (canonical) or what VMIN/VTIME allow; writers go through output
// processing (OPOST and its flags, tab expansion, column tracking).
//
// The receive side runs in the flip-buffer worker, one call at a time per line, with the
// termios semaphore held for reading; a reader runs concurrently on any CPU. The two meet only
// through the acquire/release pairs on canon_head, commit_head (producer) and read_tail
// (consumer): everything else of the read side belongs to one of them.
#include <vorex/ctype.h>
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/fs.h>
#include <vorex/jiffies.h>
#include <vorex/kernel.h>
#include <vorex/poll.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/signal.h>
#include <vorex/slab.h>
#include <vorex/string.h>
#include <vorex/tty.h>
#include <vorex/tty_flip.h>
#include <vorex/uaccess.h>
#include <vorex/wait.h>

namespace {

// Echo-ring operations: 0xFF starts an op; the byte after it says which.
constexpr unsigned char ECHO_OP_START = 0xff;
constexpr unsigned char ECHO_OP_MOVE_BACK_COL = 0x80;
constexpr unsigned char ECHO_OP_SET_CANON_COL = 0x81;
constexpr unsigned char ECHO_OP_ERASE_TAB = 0x82;
static_assert(ECHO_OP_START == 0xFF && ECHO_OP_MOVE_BACK_COL == 0x80 && ECHO_OP_SET_CANON_COL == 0x81 &&
              ECHO_OP_ERASE_TAB == 0x82);

// Echoes leave in blocks of this size during a long receive run; past the discard mark the
// oldest are dropped (whole) so that the ring never overwrites what is still committed.
constexpr u32 ECHO_BLOCK = 256;
constexpr u32 ECHO_COMMIT_WATERMARK = 256;
constexpr u32 ECHO_DISCARD_WATERMARK = N_TTY_BUF_SIZE - (ECHO_BLOCK + 32);
static_assert(ECHO_DISCARD_WATERMARK == 3808);

// The driver is throttled below this much room and unthrottled at or below this many unread bytes.
constexpr u32 TTY_THRESHOLD_THROTTLE = 128;
constexpr u32 TTY_THRESHOLD_UNTHROTTLE = 128;

// How the EOF character is stored: a 0 byte whose line-end bit is set.
constexpr unsigned char EOF_MARK = 0;

// flow_change values for the throttle calls.
constexpr int TTY_THROTTLE_SAFE = 1, TTY_UNTHROTTLE_SAFE = 2;

constexpr u32 MASK = N_TTY_BUF_SIZE - 1;
constexpr u32 kWords = N_TTY_BUF_SIZE / 32;

}  // namespace

struct n_tty_data {
  // Producer side.
  u32 read_head;
  u32 commit_head;
  u32 canon_head;
  u32 echo_head;
  u32 echo_commit;
  u32 echo_mark;
  u32 char_map[256 / 32];
  unsigned long overrun_time;
  int num_overrun;
  bool no_room;
  unsigned char lnext : 1, erasing : 1, raw : 1, real_raw : 1, icanon : 1;
  unsigned char read_buf[N_TTY_BUF_SIZE];
  u32 read_flags[kWords];
  unsigned char echo_buf[N_TTY_BUF_SIZE];
  // Consumer side.
  u32 read_tail;
  u32 column;
  u32 canon_column;
  u32 echo_tail;
  struct mutex atomic_read_lock;  // one reader at a time, for the whole read
  struct mutex output_lock;       // output processing, echo output and their driver writes
};

namespace {

struct n_tty_data *ldata_of(struct tty_struct *tty) { return static_cast<struct n_tty_data *>(tty->disc_data); }

// Termios shorthands.
bool I_(struct tty_struct *t, tcflag_t f) { return t->termios.c_iflag & f; }
bool O_(struct tty_struct *t, tcflag_t f) { return t->termios.c_oflag & f; }
bool L_(struct tty_struct *t, tcflag_t f) { return t->termios.c_lflag & f; }
unsigned char CC(struct tty_struct *t, int i) { return t->termios.c_cc[i]; }

u32 load_acquire(const u32 *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void store_release(u32 *p, u32 v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

u32 read_cnt(const struct n_tty_data *ld) { return ld->read_head - ld->read_tail; }
unsigned char &read_buf(struct n_tty_data *ld, u32 i) { return ld->read_buf[i & MASK]; }
unsigned char &echo_buf(struct n_tty_data *ld, u32 i) { return ld->echo_buf[i & MASK]; }
void put_tty_queue(unsigned char c, struct n_tty_data *ld) {
  read_buf(ld, ld->read_head) = c;
  ld->read_head++;
}

// Output stopped by the user (^S), not by the driver's own flow control: what IXANY restarts.
// Read without the flow lock, as a hint: start_tty takes it and rechecks.
bool user_stopped(const struct tty_struct *tty) VX_NO_THREAD_SAFETY_ANALYSIS {
  return tty->stopped && !tty->flow_stopped;
}
bool flow_stopped(const struct tty_struct *tty) VX_NO_THREAD_SAFETY_ANALYSIS { return tty->flow_stopped; }

bool is_utf8_continuation(unsigned char c) { return (c & 0xc0) == 0x80; }
bool is_continuation(unsigned char c, struct tty_struct *tty) { return I_(tty, IUTF8) && is_utf8_continuation(c); }
bool is_control(unsigned char c) { return iscntrl(c); }

void reset_buffer_flags(struct n_tty_data *ld) {
  ld->read_head = ld->canon_head = ld->read_tail = 0;
  ld->commit_head = 0;
  ld->echo_head = ld->echo_tail = ld->echo_commit = 0;
  ld->echo_mark = 0;
  ld->lnext = 0;
  ld->erasing = 0;
  memset(ld->read_flags, 0, sizeof(ld->read_flags));
}

// ---- Echo ring ----

void add_echo_byte(unsigned char c, struct n_tty_data *ld) {
  echo_buf(ld, ld->echo_head) = c;
  ld->echo_head++;
}
void echo_move_back_col(struct n_tty_data *ld) {
  add_echo_byte(ECHO_OP_START, ld);
  add_echo_byte(ECHO_OP_MOVE_BACK_COL, ld);
}
void echo_set_canon_col(struct n_tty_data *ld) {
  add_echo_byte(ECHO_OP_START, ld);
  add_echo_byte(ECHO_OP_SET_CANON_COL, ld);
}
void echo_erase_tab(unsigned int num_chars, bool after_tab, struct n_tty_data *ld) {
  add_echo_byte(ECHO_OP_START, ld);
  add_echo_byte(ECHO_OP_ERASE_TAB, ld);
  num_chars &= 7;
  if (after_tab) num_chars |= 0x80;
  add_echo_byte((unsigned char)num_chars, ld);
}
// A byte echoed as it is (0xFF doubled, as the ring's escape).
void echo_char_raw(unsigned char c, struct n_tty_data *ld) {
  if (c == ECHO_OP_START) add_echo_byte(ECHO_OP_START, ld);
  add_echo_byte(c, ld);
}
void finish_erasing(struct n_tty_data *ld) {
  if (ld->erasing) {
    echo_char_raw('/', ld);
    ld->erasing = 0;
  }
}

}  // namespace

// Output processing of one character; the caller holds output_lock. Returns the write room
// used, or -1 when the character does not fit in `space`.
static int do_output_char(unsigned char c, struct tty_struct *tty, int space) {
  struct n_tty_data *ld = ldata_of(tty);
  if (!space) return -1;
  switch (c) {
    case '\n':
      if (O_(tty, ONLRET)) ld->column = 0;
      if (O_(tty, ONLCR)) {
        if (space < 2) return -1;
        ld->canon_column = ld->column = 0;
        tty->ops->write(tty, reinterpret_cast<const unsigned char *>("\r\n"), 2);
        return 2;
      }
      ld->canon_column = ld->column;
      break;
    case '\r':
      if (O_(tty, ONOCR) && ld->column == 0) return 0;
      if (O_(tty, OCRNL)) {
        c = '\n';
        if (O_(tty, ONLRET)) ld->canon_column = ld->column = 0;
        break;
      }
      ld->canon_column = ld->column = 0;
      break;
    case '\t': {
      int spaces = 8 - (ld->column & 7);
      if ((tty->termios.c_oflag & TABDLY) == XTABS) {
        if (space < spaces) return -1;
        ld->column += spaces;
        tty->ops->write(tty, reinterpret_cast<const unsigned char *>("        "), spaces);
        return spaces;
      }
      ld->column += spaces;
      break;
    }
    case '\b':
      if (ld->column > 0) ld->column--;
      break;
    default:
      if (!is_control(c)) {
        if (O_(tty, OLCUC)) c = (unsigned char)toupper(c);
        if (!is_continuation(c, tty)) ld->column++;
      }
      break;
  }
  tty_put_char(tty, c);
  return 1;
}

namespace {

// Sends the longest run of bytes that need no processing in one driver call; the caller
// handles the byte that stopped it. Returns the bytes sent or the driver's error.
long process_output_block(struct tty_struct *tty, const unsigned char *buf, size_t nr) {
  struct n_tty_data *ld = ldata_of(tty);
  mutex_lock(&ld->output_lock);
  int space = tty_write_room(tty);
  if (space <= 0) {
    mutex_unlock(&ld->output_lock);
    return space;
  }
  if (nr > size_t(space)) nr = size_t(space);
  size_t i;
  for (i = 0; i < nr; i++) {
    unsigned char c = buf[i];
    bool stop = false;
    switch (c) {
      case '\n':
        if (O_(tty, ONLCR)) {
          stop = true;
          break;
        }
        if (O_(tty, ONLRET)) ld->column = 0;
        ld->canon_column = ld->column;
        break;
      case '\r':
        if ((O_(tty, ONOCR) && ld->column == 0) || O_(tty, OCRNL)) {
          stop = true;
          break;
        }
        ld->canon_column = ld->column = 0;
        break;
      case '\t': stop = true; break;
      case '\b':
        if (ld->column > 0) ld->column--;
        break;
      default:
        if (!is_control(c)) {
          if (O_(tty, OLCUC)) {
            stop = true;
            break;
          }
          if (!is_continuation(c, tty)) ld->column++;
        }
        break;
    }
    if (stop) break;
  }
  long n = i ? tty->ops->write(tty, buf, int(i)) : 0;
  mutex_unlock(&ld->output_lock);
  return n;
}

}  // namespace

// Outputs committed echoes while the driver has room; the caller holds output_lock. Returns the
// room used.
static size_t __process_echoes(struct tty_struct *tty) {
  struct n_tty_data *ld = ldata_of(tty);
  int space = tty_write_room(tty);
  int old_space = space;
  u32 tail = ld->echo_tail;
  while (ld->echo_commit != tail) {
    unsigned char c = echo_buf(ld, tail);
    if (c == ECHO_OP_START) {
      unsigned char op = echo_buf(ld, tail + 1);
      if (op == ECHO_OP_ERASE_TAB) {
        unsigned int num_chars = echo_buf(ld, tail + 2);
        // Columns back to the previous tab stop: counted from the line's starting column
        // unless a tab before it fixed them.
        if (!(num_chars & 0x80)) num_chars += ld->canon_column;
        int num_bs = 8 - int(num_chars & 7);
        if (num_bs > space) break;
        space -= num_bs;
        while (num_bs--) {
          tty_put_char(tty, '\b');
          if (ld->column > 0) ld->column--;
        }
        tail += 3;
      } else if (op == ECHO_OP_SET_CANON_COL) {
        ld->canon_column = ld->column;
        tail += 2;
      } else if (op == ECHO_OP_MOVE_BACK_COL) {
        if (ld->column > 0) ld->column--;
        tail += 2;
      } else if (op == ECHO_OP_START) {
        if (space < 1) break;
        tty_put_char(tty, ECHO_OP_START);
        ld->column++;
        space--;
        tail += 2;
      } else {
        // A control character echoed as "^X".
        if (space < 2) break;
        tty_put_char(tty, '^');
        tty_put_char(tty, op ^ 0100);
        ld->column += 2;
        space -= 2;
        tail += 2;
      }
    } else {
      if (O_(tty, OPOST)) {
        int retval = do_output_char(c, tty, space);
        if (retval < 0) break;
        space -= retval;
      } else {
        if (!space) break;
        tty_put_char(tty, c);
        space -= 1;
      }
      tail += 1;
    }
  }
  // A terminal that takes nothing must not make the ring overwrite committed echoes: drop the
  // oldest, whole entries only, until it is below the mark.
  while (ld->echo_commit - tail >= ECHO_DISCARD_WATERMARK) {
    if (echo_buf(ld, tail) == ECHO_OP_START)
      tail += echo_buf(ld, tail + 1) == ECHO_OP_ERASE_TAB ? 3 : 2;
    else
      tail++;
  }
  ld->echo_tail = tail;
  return size_t(old_space - space);
}

namespace {

void commit_echoes(struct tty_struct *tty) {
  struct n_tty_data *ld = ldata_of(tty);
  u32 head = ld->echo_head;
  ld->echo_mark = head;
  u32 old = ld->echo_commit - ld->echo_tail;
  // Out in blocks: only when a new block of ECHO_BLOCK has been filled since the last commit.
  u32 nr = head - ld->echo_tail;
  if (nr < ECHO_COMMIT_WATERMARK || (nr % ECHO_BLOCK > old % ECHO_BLOCK)) return;
  mutex_lock(&ld->output_lock);
  ld->echo_commit = head;
  size_t echoed = __process_echoes(tty);
  mutex_unlock(&ld->output_lock);
  if (echoed && tty->ops->flush_chars) tty->ops->flush_chars(tty);
}

void flush_echoes(struct tty_struct *tty) {
  struct n_tty_data *ld = ldata_of(tty);
  if ((!L_(tty, ECHO) && !L_(tty, ECHONL)) || ld->echo_commit == ld->echo_head) return;
  mutex_lock(&ld->output_lock);
  ld->echo_commit = ld->echo_head;
  __process_echoes(tty);
  mutex_unlock(&ld->output_lock);
}

// Appends c for echoing: 0xFF escaped, a control character other than tab as "^X" under ECHOCTL.
void echo_char(unsigned char c, struct tty_struct *tty) {
  struct n_tty_data *ld = ldata_of(tty);
  if (c == ECHO_OP_START) {
    add_echo_byte(ECHO_OP_START, ld);
    add_echo_byte(ECHO_OP_START, ld);
    return;
  }
  if (L_(tty, ECHOCTL) && is_control(c) && c != '\t') add_echo_byte(ECHO_OP_START, ld);
  add_echo_byte(c, ld);
}

}  // namespace

void process_echoes(struct tty_struct *tty) {
  struct n_tty_data *ld = ldata_of(tty);
  if (ld->echo_mark == ld->echo_tail) return;
  mutex_lock(&ld->output_lock);
  ld->echo_commit = ld->echo_mark;
  size_t echoed = __process_echoes(tty);
  mutex_unlock(&ld->output_lock);
  if (echoed && tty->ops->flush_chars) tty->ops->flush_chars(tty);
}

void n_tty_kick_worker(struct tty_struct *tty) {
  struct n_tty_data *ld = ldata_of(tty);
  if (!ld->no_room) return;
  ld->no_room = false;
  if (!tty->port) return;
  if (!tty->port->itty && printk_ratelimit()) printk(KERN_WARNING "scheduling with invalid itty\n");
  if (tty_test_flag(tty, TTY_LDISC_HALTED) && printk_ratelimit())
    printk(KERN_WARNING "scheduling buffer work for halted ldisc\n");
  tty_buffer_restart_work(tty->port);
}

static void n_tty_packet_mode_flush(struct tty_struct *tty) {
  struct tty_struct *link = tty->link;
  unsigned long flags;
  spin_lock_irqsave(&link->ctrl_lock, flags);
  bool packet = link->packet;
  spin_unlock_irqrestore(&link->ctrl_lock, flags);
  if (!packet) return;
  spin_lock_irqsave(&tty->ctrl_lock, flags);
  tty->ctrl_status |= TIOCPKT_FLUSHREAD;
  spin_unlock_irqrestore(&tty->ctrl_lock, flags);
  wake_up_interruptible(&link->read_wait);
}

namespace {

// ---- Receive ----

// The signal to the foreground group, with the line's input and output thrown away unless
// NOFLSH. Called with termios_rwsem held for reading; it is dropped and retaken for writing
// around the flush, so the settings may have changed when this returns.
void __isig(int sig, struct tty_struct *tty) {
  struct pid *tty_pgrp = tty_get_pgrp(tty);
  if (tty_pgrp) {
    kill_pgrp(tty_pgrp, sig, 1);
    put_pid(tty_pgrp);
  }
}

void isig(int sig, struct tty_struct *tty) {
  struct n_tty_data *ld = ldata_of(tty);
  if (L_(tty, NOFLSH)) {
    __isig(sig, tty);
    return;
  }
  up_read(&tty->termios_rwsem);
  down_write(&tty->termios_rwsem);
  __isig(sig, tty);
  mutex_lock(&ld->output_lock);
  ld->echo_head = ld->echo_tail = 0;
  ld->echo_mark = ld->echo_commit = 0;
  mutex_unlock(&ld->output_lock);
  tty_driver_flush_buffer(tty);
  reset_buffer_flags(ld);
  if (tty->link) n_tty_packet_mode_flush(tty);
  up_write(&tty->termios_rwsem);
  down_read(&tty->termios_rwsem);
}

void n_tty_receive_break(struct tty_struct *tty) {
  struct n_tty_data *ld = ldata_of(tty);
  if (I_(tty, IGNBRK)) return;
  if (I_(tty, BRKINT)) {
    isig(SIGINT, tty);
    return;
  }
  if (I_(tty, PARMRK)) {
    put_tty_queue(0xff, ld);
    put_tty_queue(0, ld);
  }
  put_tty_queue(0, ld);
}

void n_tty_receive_overrun(struct tty_struct *tty) {
  struct n_tty_data *ld = ldata_of(tty);
  ld->num_overrun++;
  if (time_after(jiffies, ld->overrun_time + HZ) || time_after(ld->overrun_time, jiffies)) {
    printk(KERN_WARNING "%s %s: %d input overrun(s)\n", tty_driver_name(tty), tty_name(tty), ld->num_overrun);
    ld->overrun_time = jiffies;
    ld->num_overrun = 0;
  }
}

void n_tty_receive_parity_error(struct tty_struct *tty, unsigned char c) {
  struct n_tty_data *ld = ldata_of(tty);
  if (I_(tty, INPCK)) {
    if (I_(tty, IGNPAR)) return;
    if (I_(tty, PARMRK)) {
      put_tty_queue(0xff, ld);
      put_tty_queue(0, ld);
      put_tty_queue(c, ld);
    } else {
      put_tty_queue(0, ld);
    }
  } else {
    put_tty_queue(c, ld);
  }
}

void n_tty_receive_signal_char(struct tty_struct *tty, int signal, unsigned char c) {
  isig(signal, tty);
  if (I_(tty, IXON)) start_tty(tty);
  if (L_(tty, ECHO)) {
    echo_char(c, tty);
    commit_echoes(tty);
  } else {
    process_echoes(tty);
  }
}

// An ordinary character: echoed and stored.
void n_tty_receive_char(struct tty_struct *tty, unsigned char c) {
  struct n_tty_data *ld = ldata_of(tty);
  if (user_stopped(tty) && I_(tty, IXON) && I_(tty, IXANY)) {
    start_tty(tty);
    process_echoes(tty);
  }
  if (L_(tty, ECHO)) {
    finish_erasing(ld);
    // The column where the line's echo began, for erasing tabs later.
    if (ld->canon_head == ld->read_head) echo_set_canon_col(ld);
    echo_char(c, tty);
    commit_echoes(tty);
  }
  if (c == 0xff && I_(tty, PARMRK)) put_tty_queue(c, ld);
  put_tty_queue(c, ld);
}

// ERASE, WERASE and KILL in canonical mode.
void eraser(unsigned char c, struct tty_struct *tty) {
  struct n_tty_data *ld = ldata_of(tty);
  enum { ERASE, WERASE, KILL } kind;
  if (ld->read_head == ld->canon_head) return;
  if (c == CC(tty, VERASE)) {
    kind = ERASE;
  } else if (c == CC(tty, VWERASE)) {
    kind = WERASE;
  } else {
    if (!L_(tty, ECHO)) {
      ld->read_head = ld->canon_head;
      return;
    }
    if (!L_(tty, ECHOK) || !L_(tty, ECHOKE) || !L_(tty, ECHOE)) {
      ld->read_head = ld->canon_head;
      finish_erasing(ld);
      echo_char(CC(tty, VKILL), tty);
      if (L_(tty, ECHOK)) echo_char_raw('\n', ld);
      return;
    }
    kind = KILL;
  }

  bool seen_alnums = false;
  while (ld->read_head != ld->canon_head) {
    u32 head = ld->read_head;
    // One character back, over the continuation bytes of a multi-byte one.
    do {
      head--;
      c = read_buf(ld, head);
    } while (is_continuation(c, tty) && head != ld->canon_head);
    // Never half a character: a continuation byte with no lead byte on the line stays.
    if (is_continuation(c, tty)) break;
    if (kind == WERASE) {
      if (isalnum(c) || c == '_')
        seen_alnums = true;
      else if (seen_alnums)
        break;
    }
    u32 cnt = ld->read_head - head;
    ld->read_head = head;
    if (L_(tty, ECHO)) {
      if (L_(tty, ECHOPRT)) {
        if (!ld->erasing) {
          echo_char_raw('\\', ld);
          ld->erasing = 1;
        }
        echo_char(c, tty);
        while (--cnt > 0) {
          head++;
          echo_char_raw(read_buf(ld, head), ld);
          echo_move_back_col(ld);
        }
      } else if (kind == ERASE && !L_(tty, ECHOE)) {
        echo_char(CC(tty, VERASE), tty);
      } else if (c == '\t') {
        unsigned int num_chars = 0;
        bool after_tab = false;
        u32 tail = ld->read_head;
        // The columns the tab took: count back to the previous tab, or to the line's start.
        while (tail != ld->canon_head) {
          tail--;
          c = read_buf(ld, tail);
          if (c == '\t') {
            after_tab = true;
            break;
          } else if (is_control(c)) {
            if (L_(tty, ECHOCTL)) num_chars += 2;
          } else if (!is_continuation(c, tty)) {
            num_chars++;
          }
        }
        echo_erase_tab(num_chars, after_tab, ld);
      } else {
        if (is_control(c) && L_(tty, ECHOCTL)) {
          echo_char_raw('\b', ld);
          echo_char_raw(' ', ld);
          echo_char_raw('\b', ld);
        }
        if (!is_control(c) || L_(tty, ECHOCTL)) {
          echo_char_raw('\b', ld);
          echo_char_raw(' ', ld);
          echo_char_raw('\b', ld);
        }
      }
    }
    if (kind == ERASE) break;
  }
  if (ld->read_head == ld->canon_head && L_(tty, ECHO)) finish_erasing(ld);
}

// Ends a canonical line with c stored as its last byte and wakes its readers.
void end_line(struct tty_struct *tty, unsigned char c) {
  struct n_tty_data *ld = ldata_of(tty);
  __set_bit(ld->read_head & MASK, ld->read_flags);
  put_tty_queue(c, ld);
  store_release(&ld->canon_head, ld->read_head);
  kill_fasync(&tty->fasync, SIGIO, POLL_IN);
  wake_up_interruptible_poll(&tty->read_wait, POLLIN);
}

}  // namespace

// A byte whose char_map bit is set. Returns 1 when the next byte is to be taken literally.
static int n_tty_receive_char_special(struct tty_struct *tty, unsigned char c) {
  struct n_tty_data *ld = ldata_of(tty);
  if (I_(tty, IXON)) {
    if (c == CC(tty, VSTART)) {
      start_tty(tty);
      process_echoes(tty);
      return 0;
    }
    if (c == CC(tty, VSTOP)) {
      stop_tty(tty);
      return 0;
    }
  }
  if (L_(tty, ISIG)) {
    if (c == CC(tty, VINTR)) {
      n_tty_receive_signal_char(tty, SIGINT, c);
      return 0;
    }
    if (c == CC(tty, VQUIT)) {
      n_tty_receive_signal_char(tty, SIGQUIT, c);
      return 0;
    }
    if (c == CC(tty, VSUSP)) {
      n_tty_receive_signal_char(tty, SIGTSTP, c);
      return 0;
    }
  }
  if (user_stopped(tty) && I_(tty, IXON) && I_(tty, IXANY)) {
    start_tty(tty);
    process_echoes(tty);
  }
  if (c == '\r') {
    if (I_(tty, IGNCR)) return 0;
    if (I_(tty, ICRNL)) c = '\n';
  } else if (c == '\n' && I_(tty, INLCR)) {
    c = '\r';
  }

  if (ld->icanon) {
    if (c == CC(tty, VERASE) || c == CC(tty, VKILL) || (c == CC(tty, VWERASE) && L_(tty, IEXTEN))) {
      eraser(c, tty);
      commit_echoes(tty);
      return 0;
    }
    if (c == CC(tty, VLNEXT) && L_(tty, IEXTEN)) {
      ld->lnext = 1;
      if (L_(tty, ECHO)) {
        finish_erasing(ld);
        if (L_(tty, ECHOCTL)) {
          echo_char_raw('^', ld);
          echo_char_raw('\b', ld);
          commit_echoes(tty);
        }
      }
      return 1;
    }
    if (c == CC(tty, VREPRINT) && L_(tty, ECHO) && L_(tty, IEXTEN)) {
      finish_erasing(ld);
      echo_char(c, tty);
      echo_char_raw('\n', ld);
      for (u32 tail = ld->canon_head; tail != ld->read_head; tail++) echo_char(read_buf(ld, tail), tty);
      commit_echoes(tty);
      return 0;
    }
    if (c == '\n') {
      if (L_(tty, ECHO) || L_(tty, ECHONL)) {
        echo_char_raw('\n', ld);
        commit_echoes(tty);
      }
      end_line(tty, c);
      return 0;
    }
    if (c == CC(tty, VEOF)) {
      end_line(tty, EOF_MARK);
      return 0;
    }
    if (c == CC(tty, VEOL) || (c == CC(tty, VEOL2) && L_(tty, IEXTEN))) {
      if (L_(tty, ECHO)) {
        if (ld->canon_head == ld->read_head) echo_set_canon_col(ld);
        echo_char(c, tty);
        commit_echoes(tty);
      }
      if (c == 0xff && I_(tty, PARMRK)) put_tty_queue(c, ld);
      end_line(tty, c);
      return 0;
    }
  }

  if (L_(tty, ECHO)) {
    finish_erasing(ld);
    if (c == '\n') {
      echo_char_raw('\n', ld);
    } else {
      if (ld->canon_head == ld->read_head) echo_set_canon_col(ld);
      echo_char(c, tty);
    }
    commit_echoes(tty);
  }
  if (c == 0xff && I_(tty, PARMRK)) put_tty_queue(c, ld);
  put_tty_queue(c, ld);
  return 0;
}

static void n_tty_receive_char_flagged(struct tty_struct *tty, unsigned char c, char flag) {
  switch (flag) {
    case TTY_BREAK: n_tty_receive_break(tty); break;
    case TTY_PARITY:
    case TTY_FRAME: n_tty_receive_parity_error(tty, c); break;
    case TTY_OVERRUN: n_tty_receive_overrun(tty); break;
    default:
      printk(KERN_ERR "%s %s: unknown flag %d\n", tty_driver_name(tty), tty_name(tty), flag);
      break;
  }
}

static void n_tty_receive_char_lnext(struct tty_struct *tty, unsigned char c, char flag) {
  struct n_tty_data *ld = ldata_of(tty);
  ld->lnext = 0;
  if (flag != TTY_NORMAL) {
    n_tty_receive_char_flagged(tty, c, flag);
    return;
  }
  if (I_(tty, ISTRIP)) c &= 0x7f;
  if (I_(tty, IUCLC) && L_(tty, IEXTEN)) c = (unsigned char)tolower(c);
  n_tty_receive_char(tty, c);
}

namespace {

void n_tty_receive_buf_real_raw(struct tty_struct *tty, const unsigned char *cp, int count) {
  struct n_tty_data *ld = ldata_of(tty);
  u32 head = ld->read_head & MASK;
  int n = min(count, int(N_TTY_BUF_SIZE - head));
  memcpy(ld->read_buf + head, cp, size_t(n));
  ld->read_head += u32(n);
  cp += n;
  count -= n;
  if (count) {
    memcpy(ld->read_buf, cp, size_t(count));
    ld->read_head += u32(count);
  }
}

void n_tty_receive_buf_raw(struct tty_struct *tty, const unsigned char *cp, const char *fp, int count) {
  struct n_tty_data *ld = ldata_of(tty);
  while (count--) {
    char flag = fp ? *fp++ : TTY_NORMAL;
    if (flag == TTY_NORMAL)
      put_tty_queue(*cp++, ld);
    else
      n_tty_receive_char_flagged(tty, *cp++, flag);
  }
}

// While the port closes only flow control is done: nothing is stored.
void n_tty_receive_buf_closing(struct tty_struct *tty, const unsigned char *cp, const char *fp, int count) {
  while (count--) {
    char flag = fp ? *fp++ : TTY_NORMAL;
    unsigned char c = *cp++;
    if (flag != TTY_NORMAL) continue;
    if (I_(tty, ISTRIP)) c &= 0x7f;
    if (I_(tty, IUCLC) && L_(tty, IEXTEN)) c = (unsigned char)tolower(c);
    if (!I_(tty, IXON)) continue;
    if (c == CC(tty, VSTOP)) {
      stop_tty(tty);
    } else if (c == CC(tty, VSTART) ||
               (user_stopped(tty) && I_(tty, IXANY) && c != CC(tty, VINTR) && c != CC(tty, VQUIT) &&
                c != CC(tty, VSUSP))) {
      start_tty(tty);
      process_echoes(tty);
    }
  }
}

void n_tty_receive_buf_standard(struct tty_struct *tty, const unsigned char *cp, const char *fp, int count) {
  struct n_tty_data *ld = ldata_of(tty);
  bool preops = I_(tty, ISTRIP) || (I_(tty, IUCLC) && L_(tty, IEXTEN));
  bool map = preops || I_(tty, PARMRK);
  while (count--) {
    unsigned char c = *cp++;
    char flag = fp ? *fp++ : TTY_NORMAL;
    if (flag != TTY_NORMAL) {
      n_tty_receive_char_flagged(tty, c, flag);
      continue;
    }
    if (map) {
      if (I_(tty, ISTRIP)) c &= 0x7f;
      if (I_(tty, IUCLC) && L_(tty, IEXTEN)) c = (unsigned char)tolower(c);
      if (L_(tty, EXTPROC)) {
        put_tty_queue(c, ld);
        continue;
      }
    }
    if (!test_bit(c, ld->char_map)) {
      n_tty_receive_char(tty, c);
    } else if (n_tty_receive_char_special(tty, c) && count) {
      n_tty_receive_char_lnext(tty, *cp++, fp ? *fp++ : TTY_NORMAL);
      count--;
    }
  }
}

void __receive_buf(struct tty_struct *tty, const unsigned char *cp, const char *fp, int count) {
  struct n_tty_data *ld = ldata_of(tty);
  bool preops = I_(tty, ISTRIP) || (I_(tty, IUCLC) && L_(tty, IEXTEN));
  if (ld->real_raw) {
    n_tty_receive_buf_real_raw(tty, cp, count);
  } else if (ld->raw || (L_(tty, EXTPROC) && !preops)) {
    n_tty_receive_buf_raw(tty, cp, fp, count);
  } else if (tty->closing && !L_(tty, EXTPROC)) {
    n_tty_receive_buf_closing(tty, cp, fp, count);
  } else {
    if (ld->lnext) {
      char flag = fp ? *fp++ : TTY_NORMAL;
      n_tty_receive_char_lnext(tty, *cp++, flag);
      count--;
    }
    n_tty_receive_buf_standard(tty, cp, fp, count);
    flush_echoes(tty);
    if (tty->ops->flush_chars) tty->ops->flush_chars(tty);
  }
  if (ld->icanon && !L_(tty, EXTPROC)) return;
  // Publish to non-canonical readers.
  store_release(&ld->commit_head, ld->read_head);
  if (read_cnt(ld)) {
    kill_fasync(&tty->fasync, SIGIO, POLL_IN);
    wake_up_interruptible_poll(&tty->read_wait, POLLIN);
  }
}

// Throttles the driver while fewer than TTY_THRESHOLD_THROTTLE bytes of room remain. A
// canonical line without its end is never throttled: the end has to be able to arrive.
void n_tty_check_throttle(struct tty_struct *tty) {
  struct n_tty_data *ld = ldata_of(tty);
  if (ld->icanon && ld->canon_head == ld->read_tail) return;
  for (;;) {
    tty->flow_change = TTY_THROTTLE_SAFE;
    if (N_TTY_BUF_SIZE - read_cnt(ld) >= TTY_THRESHOLD_THROTTLE) break;
    if (!tty_throttle_safe(tty)) break;
  }
  tty->flow_change = 0;
}

int n_tty_receive_buf_common(struct tty_struct *tty, const unsigned char *cp, const char *fp, int count, bool flow) {
  struct n_tty_data *ld = ldata_of(tty);
  int room, rcvd = 0;
  bool overflow = false;
  down_read(&tty->termios_rwsem);
  for (;;) {
    u32 tail = load_acquire(&ld->read_tail);
    room = int(N_TTY_BUF_SIZE - (ld->read_head - tail));
    // A marked byte can take three bytes of the ring.
    if (I_(tty, PARMRK)) room = (room + 2) / 3;
    room--;
    if (room <= 0) {
      // A canonical line that fills the ring keeps one byte of room, so that erase and the
      // line end still arrive: each new byte replaces the newest.
      overflow = ld->icanon && ld->canon_head == tail;
      if (overflow && room < 0) ld->read_head--;
      room = overflow;
      ld->no_room = flow && !room;
    } else {
      overflow = false;
    }
    int n = min(count, room);
    if (!n) break;
    // A parity-marked byte is not squeezed into the one byte kept for the line end.
    if (!overflow || !fp || *fp != TTY_PARITY) __receive_buf(tty, cp, fp, n);
    cp += n;
    if (fp) fp += n;
    count -= n;
    rcvd += n;
  }
  tty->receive_room = unsigned(room);
  if (tty->driver->type == TTY_DRIVER_TYPE_PTY) {
    if (overflow) {
      tty->flow_change = TTY_UNTHROTTLE_SAFE;
      tty_unthrottle_safe(tty);
      tty->flow_change = 0;
    }
  } else {
    n_tty_check_throttle(tty);
  }
  up_read(&tty->termios_rwsem);
  return rcvd;
}

}  // namespace

void n_tty_receive_buf(struct tty_struct *tty, const unsigned char *cp, const char *fp, int count) {
  n_tty_receive_buf_common(tty, cp, fp, count, false);
}

int n_tty_receive_buf2(struct tty_struct *tty, const unsigned char *cp, const char *fp, int count) {
  return n_tty_receive_buf_common(tty, cp, fp, count, true);
}

// ---- Modes ----

void n_tty_set_termios(struct tty_struct *tty, struct ktermios *old) {
  struct n_tty_data *ld = ldata_of(tty);
  if (!old || ((old->c_lflag ^ tty->termios.c_lflag) & ICANON)) {
    memset(ld->read_flags, 0, sizeof(ld->read_flags));
    if (L_(tty, ICANON) && read_cnt(ld)) {
      // What was typed in raw mode becomes one line.
      __set_bit((ld->read_head - 1) & MASK, ld->read_flags);
      ld->canon_head = ld->read_head;
    } else {
      ld->canon_head = ld->read_tail;
    }
    ld->commit_head = ld->read_head;
    ld->erasing = 0;
    ld->lnext = 0;
  }
  ld->icanon = L_(tty, ICANON);

  if (I_(tty, ISTRIP) || I_(tty, IUCLC) || I_(tty, IGNCR) || I_(tty, ICRNL) || I_(tty, INLCR) || I_(tty, IXON) ||
      I_(tty, PARMRK) || L_(tty, ICANON) || L_(tty, ISIG) || L_(tty, ECHO)) {
    memset(ld->char_map, 0, sizeof(ld->char_map));
    if (I_(tty, IGNCR) || I_(tty, ICRNL)) __set_bit('\r', ld->char_map);
    if (I_(tty, INLCR)) __set_bit('\n', ld->char_map);
    if (L_(tty, ICANON)) {
      __set_bit(CC(tty, VERASE), ld->char_map);
      __set_bit(CC(tty, VKILL), ld->char_map);
      __set_bit(CC(tty, VEOF), ld->char_map);
      __set_bit('\n', ld->char_map);
      __set_bit(CC(tty, VEOL), ld->char_map);
      if (L_(tty, IEXTEN)) {
        __set_bit(CC(tty, VWERASE), ld->char_map);
        __set_bit(CC(tty, VLNEXT), ld->char_map);
        __set_bit(CC(tty, VEOL2), ld->char_map);
        if (L_(tty, ECHO)) __set_bit(CC(tty, VREPRINT), ld->char_map);
      }
    }
    if (I_(tty, IXON)) {
      __set_bit(CC(tty, VSTART), ld->char_map);
      __set_bit(CC(tty, VSTOP), ld->char_map);
    }
    if (L_(tty, ISIG)) {
      __set_bit(CC(tty, VINTR), ld->char_map);
      __set_bit(CC(tty, VQUIT), ld->char_map);
      __set_bit(CC(tty, VSUSP), ld->char_map);
    }
    // A control character set to 0 is disabled.
    __clear_bit(0, ld->char_map);
    ld->raw = 0;
    ld->real_raw = 0;
  } else {
    ld->raw = 1;
    ld->real_raw = (I_(tty, IGNBRK) || (!I_(tty, BRKINT) && !I_(tty, PARMRK))) &&
                   (I_(tty, IGNPAR) || !I_(tty, INPCK)) && (tty->driver->flags & TTY_DRIVER_REAL_RAW);
  }
  // Output stopped by ^S resumes once IXON is switched off.
  if (!I_(tty, IXON) && old && (old->c_iflag & IXON) && !flow_stopped(tty)) {
    start_tty(tty);
    process_echoes(tty);
  }
  wake_up_interruptible(&tty->write_wait);
  wake_up_interruptible(&tty->read_wait);
}

// ---- Read ----

namespace {

bool input_available_p(struct tty_struct *tty, u32 poll) {
  struct n_tty_data *ld = ldata_of(tty);
  u32 amt = poll && !CC(tty, VTIME) && CC(tty, VMIN) ? CC(tty, VMIN) : 1;
  if (ld->icanon && !L_(tty, EXTPROC)) return ld->canon_head != ld->read_tail;
  return ld->commit_head - ld->read_tail >= amt;
}

// Copies what is committed up to the end of the ring; returns the bytes not copied (a fault).
size_t copy_from_read_buf(struct tty_struct *tty, unsigned char **b, size_t *nr) {
  struct n_tty_data *ld = ldata_of(tty);
  u32 head = load_acquire(&ld->commit_head);
  u32 tail = ld->read_tail & MASK;
  size_t n = min(size_t(head - ld->read_tail), size_t(N_TTY_BUF_SIZE - tail));
  n = min(*nr, n);
  size_t retval = 0;
  if (n) {
    const unsigned char *from = ld->read_buf + tail;
    retval = copy_to_user(*b, from, n);
    n -= retval;
    bool is_eof = n == 1 && *from == CC(tty, VEOF);
    store_release(&ld->read_tail, ld->read_tail + u32(n));
    // Under EXTPROC the other side edits lines: a lone EOF reads as end of file.
    if (L_(tty, EXTPROC) && ld->icanon && is_eof && head == ld->read_tail) n = 0;
    *b += n;
    *nr -= n;
  }
  return retval;
}

// One canonical line (or as much of it as fits); an EOF mark ending it is dropped.
int canon_copy_from_read_buf(struct tty_struct *tty, unsigned char **b, size_t *nr) {
  struct n_tty_data *ld = ldata_of(tty);
  if (!*nr) return 0;
  u32 canon_head = load_acquire(&ld->canon_head);
  u32 n = u32(min(*nr + 1, size_t(canon_head - ld->read_tail)));
  u32 tail = ld->read_tail & MASK;
  u32 size = min(tail + n, u32(N_TTY_BUF_SIZE));
  u32 eol = u32(find_next_bit(ld->read_flags, size, tail));
  u32 more = n - (size - tail);
  bool found;
  if (eol == N_TTY_BUF_SIZE && more) {
    eol = u32(find_next_bit(ld->read_flags, more, 0));
    found = eol != more;
  } else {
    found = eol != size;
  }
  u32 k = (eol - tail) & MASK;
  if (!found) k = n;
  u32 c = k + (found ? 1 : 0);
  u32 copied;
  if (!found || read_buf(ld, eol) != EOF_MARK) {
    c = u32(min(*nr, size_t(c)));
    copied = c;
  } else {
    copied = k;
  }
  // Two pieces across the wrap.
  u32 first = min(copied, u32(N_TTY_BUF_SIZE) - tail);
  if (copy_to_user(*b, ld->read_buf + tail, first)) return -EFAULT;
  if (copied > first && copy_to_user(*b + first, ld->read_buf, copied - first)) return -EFAULT;
  *b += copied;
  *nr -= copied;
  // The line end's mark goes with the line end: a line longer than the buffer keeps it for the
  // read that takes its last byte.
  if (found && c > k) __clear_bit(eol, ld->read_flags);
  store_release(&ld->read_tail, ld->read_tail + c);
  return 0;
}

// Lets the driver send again once few unread bytes remain.
void n_tty_check_unthrottle(struct tty_struct *tty) {
  struct n_tty_data *ld = ldata_of(tty);
  auto chars = [&] {
    return ld->icanon ? ld->canon_head - ld->read_tail : load_acquire(&ld->commit_head) - ld->read_tail;
  };
  if (tty->driver->type == TTY_DRIVER_TYPE_PTY) {
    if (chars() > TTY_THRESHOLD_UNTHROTTLE) return;
    n_tty_kick_worker(tty);
    if (tty->link) tty_wakeup(tty->link);
    return;
  }
  for (;;) {
    tty->flow_change = TTY_UNTHROTTLE_SAFE;
    if (chars() > TTY_THRESHOLD_UNTHROTTLE) break;
    n_tty_kick_worker(tty);
    if (!tty_unthrottle_safe(tty)) break;
  }
  tty->flow_change = 0;
}

bool packet_mode(struct tty_struct *tty) {
  unsigned long flags;
  spin_lock_irqsave(&tty->ctrl_lock, flags);
  bool packet = tty->packet;
  spin_unlock_irqrestore(&tty->ctrl_lock, flags);
  return packet;
}

// The status the peer has for a packet-mode reader, taken (0 when none).
unsigned char take_packet_status(struct tty_struct *tty) {
  struct tty_struct *link = tty->link;
  if (!link) return 0;
  unsigned long flags;
  spin_lock_irqsave(&link->ctrl_lock, flags);
  unsigned char cs = (unsigned char)link->ctrl_status;
  link->ctrl_status = 0;
  spin_unlock_irqrestore(&link->ctrl_lock, flags);
  return cs;
}

bool packet_status_pending(struct tty_struct *tty) {
  struct tty_struct *link = tty->link;
  if (!link) return false;
  unsigned long flags;
  spin_lock_irqsave(&link->ctrl_lock, flags);
  bool pending = link->ctrl_status;
  spin_unlock_irqrestore(&link->ctrl_lock, flags);
  return pending;
}

long n_tty_read(struct tty_struct *tty, struct file *file, unsigned char *buf, size_t nr) {
  struct n_tty_data *ld = ldata_of(tty);
  unsigned char *b = buf;
  long retval = 0;

  if (file->f_op->write != redirected_tty_write) {
    int err = __tty_check_change(tty, SIGTTIN);
    if (err < 0) return err;
  }
  if (file->f_flags & O_NONBLOCK) {
    if (!mutex_trylock(&ld->atomic_read_lock)) return -EAGAIN;
  } else if (mutex_lock_interruptible(&ld->atomic_read_lock)) {
    return -ERESTARTSYS;
  }
  down_read(&tty->termios_rwsem);

  size_t minimum = 0;
  long time = 0, timeout = MAX_SCHEDULE_TIMEOUT;
  if (!ld->icanon) {
    minimum = CC(tty, VMIN);
    if (minimum) {
      time = long(CC(tty, VTIME)) * HZ / 10;
    } else {
      timeout = long(CC(tty, VTIME)) * HZ / 10;
      minimum = 1;
    }
  }
  bool packet = packet_mode(tty);
  u32 tail = ld->read_tail;

  DEFINE_WAIT_FUNC(wait, woken_wake_function);
  add_wait_queue(&tty->read_wait, &wait);
  while (nr) {
    if (packet && packet_status_pending(tty)) {
      if (b != buf) break;
      unsigned char cs = take_packet_status(tty);
      if (copy_to_user(b, &cs, 1)) {
        retval = -EFAULT;
        break;
      }
      b++;
      nr--;
      break;
    }
    if (!input_available_p(tty, 0)) {
      up_read(&tty->termios_rwsem);
      if (tty->port) tty_buffer_flush_work(tty->port);
      down_read(&tty->termios_rwsem);
      if (!input_available_p(tty, 0)) {
        if (tty_test_flag(tty, TTY_OTHER_CLOSED)) {
          retval = -EIO;
          break;
        }
        if (tty_hung_up_p(file)) break;
        if (!timeout) break;
        if (file->f_flags & O_NONBLOCK) {
          retval = -EAGAIN;
          break;
        }
        if (signal_pending(current)) {
          retval = -ERESTARTSYS;
          break;
        }
        up_read(&tty->termios_rwsem);
        timeout = wait_woken(&wait, TASK_INTERRUPTIBLE, timeout);
        down_read(&tty->termios_rwsem);
        continue;
      }
    }
    if (ld->icanon && !L_(tty, EXTPROC)) {
      retval = canon_copy_from_read_buf(tty, &b, &nr);
      if (retval) break;
    } else {
      if (packet && b == buf) {
        unsigned char data = TIOCPKT_DATA;
        if (copy_to_user(b, &data, 1)) {
          retval = -EFAULT;
          break;
        }
        b++;
        nr--;
      }
      size_t uncopied = copy_from_read_buf(tty, &b, &nr);
      uncopied += copy_from_read_buf(tty, &b, &nr);
      if (uncopied) {
        retval = -EFAULT;
        break;
      }
    }
    n_tty_check_unthrottle(tty);
    if (size_t(b - buf) >= minimum) break;
    if (time) timeout = time;
  }
  if (tail != ld->read_tail) n_tty_kick_worker(tty);
  up_read(&tty->termios_rwsem);
  remove_wait_queue(&tty->read_wait, &wait);
  mutex_unlock(&ld->atomic_read_lock);
  if (b != buf) retval = b - buf;
  return retval;
}

// ---- Write ----

long n_tty_write(struct tty_struct *tty, struct file *file, const unsigned char *buf, size_t nr) {
  struct n_tty_data *ld = ldata_of(tty);
  const unsigned char *b = buf;
  long retval = 0;

  // A background write goes through unless TOSTOP asks to stop its writer.
  if (L_(tty, TOSTOP) && file->f_op->write != redirected_tty_write) {
    retval = tty_check_change(tty);
    if (retval) return retval;
  }
  down_read(&tty->termios_rwsem);
  process_echoes(tty);

  DEFINE_WAIT_FUNC(wait, woken_wake_function);
  add_wait_queue(&tty->write_wait, &wait);
  for (;;) {
    if (signal_pending(current)) {
      retval = -ERESTARTSYS;
      break;
    }
    if (tty_hung_up_p(file) || (tty->link && !tty->link->count)) {
      retval = -EIO;
      break;
    }
    if (O_(tty, OPOST)) {
      while (nr > 0) {
        long num = process_output_block(tty, b, nr);
        if (num < 0) {
          if (num == -EAGAIN) break;
          retval = num;
          goto break_out;
        }
        b += num;
        nr -= size_t(num);
        if (!nr) break;
        mutex_lock(&ld->output_lock);
        int used = do_output_char(*b, tty, tty_write_room(tty));
        mutex_unlock(&ld->output_lock);
        if (used < 0) break;
        b++;
        nr--;
      }
      if (tty->ops->flush_chars) tty->ops->flush_chars(tty);
    } else {
      while (nr > 0) {
        mutex_lock(&ld->output_lock);
        int c = tty->ops->write(tty, b, int(min(nr, size_t(INT_MAX))));
        mutex_unlock(&ld->output_lock);
        if (c < 0) {
          retval = c;
          goto break_out;
        }
        if (!c) break;
        b += c;
        nr -= size_t(c);
      }
    }
    if (!nr) break;
    if (file->f_flags & O_NONBLOCK) {
      retval = -EAGAIN;
      break;
    }
    up_read(&tty->termios_rwsem);
    wait_woken(&wait, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
    down_read(&tty->termios_rwsem);
  }
break_out:
  remove_wait_queue(&tty->write_wait, &wait);
  if (nr && tty->fasync) tty_set_flag(tty, TTY_DO_WRITE_WAKEUP);
  up_read(&tty->termios_rwsem);
  return b != buf ? long(b - buf) : retval;
}

// ---- Other operations ----

unsigned int n_tty_poll(struct tty_struct *tty, struct file *file, struct poll_table_struct *wait) {
  unsigned int mask = 0;
  poll_wait(file, &tty->read_wait, wait);
  poll_wait(file, &tty->write_wait, wait);
  if (input_available_p(tty, 1)) {
    mask |= POLLIN | POLLRDNORM;
  } else {
    if (tty->port) tty_buffer_flush_work(tty->port);
    if (input_available_p(tty, 1)) mask |= POLLIN | POLLRDNORM;
  }
  if (packet_mode(tty) && packet_status_pending(tty)) mask |= POLLPRI | POLLIN | POLLRDNORM;
  if (tty_test_flag(tty, TTY_OTHER_CLOSED) || tty_hung_up_p(file)) mask |= POLLHUP;
  if (tty->ops->write && !mutex_is_locked(&tty->atomic_write_lock) && tty_chars_in_buffer(tty) < 256 &&
      tty_write_room(tty) > 0)
    mask |= POLLOUT | POLLWRNORM;
  return mask;
}

// Bytes a canonical reader can have: the EOF marks among them are not data.
u32 inq_canon(struct n_tty_data *ld) {
  if (ld->canon_head == ld->read_tail) return 0;
  u32 head = ld->canon_head, tail = ld->read_tail;
  u32 nr = head - tail;
  while (head != tail) {
    if (test_bit(tail & MASK, ld->read_flags) && read_buf(ld, tail) == EOF_MARK) nr--;
    tail++;
  }
  return nr;
}

int n_tty_ioctl(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg) {
  struct n_tty_data *ld = ldata_of(tty);
  switch (cmd) {
    case TIOCOUTQ: {
      int n = tty_chars_in_buffer(tty);
      return copy_to_user(reinterpret_cast<int *>(arg), &n, sizeof(n)) ? -EFAULT : 0;
    }
    case TIOCINQ: {
      down_write(&tty->termios_rwsem);
      unsigned int n = L_(tty, ICANON) ? inq_canon(ld) : read_cnt(ld);
      up_write(&tty->termios_rwsem);
      return copy_to_user(reinterpret_cast<unsigned int *>(arg), &n, sizeof(n)) ? -EFAULT : 0;
    }
    default: return n_tty_ioctl_helper(tty, file, cmd, arg);
  }
}

int n_tty_open(struct tty_struct *tty) {
  auto *ld = static_cast<struct n_tty_data *>(vzalloc(sizeof(struct n_tty_data)));
  if (!ld) return -ENOMEM;
  ld->overrun_time = jiffies;
  mutex_init(&ld->atomic_read_lock);
  mutex_init(&ld->output_lock);
  tty->disc_data = ld;
  reset_buffer_flags(ld);
  ld->column = ld->canon_column = 0;
  ld->num_overrun = 0;
  ld->no_room = false;
  tty->closing = 0;
  // Buffer work may run again.
  tty_clear_flag(tty, TTY_LDISC_HALTED);
  n_tty_set_termios(tty, nullptr);
  tty_unthrottle(tty);
  return 0;
}

void n_tty_close(struct tty_struct *tty) {
  if (tty->link) n_tty_packet_mode_flush(tty);
  vfree(tty->disc_data);
  tty->disc_data = nullptr;
}

void n_tty_flush_buffer(struct tty_struct *tty) {
  down_write(&tty->termios_rwsem);
  reset_buffer_flags(ldata_of(tty));
  n_tty_kick_worker(tty);
  if (tty->link) n_tty_packet_mode_flush(tty);
  up_write(&tty->termios_rwsem);
}

void n_tty_write_wakeup(struct tty_struct *tty) {
  tty_clear_flag(tty, TTY_DO_WRITE_WAKEUP);
  kill_fasync(&tty->fasync, SIGIO, POLL_OUT);
}

}  // namespace

struct tty_ldisc_ops tty_ldisc_N_TTY = {
    .magic = TTY_LDISC_MAGIC,
    .name = "n_tty",
    .num = N_TTY,
    .flags = 0,
    .open = n_tty_open,
    .close = n_tty_close,
    .flush_buffer = n_tty_flush_buffer,
    .read = n_tty_read,
    .write = n_tty_write,
    .ioctl = n_tty_ioctl,
    .compat_ioctl = nullptr,
    .set_termios = n_tty_set_termios,
    .poll = n_tty_poll,
    .hangup = nullptr,
    .receive_buf = n_tty_receive_buf,
    .write_wakeup = n_tty_write_wakeup,
    .dcd_change = nullptr,
    .receive_buf2 = n_tty_receive_buf2,
    .owner = nullptr,
    .refcount = 0,
};

void n_tty_inherit_ops(struct tty_ldisc_ops *ops) {
  *ops = tty_ldisc_N_TTY;
  ops->owner = nullptr;
  ops->refcount = 0;
  ops->flags = 0;
}

void n_tty_init() { tty_register_ldisc(N_TTY, &tty_ldisc_N_TTY); }
