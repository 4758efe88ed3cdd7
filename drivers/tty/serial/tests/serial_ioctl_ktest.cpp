// The serial ioctls on the SoC's lines, through the tty file as user space calls them: the
// serial-information record and who may change what in it, the transmitter state, RS-485 on a
// port without it, and waiting for modem-line changes (UART 1's loop-back wires RTS to CTS).
#include <asm/thread_info.h>
#include <vorex/capability.h>
#include <vorex/completion.h>
#include <vorex/cred.h>
#include <vorex/errno.h>
#include <vorex/irq.h>
#include <vorex/jiffies.h>
#include <vorex/ktest.h>
#include <vorex/pid.h>
#include <vorex/rcupdate.h>
#include <vorex/sched.h>
#include <vorex/serial_8250.h>
#include <vorex/serial_reg.h>
#include <vorex/timer.h>

#include "port_state.h"
#include "serial_files.h"
#include "wait_until.h"

using namespace serial_test;

namespace {

// The caller without CAP_SYS_ADMIN for the length of a scope.
struct unprivileged {
  struct cred *c;
  const struct cred *old;
  unprivileged() {
    c = prepare_creds();
    c->cap_effective.cap[0] &= ~(1u << CAP_SYS_ADMIN);
    old = override_creds(c);
  }
  ~unprivileged() {
    revert_creds(old);
    put_cred(c);
  }
};

// A signal pending for a task (the running one by default) until cleared.
void set_sigpending(struct task_struct *t, bool on) {
  if (on)
    __atomic_fetch_or(&task_thread_info(t)->flags, 1u << TIF_SIGPENDING, __ATOMIC_SEQ_CST);
  else
    __atomic_fetch_and(&task_thread_info(t)->flags, ~(1u << TIF_SIGPENDING), __ATOMIC_SEQ_CST);
}

struct serial_struct get_info(tfile &t) {
  struct serial_struct ss;
  memset(&ss, 0xa5, sizeof(ss));
  long r = tioctl(t, TIOCGSERIAL, &ss);
  if (r) memset(&ss, 0, sizeof(ss));
  return ss;
}

}  // namespace

KTEST_LATE(serial_ioctl, record_and_privileges) {
  tfile t;
  KASSERT_EQ(0, topen(t, 1));
  struct uart_port *port = &serial8250_get_port(1)->port;
  struct tty_port *tport = &port->state->port;
  struct serial_struct orig = get_info(t);
  KEXPECT_EQ(4, orig.type);
  KEXPECT_EQ(1, orig.line);
  KEXPECT_EQ(0u, orig.port);
  KEXPECT_EQ(63, orig.irq);
  KEXPECT_EQ(16, orig.xmit_fifo_size);
  KEXPECT_EQ(5062500, orig.baud_base);
  KEXPECT_EQ(3, (int)orig.io_type);
  KEXPECT_EQ(0x10406840u, orig.iomem_base);
  KEXPECT_EQ(2, (int)orig.iomem_reg_shift);
  KEXPECT_EQ(50, (int)orig.close_delay);     // half a second
  KEXPECT_EQ(3000, (int)orig.closing_wait);  // thirty seconds
  KEXPECT_EQ(0u, orig.port_high | orig.iomap_base | orig.reserved_char | orig.closing_wait2 | orig.pad);
  KEXPECT_EQ((s32)port->flags, orig.flags);

  {
    unprivileged u;
    // Low latency and the custom divisor are the user's to change.
    struct serial_struct ss = orig;
    ss.flags ^= (s32)UPF_LOW_LATENCY;
    ss.custom_divisor = 7;
    KEXPECT_EQ(0, tioctl(t, TIOCSSERIAL, &ss));
    struct serial_struct now = get_info(t);
    KEXPECT_EQ(ss.flags, now.flags);
    KEXPECT_EQ(7, now.custom_divisor);
    // Anything else is refused, and nothing of the record is taken.
    static const struct {
      int field;
      s32 value;
    } refused[] = {{0, 62}, {1, 4800 * 2}, {2, 10}, {3, 0x10406800}, {4, (s32)UPF_SKIP_TEST}, {5, 8}};
    for (const auto &r : refused) {
      ss = orig;
      switch (r.field) {
        case 0: ss.irq = r.value; break;
        case 1: ss.baud_base = r.value; break;
        case 2: ss.close_delay = (u16)r.value; break;
        case 3: ss.iomem_base = (u32)r.value; break;
        case 4: ss.flags ^= r.value; break;
        case 5: ss.xmit_fifo_size = r.value; break;
      }
      ss.custom_divisor = 3;
      KEXPECT_EQ(-EPERM, tioctl(t, TIOCSSERIAL, &ss));
    }
    KEXPECT_EQ(7, get_info(t).custom_divisor);
    // Autoconfiguration is the administrator's.
    KEXPECT_EQ(-EPERM, tioctl(t, TIOCSERCONFIG, nullptr));
  }

  // Out of range for the administrator too.
  struct serial_struct ss = orig;
  ss.baud_base = 4800;
  KEXPECT_EQ(-EINVAL, tioctl(t, TIOCSSERIAL, &ss));
  ss = orig;
  ss.irq = NR_IRQS;
  KEXPECT_EQ(-EINVAL, tioctl(t, TIOCSSERIAL, &ss));

  // A second user of the line keeps its registers where they are.
  tfile t2;
  KASSERT_EQ(0, topen(t2, 1));
  ss = orig;
  ss.iomem_base = 0x10406880;
  KEXPECT_EQ(-EBUSY, tioctl(t, TIOCSSERIAL, &ss));
  KEXPECT_EQ(0x10406840u, port->mapbase);
  KEXPECT_EQ(-EBUSY, tioctl(t, TIOCSERCONFIG, nullptr));
  tclose(t2);

  // The closing times round-trip in hundredths of a second; 65535 means "do not wait".
  ss = orig;
  ss.close_delay = 123;
  ss.closing_wait = ASYNC_CLOSING_WAIT_NONE;
  KEXPECT_EQ(0, tioctl(t, TIOCSSERIAL, &ss));
  KEXPECT_EQ(1230u, tport->close_delay);
  KEXPECT_EQ((unsigned int)ASYNC_CLOSING_WAIT_NONE, tport->closing_wait);
  struct serial_struct now = get_info(t);
  KEXPECT_EQ(123, (int)now.close_delay);
  KEXPECT_EQ(ASYNC_CLOSING_WAIT_NONE, (int)now.closing_wait);
  KEXPECT_EQ(0, now.custom_divisor);
  KEXPECT_EQ(orig.flags, now.flags);
  ss.closing_wait = 250;
  KEXPECT_EQ(0, tioctl(t, TIOCSSERIAL, &ss));
  KEXPECT_EQ(2500u, tport->closing_wait);
  KEXPECT_EQ(250, (int)get_info(t).closing_wait);

  // Re-running autoconfiguration on the only user leaves the fixed-type port as it was, running.
  KEXPECT_EQ(0, tioctl(t, TIOCSERCONFIG, nullptr));
  KEXPECT_EQ(4u, port->type);
  KEXPECT_TRUE(tty_port_initialized(tport));

  KEXPECT_EQ(0, tioctl(t, TIOCSSERIAL, &orig));
  now = get_info(t);
  KEXPECT_TRUE(!memcmp(&now, &orig, sizeof(now)));
  tclose(t);
}

// Speed flags still work, with a notice in the log (checked by the suite's boot case).
KTEST_LATE(serial_ioctl, custom_speed_notice) {
  tfile t;
  KASSERT_EQ(0, topen(t, 1));
  struct serial_struct orig = get_info(t);
  struct serial_struct ss = orig;
  ss.flags |= (s32)UPF_SPD_CUST;
  ss.custom_divisor = 88;
  KEXPECT_EQ(0, tioctl(t, TIOCSSERIAL, &ss));
  KEXPECT_EQ(0, tioctl(t, TIOCSSERIAL, &orig));
  tclose(t);
}

// A line without a UART (type 0): settings are stored and nothing starts; the commands that need
// hardware fail on its error flag, the obsolete ones still answer 0.
KTEST_LATE(serial_ioctl, line_without_uart) {
  tfile t;
  KASSERT_EQ(0, topen(t, 3));
  struct tty_struct *tty = ttyof(t);
  struct uart_port *port = tty->port ? reinterpret_cast<struct uart_state *>(tty->port)->uart_port : nullptr;
  KASSERT_TRUE(port != nullptr);
  KEXPECT_TRUE(tty_test_flag(tty, TTY_IO_ERROR));
  struct serial_struct orig = get_info(t);
  KEXPECT_EQ(0, orig.type);
  KEXPECT_EQ(3, orig.line);
  unsigned int old_clk = port->uartclk;
  unsigned int old_delay = tty->port->close_delay;
  struct serial_struct ss = orig;
  ss.baud_base = 115200;
  ss.close_delay = 20;
  KEXPECT_EQ(0, tioctl(t, TIOCSSERIAL, &ss));
  KEXPECT_EQ(200u, tty->port->close_delay);
  KEXPECT_EQ(115200u * 16, port->uartclk);
  KEXPECT_TRUE(!tty_port_initialized(tty->port));
  KEXPECT_TRUE(tty_test_flag(tty, TTY_IO_ERROR));
  port->uartclk = old_clk;
  tty->port->close_delay = old_delay;

  unsigned int lsr = 7;
  KEXPECT_EQ(-EIO, tty->ops->ioctl(tty, TIOCSERGETLSR, (unsigned long)&lsr));
  KEXPECT_EQ(7u, lsr);
  KEXPECT_EQ(-EIO, tty->ops->ioctl(tty, TIOCMIWAIT, TIOCM_CTS));
  KEXPECT_EQ(0, tty->ops->ioctl(tty, TIOCSERGWILD, 0));
  KEXPECT_EQ(0, tty->ops->ioctl(tty, TIOCSERSWILD, 0));
  tclose(t);
}

KTEST_LATE(serial_ioctl, transmitter_state_and_rs485) {
  tfile t;
  KASSERT_EQ(0, topen(t, 1));
  struct tty_struct *tty = ttyof(t);
  unsigned int lsr = 7;
  KEXPECT_EQ(0, tioctl(t, TIOCSERGETLSR, &lsr));
  KEXPECT_EQ((unsigned int)TIOCSER_TEMT, lsr);
  // Bytes wait in the ring of a line that may send: not empty, whatever the transmitter says.
  set_tty_stopped(tty, true);
  KEXPECT_EQ(3, tty->ops->write(tty, reinterpret_cast<const unsigned char *>("abc"), 3));
  KEXPECT_EQ(0, tioctl(t, TIOCSERGETLSR, &lsr));
  KEXPECT_EQ((unsigned int)TIOCSER_TEMT, lsr);  // stopped: only the transmitter counts
  set_tty_stopped(tty, false);
  KEXPECT_EQ(0, tioctl(t, TIOCSERGETLSR, &lsr));
  KEXPECT_EQ(0u, lsr);
  tty->ops->flush_buffer(tty);
  KEXPECT_EQ(0, tioctl(t, TIOCSERGETLSR, &lsr));
  KEXPECT_EQ((unsigned int)TIOCSER_TEMT, lsr);

  // The SoC's ports have no RS-485 control: reading gives the zeroed record, setting is not
  // the serial core's command.
  struct serial_rs485 rs;
  memset(&rs, 0xff, sizeof(rs));
  KEXPECT_EQ(0, tioctl(t, TIOCGRS485, &rs));
  struct serial_rs485 zero = {};
  KEXPECT_TRUE(!memcmp(&rs, &zero, sizeof(rs)));
  KEXPECT_EQ(-ENOIOCTLCMD, tty->ops->ioctl(tty, TIOCSRS485, (unsigned long)&rs));
  KEXPECT_EQ(-ENOIOCTLCMD, tty->ops->ioctl(tty, 0x5401 /* TCGETS: the tty core's */, 0));
  tclose(t);
}

namespace {

struct miwait {
  struct tty_struct *tty;
  unsigned long mask;
  int result;
  struct completion done;
};

int miwait_child(void *arg) {
  auto *w = static_cast<miwait *>(arg);
  w->result = w->tty->ops->ioctl(w->tty, TIOCMIWAIT, w->mask);
  set_sigpending(current, false);
  complete(&w->done);
  ktest_park();
}

struct task_struct *start_waiter(miwait &w) {
  init_completion(&w.done);
  w.result = 1;
  long pid = kernel_thread(miwait_child, &w, 0);
  if (pid <= 0) return nullptr;
  rcu_read_lock();
  struct task_struct *task = find_task_by_vpid((int)pid);
  rcu_read_unlock();
  return task;
}

bool waiting_on(struct wait_queue_head *q) {
  return KWAIT_WITHIN(2000, waitqueue_active(q));
}

}  // namespace

KTEST_LATE(serial_ioctl, modem_status_wait) {
  tfile t;
  KASSERT_EQ(0, topen(t, 1));
  struct tty_struct *tty = ttyof(t);
  struct uart_port *port = &serial8250_get_port(1)->port;
  struct tty_port *tport = &port->state->port;
  // Loop-back: RTS drives CTS, DTR drives DSR; RNG (OUT1) is left alone.
  KEXPECT_EQ(0, tty->ops->tiocmset(tty, TIOCM_LOOP | TIOCM_RTS | TIOCM_DTR, 0));
  msleep(5);

  // A CTS change ends a wait for CTS.
  static miwait w;
  w.tty = tty;
  w.mask = TIOCM_CTS;
  KASSERT_TRUE(start_waiter(w) != nullptr);
  KASSERT_TRUE(waiting_on(&tport->delta_msr_wait));
  KEXPECT_EQ(0u, wait_for_completion_timeout(&w.done, 20));
  unsigned int cts0 = port_icount(port).cts;
  KEXPECT_EQ(0, tty->ops->tiocmset(tty, 0, TIOCM_RTS));
  KASSERT_TRUE(wait_for_completion_timeout(&w.done, 2000) > 0);
  KEXPECT_EQ(0, w.result);
  KEXPECT_TRUE(port_icount(port).cts != cts0);

  // A wait for a line that never changes outlasts changes of the others, until a signal.
  static miwait w2;
  w2.tty = tty;
  w2.mask = TIOCM_RNG;
  struct task_struct *task = start_waiter(w2);
  KASSERT_TRUE(task != nullptr);
  KASSERT_TRUE(waiting_on(&tport->delta_msr_wait));
  for (int i = 0; i < 4; i++) {
    KEXPECT_EQ(0, tty->ops->tiocmset(tty, (i & 1) ? TIOCM_RTS | TIOCM_DTR : 0, (i & 1) ? 0 : TIOCM_RTS | TIOCM_DTR));
    msleep(5);
  }
  KEXPECT_EQ(0u, wait_for_completion_timeout(&w2.done, 20));
  set_sigpending(task, true);
  wake_up_process(task);
  KASSERT_TRUE(wait_for_completion_timeout(&w2.done, 2000) > 0);
  KEXPECT_EQ(-ERESTARTSYS, w2.result);

  // With a signal already pending the wait ends at once.
  set_sigpending(current, true);
  int r = tty->ops->ioctl(tty, TIOCMIWAIT, TIOCM_CTS);
  set_sigpending(current, false);
  KEXPECT_EQ(-ERESTARTSYS, r);

  KEXPECT_EQ(0, tty->ops->tiocmset(tty, 0, TIOCM_LOOP));
  tclose(t);
}
