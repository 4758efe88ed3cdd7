// The tty core on the running kernel: a small test driver ("ttyQ", one port per line) and a
// recording discipline exist only here. Files are built by hand with the device number in their
// inode and go through the tty file operations directly, as an open of the node would.
#include <vorex/capability.h>
#include <vorex/completion.h>
#include <vorex/console.h>
#include <vorex/cred.h>
#include <vorex/delay.h>
#include <vorex/device.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/fs.h>
#include <vorex/jiffies.h>
#include <vorex/kthread.h>
#include <vorex/ktest.h>
#include <vorex/root_dev.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/sys.h>
#include <vorex/slab.h>
#include <vorex/string.h>
#include <vorex/timer.h>
#include <vorex/tty.h>

#include "log_scan.h"
#include "wait_until.h"

namespace {

// Request numbers as user space passes them (MIPS encoding).
constexpr unsigned kTCGETS = 0x540D, kTCSETS = 0x540E, kTCFLSH = 0x5407, kTIOCSETP = 0x7409;
constexpr unsigned kTIOCSTI = 0x5472, kTIOCEXCL = 0x740D, kTIOCNXCL = 0x740E, kTIOCGEXCL = 0x40045440;
constexpr unsigned kTIOCGETD = 0x7400, kTIOCSETD = 0x7401, kTIOCSPGRP = 0x80047476, kTIOCGDEV = 0x40045432;
constexpr unsigned kTIOCGWINSZ = 0x40087468, kTIOCSWINSZ = 0x80087467;
constexpr unsigned kTIOCSCTTY = 0x5480, kTIOCNOTTY = 0x5471, kTIOCGPGRP = 0x40047477, kTIOCGSID = 0x7416;

constexpr int kLines = 4;
// Discipline numbers these tests register and unregister themselves; they lie inside the accepted
// range, unlike the 30 and -1 that discipline_requests expects to be refused.
constexpr int kRecDisc = 20, kFailDisc = 21;

// ---- The test driver ----

struct tty_port qports[kLines];
// The value the port reports as its carrier. Tests set it to 0 so that a blocking open has to
// wait, and set it back to 1 afterwards because every later open reads it.
int q_carrier = 1;
// Tests reset it to -1 before an open, so any other value shows that dtr_rts ran and which
// argument it got.
int q_dtr = -1;  // last dtr_rts argument
// Running total of bytes the driver's write has accepted across all tests.
int q_writes;

int q_carrier_raised(struct tty_port *) { return q_carrier; }
void q_dtr_rts(struct tty_port *, int raise) { q_dtr = raise; }
// Only carrier_raised and dtr_rts are filled in; the tty_port helpers consult these two hooks on
// open and close.
const struct tty_port_operations qport_ops = {.carrier_raised = q_carrier_raised, .dtr_rts = q_dtr_rts};

// Open and close pass straight to the tty_port helpers. That way the port's open count, its
// carrier wait and its drain on close are the ones under test.
int q_open(struct tty_struct *tty, struct file *filp) { return tty_port_open(tty->port, tty, filp); }
void q_close(struct tty_struct *tty, struct file *filp) { tty_port_close(tty->port, tty, filp); }
// Accepts every byte it is offered by returning count unchanged, so writes never stall in the
// driver.
int q_write(struct tty_struct *, const unsigned char *, int count) {
  q_writes += count;
  return count;
}
// Fixed room, larger than any chunk the tty core sends down in these tests.
int q_write_room(struct tty_struct *) { return 4096; }
int q_hangups;
// Counts the driver-level hangups; vhangup_cuts_the_files_off_once checks that a second hangup
// does not bump it again.
void q_hangup(struct tty_struct *tty) {
  q_hangups++;
  tty_port_hangup(tty->port);
}

// Built in a lambda so every hook not named here stays null; tests copy it and clear write_room to
// get a driver without that hook.
const struct tty_operations qops = [] {
  struct tty_operations o = {};
  o.open = q_open;
  o.close = q_close;
  o.write = q_write;
  o.write_room = q_write_room;
  o.hangup = q_hangup;
  return o;
}();

// Creates and registers the driver on its first call only and caches it in d, so all tests share
// one driver and one major. The cache is filled only on success; after a failure this returns
// nullptr and the next call tries again.
struct tty_driver *qdriver() {
  static struct tty_driver *d;
  if (d) return d;
  struct tty_driver *n = alloc_tty_driver(kLines);
  if (!n) return nullptr;
  n->driver_name = "qtest";
  n->name = "ttyQ";
  n->type = TTY_DRIVER_TYPE_SERIAL;
  n->subtype = SERIAL_TYPE_NORMAL;
  // New lines start from the standard termios; termios_through_the_ioctls reads these defaults
  // back.
  n->init_termios = tty_std_termios;
  tty_set_operations(n, &qops);
  // Each port is set up and linked to its own line index before registration, so every line's open
  // finds a port.
  for (int i = 0; i < kLines; i++) {
    tty_port_init(&qports[i]);
    qports[i].ops = &qport_ops;
    tty_port_link_device(&qports[i], n, unsigned(i));
  }
  // If registration fails, the allocation is released and d stays null.
  if (tty_register_driver(n)) {
    put_tty_driver(n);
    return nullptr;
  }
  return d = n;
}

// ---- The recording discipline ----

struct recorder {
  // How many times the discipline was opened and closed; writes_go_down_in_chunks expects exactly
  // one close once the line is closed.
  int opens, closes;
  // Sizes of the first eight write calls in order. Later writes are still accepted but not
  // recorded.
  int chunks[8], nchunks;
  // First eight received bytes; a byte whose flag entry is nonzero is stored with 0x80 added, so
  // flagged input can be told apart.
  unsigned char got[8];
  int ngot;
} rec;

int rec_open(struct tty_struct *) {
  rec.opens++;
  return 0;
}
void rec_close(struct tty_struct *) { rec.closes++; }
// Returns nr, so the core sees each chunk fully consumed and goes on with the next one.
long rec_write(struct tty_struct *, struct file *, const unsigned char *, size_t nr) {
  if (rec.nchunks < 8) rec.chunks[rec.nchunks++] = int(nr);
  return long(nr);
}
// Stops at eight stored bytes, and fp may be null, meaning no byte is flagged.
void rec_receive(struct tty_struct *, const unsigned char *cp, const char *fp, int count) {
  for (int i = 0; i < count && rec.ngot < 8; i++) rec.got[rec.ngot++] = cp[i] + (fp && fp[i] ? 0x80 : 0);
}
struct tty_ldisc_ops rec_ops = [] {
  struct tty_ldisc_ops o = {};
  o.magic = TTY_LDISC_MAGIC;
  o.name = "qrec";
  o.open = rec_open;
  o.close = rec_close;
  o.write = rec_write;
  o.receive_buf = rec_receive;
  return o;
}();

// What the failing discipline's open returns; tests set it before registering fail_ops, and with 0
// that open would succeed.
int fail_error;
int fail_open(struct tty_struct *) { return fail_error; }
struct tty_ldisc_ops fail_ops = [] {
  struct tty_ldisc_ops o = {};
  o.magic = TTY_LDISC_MAGIC;
  o.name = "qfail";
  o.open = fail_open;
  return o;
}();

// ---- Files ----

struct tfile {
  struct inode inode;
  struct file file;
};

// Does by hand what an open of the device node would: it clears everything, puts dev in i_rdev and
// takes one file reference. Device (5, 1) is routed to the console file operations and every other
// number to tty_fops. The result is the open method's return value.
int topen(tfile &t, dev_t dev, unsigned flags = O_RDWR) {
  memset(&t, 0, sizeof(t));
  t.inode.i_rdev = dev;
  t.file.f_inode = &t.inode;
  t.file.f_op = (dev == MKDEV(5, 1)) ? &console_fops : &tty_fops;
  t.file.f_flags = flags;
  t.file.f_mode = FM_READ | FM_WRITE;
  spin_lock_init(&t.file.f_lock);
  atomic_long_set(&t.file.f_count, 1);
  return t.file.f_op->open(&t.inode, &t.file);
}
int topen_line(tfile &t, int line, unsigned flags = O_RDWR) {
  return topen(t, MKDEV(qdriver()->major, qdriver()->minor_start) + u32(line), flags);
}
// Calls release directly; nothing drops f_count, so each tfile must be closed exactly once.
void tclose(tfile &t) { t.file.f_op->release(&t.inode, &t.file); }
long tioctl(tfile &t, unsigned cmd, unsigned long arg) { return t.file.f_op->unlocked_ioctl(&t.file, cmd, arg); }
// Passes the pointer as the ioctl argument, the way user space passes the address of its buffer.
long tioctl(tfile &t, unsigned cmd, const void *arg) { return tioctl(t, cmd, (unsigned long)arg); }
// Only meaningful after a successful open, which leaves a tty_file_private in private_data.
struct tty_struct *ttyof(tfile &t) { return static_cast<struct tty_file_private *>(t.file.private_data)->tty; }

// The caller without CAP_SYS_ADMIN for the length of a check.
struct unprivileged {
  struct cred *c;
  const struct cred *old;
  unprivileged() {
    c = prepare_creds();
    // Clears the bit in the first capability word; this assumes CAP_SYS_ADMIN is numbered below
    // 32.
    c->cap_effective.cap[0] &= ~(1u << CAP_SYS_ADMIN);
    old = override_creds(c);
  }
  // The old credentials come back first, then the reference taken by prepare_creds is dropped.
  ~unprivileged() {
    revert_creds(old);
    put_cred(c);
  }
};

}  // namespace

// Covers how the driver is numbered and how its device nodes are named. It also checks which line
// indices are refused, the unnumbered-node and pty naming rules, and the permissions the tty class
// gives its nodes.
KTEST_LATE(tty, registry_numbers_and_names) {
  struct tty_driver *d = qdriver();
  KASSERT_TRUE(d);
  // Asked for major 0, the driver holds the dynamic major it was granted.
  KEXPECT_TRUE(d->major >= 234 && d->major <= 254);
  KEXPECT_EQ(0, d->minor_start);
  KEXPECT_TRUE(d->flags & TTY_DRIVER_INSTALLED);
  dev_t devt = MKDEV(d->major, 1);
  // The lambda matches on devt alone. A found device comes back with a reference, which put_device
  // drops below.
  struct device *dev = class_find_device(tty_class, nullptr, &devt,
                                         [](struct device *x, const void *p) { return int(x->devt == *(const dev_t *)p); });
  KASSERT_TRUE(dev);
  KEXPECT_EQ(0, strcmp("ttyQ1", dev_name(dev)));
  put_device(dev);

  // Valid indices run from 0 to num - 1, so num is the first index that must be refused.
  struct device *bad = tty_register_device(d, d->num, nullptr);
  KEXPECT_EQ(-EINVAL, PTR_ERR(bad));

  // An unnumbered node is refused for two lines; with one line and dynamic devices it is accepted,
  // and the node takes the bare driver name.
  struct tty_driver *u = tty_alloc_driver(2, TTY_DRIVER_UNNUMBERED_NODE);
  KEXPECT_EQ(-EINVAL, PTR_ERR(u));
  u = tty_alloc_driver(1, TTY_DRIVER_UNNUMBERED_NODE | TTY_DRIVER_DYNAMIC_DEV);
  KASSERT_TRUE(!IS_ERR(u));
  u->name = "ttyU";
  tty_set_operations(u, &qops);
  KASSERT_EQ(0, tty_register_driver(u));
  dev = tty_register_device(u, 0, nullptr);
  KASSERT_TRUE(!IS_ERR(dev));
  KEXPECT_EQ(0, strcmp("ttyU", dev_name(dev)));
  tty_unregister_device(u, 0);
  tty_unregister_driver(u);
  put_tty_driver(u);

  // pty lines are named with the letter scheme; a slave's prefix is "tty", a master's its name.
  static const struct { short subtype; const char *name, *want; } ptys[] = {
      {PTY_TYPE_SLAVE, "pts", "ttyr5"}, {PTY_TYPE_MASTER, "pty", "ptyr5"}};
  for (const auto &c : ptys) {
    struct tty_driver *p = tty_alloc_driver(64, TTY_DRIVER_DYNAMIC_DEV);
    KASSERT_TRUE(!IS_ERR(p));
    p->name = c.name;
    p->type = TTY_DRIVER_TYPE_PTY;
    p->subtype = c.subtype;
    tty_set_operations(p, &qops);
    KASSERT_EQ(0, tty_register_driver(p));
    dev = tty_register_device(p, 0x25, nullptr);
    KASSERT_TRUE(!IS_ERR(dev));
    KEXPECT_EQ(0, strcmp(c.want, dev_name(dev)));
    tty_unregister_device(p, 0x25);
    tty_unregister_driver(p);
    put_tty_driver(p);
  }

  // Only /dev/tty and /dev/ptmx are open to everybody.
  static const struct { dev_t devt; umode_t want; } modes[] = {
      {MKDEV(5, 0), 0666}, {MKDEV(5, 2), 0666}, {MKDEV(5, 1), 0600}, {MKDEV(4, 64), 0600}};
  for (const auto &m : modes) {
    // devnode only reads devt. The mode starts at 0600 and is expected to change only for the two
    // nodes everybody may open.
    struct device fake = {};
    fake.devt = m.devt;
    umode_t mode = 0600;
    tty_class->devnode(&fake, &mode);
    KEXPECT_EQ(m.want, mode);
  }
}

// Checks that a line's settings outlive its tty struct but its discipline number does not. c_line
// is set to 7 directly in termios, not through TIOCSETD.
KTEST_LATE(tty, reopened_line_keeps_its_settings_but_not_its_discipline) {
  tfile t;
  KASSERT_EQ(0, topen_line(t, 2));
  struct tty_struct *tty = ttyof(t);
  // termios is changed under the write side of termios_rwsem, the lock its readers take.
  down_write(&tty->termios_rwsem);
  tty->termios.c_lflag &= ~tcflag_t(ECHO);
  tty->termios.c_line = 7;
  up_write(&tty->termios_rwsem);
  tty_encode_baud_rate(tty, 9600, 9600);
  tclose(t);
  // After the last close the driver's slot is empty, so the reopen below builds a new tty struct;
  // the settings read from it must have been kept elsewhere.
  KEXPECT_TRUE(!qdriver()->ttys[2]);

  KASSERT_EQ(0, topen_line(t, 2));
  tty = ttyof(t);
  KEXPECT_EQ(0u, tty->termios.c_lflag & ECHO);
  KEXPECT_EQ(9600u, tty->termios.c_ospeed);
  KEXPECT_EQ(0, tty->termios.c_line);
  tclose(t);
}

// A caller with no controlling terminal gets ENXIO from /dev/tty, and a major with no driver gets
// ENODEV.
KTEST_LATE(tty, dev_tty_without_controlling_terminal) {
  tfile t;
  KEXPECT_EQ(-ENXIO, topen(t, MKDEV(5, 0)));
  KEXPECT_EQ(-ENODEV, topen(t, MKDEV(200, 7)));
}

// Once the line is exclusive, a second open without CAP_SYS_ADMIN is refused and does not change
// the count; an open with the capability still succeeds.
KTEST_LATE(tty, exclusive_line) {
  tfile a, b;
  KASSERT_EQ(0, topen_line(a, 0));
  KEXPECT_EQ(0, tioctl(a, kTIOCEXCL, 0ul));
  int excl = -1;
  KEXPECT_EQ(0, tioctl(a, kTIOCGEXCL, &excl));
  KEXPECT_EQ(1, excl);
  {
    unprivileged u;
    KEXPECT_EQ(-EBUSY, topen_line(b, 0));
  }
  // The refused open left the count at 1; the privileged open below raises it to 2.
  KEXPECT_EQ(1, ttyof(a)->count);
  KASSERT_EQ(0, topen_line(b, 0));
  KEXPECT_EQ(2, ttyof(a)->count);
  KEXPECT_EQ(0, tioctl(a, kTIOCNXCL, 0ul));
  tclose(b);
  tclose(a);
}

// The rec discipline records the size of each write call it gets, so this shows how the core
// splits a write.
KTEST_LATE(tty, writes_go_down_in_chunks) {
  KASSERT_EQ(0, tty_register_ldisc(kRecDisc, &rec_ops));
  rec = {};
  tfile t;
  KASSERT_EQ(0, topen_line(t, 0));
  int disc = kRecDisc;
  // The switch opens the rec discipline once; that is the open matched by the one close checked at
  // the end.
  KASSERT_EQ(0, tioctl(t, kTIOCSETD, &disc));
  auto *buf = static_cast<char *>(kzalloc(5000, GFP_KERNEL));
  KASSERT_TRUE(buf);
  KEXPECT_EQ(5000, t.file.f_op->write(&t.file, buf, 5000, &t.file.f_pos));
  // 5000 bytes arrive as 2048 + 2048 + 904, two full chunks and the rest.
  KEXPECT_EQ(3, rec.nchunks);
  KEXPECT_EQ(2048, rec.chunks[0]);
  KEXPECT_EQ(2048, rec.chunks[1]);
  KEXPECT_EQ(904, rec.chunks[2]);
  rec.nchunks = 0;
  // With TTY_NO_WRITE_SPLIT set, the same 5000 bytes arrive in a single call.
  tty_set_flag(ttyof(t), TTY_NO_WRITE_SPLIT);
  KEXPECT_EQ(5000, t.file.f_op->write(&t.file, buf, 5000, &t.file.f_pos));
  KEXPECT_EQ(1, rec.nchunks);
  KEXPECT_EQ(5000, rec.chunks[0]);

  // A driver without write_room counts as having 2048 bytes of room, and writes still go on.
  struct tty_struct *tty = ttyof(t);
  // A copy of qops on the stack with no write_room. It is swapped back out before the close, since
  // the copy goes away when the function returns.
  struct tty_operations noroom = qops;
  noroom.write_room = nullptr;
  tty->ops = &noroom;
  KEXPECT_EQ(2048, tty_write_room(tty));
  KEXPECT_EQ(10, t.file.f_op->write(&t.file, buf, 10, &t.file.f_pos));
  tty->ops = &qops;
  kfree(buf);
  tclose(t);
  KEXPECT_EQ(1, rec.closes);
  // Unregistering works here only because the close has already detached the discipline.
  KEXPECT_EQ(0, tty_unregister_ldisc(kRecDisc));
}

// Installing hung_up_tty_fops is what a hangup does to a file. tty_hung_up_p recognises a hung-up
// file by these operations, and every call below goes through them.
KTEST_LATE(tty, hung_up_file) {
  tfile t;
  KASSERT_EQ(0, topen_line(t, 1));
  t.file.f_op = &hung_up_tty_fops;
  KEXPECT_EQ(1, tty_hung_up_p(&t.file));
  char c;
  // A hung-up file reads as end of file (0) but fails writes with EIO.
  KEXPECT_EQ(0, t.file.f_op->read(&t.file, &c, 1, &t.file.f_pos));
  KEXPECT_EQ(-EIO, t.file.f_op->write(&t.file, "x", 1, &t.file.f_pos));
  KEXPECT_EQ(0x5Du, t.file.f_op->poll(&t.file, nullptr));
  // Ioctls on a hung-up file are refused, but not all with the same error: TIOCSPGRP gets ENOTTY
  // and TIOCEXCL gets EIO.
  KEXPECT_EQ(-ENOTTY, tioctl(t, kTIOCSPGRP, 0ul));
  KEXPECT_EQ(-EIO, tioctl(t, kTIOCEXCL, 0ul));
  KEXPECT_EQ(-ENOTTY, t.file.f_op->fasync(0, &t.file, 1));
  tclose(t);
  // Closing through the hung-up operations still frees the line's slot.
  KEXPECT_TRUE(!qdriver()->ttys[1]);
}

// A hangup cuts every plain file of the line off at once; a second one changes nothing.
KTEST_LATE(tty, vhangup_cuts_the_files_off_once) {
  tfile a, b;
  KASSERT_EQ(0, topen_line(a, 2));
  KASSERT_EQ(0, topen_line(b, 2));
  struct tty_struct *tty = ttyof(a);
  // q_hangups is shared by all tests, so the test compares against its value at this point.
  int before = q_hangups;
  tty_vhangup(tty);
  KEXPECT_TRUE(tty_hung_up_p(&a.file) && tty_hung_up_p(&b.file));
  KEXPECT_TRUE(tty_test_flag(tty, TTY_HUPPED));
  KEXPECT_EQ(before + 1, q_hangups);
  char c;
  KEXPECT_EQ(0, a.file.f_op->read(&a.file, &c, 1, &a.file.f_pos));
  KEXPECT_EQ(-EIO, a.file.f_op->write(&a.file, "x", 1, &a.file.f_pos));
  KEXPECT_EQ(0x5Du, b.file.f_op->poll(&b.file, nullptr));
  // The line is already TTY_HUPPED, so this second call must not reach the driver's hangup again.
  tty_vhangup(tty);
  KEXPECT_EQ(before + 1, q_hangups);
  // A new open works again.
  tfile n;
  // A fresh open gets the normal file operations and clears TTY_HUPPED on the same tty struct. The
  // old files a and b stay hung up until they are closed.
  KASSERT_EQ(0, topen_line(n, 2));
  KEXPECT_TRUE(!tty_hung_up_p(&n.file));
  KEXPECT_TRUE(!tty_test_flag(tty, TTY_HUPPED));
  tclose(n);
  tclose(b);
  tclose(a);
}

// A session leader's first line becomes its controlling terminal at open; the job-control
// requests answer for it and refuse other callers.
namespace {
// Results written by the session-leader thread and read by the test after done completes; it is
// global because the thread fills it in.
struct ctty_results {
  int open, is_ctty, gpgrp, gsid, spgrp_neg, spgrp_unused, spgrp_own, sctty_again, notty, dropped, gpgrp_after;
  pid_t pgrp, sid, self;
  struct completion done;
} cr;

int session_leader(void *) {
  sys_setsid();
  cr.self = task_pid_vnr(current);
  tfile t;
  cr.open = topen_line(t, 3);
  if (!cr.open) {
    cr.is_ctty = current->signal->tty == ttyof(t);
    cr.gpgrp = int(tioctl(t, kTIOCGPGRP, &cr.pgrp));
    cr.gsid = int(tioctl(t, kTIOCGSID, &cr.sid));
    // -1 must be rejected as invalid. 30000 is taken to be a process group that does not exist, so
    // the kernel answers ESRCH. own is the leader's own group, which is accepted.
    pid_t neg = -1, unused = 30000, own = cr.self;
    cr.spgrp_neg = int(tioctl(t, kTIOCSPGRP, &neg));
    cr.spgrp_unused = int(tioctl(t, kTIOCSPGRP, &unused));
    cr.spgrp_own = int(tioctl(t, kTIOCSPGRP, &own));
    cr.sctty_again = int(tioctl(t, kTIOCSCTTY, 0ul));
    cr.notty = int(tioctl(t, kTIOCNOTTY, 0ul));
    cr.dropped = !current->signal->tty;
    pid_t pg;
    cr.gpgrp_after = int(tioctl(t, kTIOCGPGRP, &pg));
    tclose(t);
  }
  // Completes even when the open failed, so the waiting test returns at once instead of after its
  // five-second time-out.
  complete(&cr.done);
  return 0;
}
}  // namespace

KTEST_LATE(tty, session_leader_gets_the_line_at_open) {
  // The memset also wipes the completion, so init_completion has to come after it.
  memset(&cr, 0, sizeof(cr));
  init_completion(&cr.done);
  struct task_struct *k = kthread_run(session_leader, nullptr, "ctty-leader");
  KASSERT_TRUE(!IS_ERR(k));
  KASSERT_TRUE(wait_for_completion_timeout(&cr.done, 5 * HZ) > 0);
  KEXPECT_EQ(0, cr.open);
  KEXPECT_EQ(1, cr.is_ctty);
  KEXPECT_EQ(0, cr.gpgrp);
  KEXPECT_EQ(cr.self, cr.pgrp);
  KEXPECT_EQ(0, cr.gsid);
  KEXPECT_EQ(cr.self, cr.sid);
  KEXPECT_EQ(-EINVAL, cr.spgrp_neg);
  KEXPECT_EQ(-ESRCH, cr.spgrp_unused);
  KEXPECT_EQ(0, cr.spgrp_own);
  KEXPECT_EQ(0, cr.sctty_again);
  KEXPECT_EQ(0, cr.notty);
  KEXPECT_EQ(1, cr.dropped);
  KEXPECT_EQ(-ENOTTY, cr.gpgrp_after);
  // Not a session leader, and the line is not its terminal.
  tfile t;
  KASSERT_EQ(0, topen_line(t, 3));
  KEXPECT_TRUE(current->signal->tty != ttyof(t));
  KEXPECT_EQ(-EPERM, tioctl(t, kTIOCSCTTY, 0ul));
  pid_t pg;
  KEXPECT_EQ(-ENOTTY, tioctl(t, kTIOCGPGRP, &pg));
  KEXPECT_EQ(-ENOTTY, tioctl(t, kTIOCNOTTY, 0ul));
  tclose(t);
}

// TIOCSTI pushes one byte into the line's input. Without CAP_SYS_ADMIN it is refused before
// anything reaches the discipline, as the unchanged ngot shows.
KTEST_LATE(tty, tiocsti_needs_the_line_or_the_capability) {
  KASSERT_EQ(0, tty_register_ldisc(kRecDisc, &rec_ops));
  rec = {};
  tfile t;
  KASSERT_EQ(0, topen_line(t, 0));
  int disc = kRecDisc;
  KASSERT_EQ(0, tioctl(t, kTIOCSETD, &disc));
  char ch = 'x';
  {
    unprivileged u;
    KEXPECT_EQ(-EPERM, tioctl(t, kTIOCSTI, &ch));
  }
  KEXPECT_EQ(0, rec.ngot);
  KEXPECT_EQ(0, tioctl(t, kTIOCSTI, &ch));
  KEXPECT_EQ(1, rec.ngot);
  KEXPECT_EQ('x', rec.got[0]);

  // Discipline 0 hands the bytes to readers: a canonical line once its newline came.
  int zero = 0;
  // Switching back to discipline 0 lets an ordinary read see the injected bytes. The buffer has
  // room for four, but read returns only the two-byte line ending in the newline.
  KASSERT_EQ(0, tioctl(t, kTIOCSETD, &zero));
  KEXPECT_EQ(0, tioctl(t, kTIOCSTI, &ch));
  char nl = '\n';
  KEXPECT_EQ(0, tioctl(t, kTIOCSTI, &nl));
  char back[4] = {};
  KEXPECT_EQ(2, t.file.f_op->read(&t.file, back, sizeof(back), &t.file.f_pos));
  KEXPECT_EQ('x', back[0]);
  KEXPECT_EQ('\n', back[1]);
  tclose(t);
  KEXPECT_EQ(0, tty_unregister_ldisc(kRecDisc));
}

KTEST_LATE(tty, window_size_and_device_number) {
  tfile t;
  KASSERT_EQ(0, topen_line(t, 3));
  struct winsize ws = {24, 80, 640, 480}, back = {};
  KEXPECT_EQ(0, tioctl(t, kTIOCSWINSZ, &ws));
  KEXPECT_EQ(0, tioctl(t, kTIOCGWINSZ, &back));
  KEXPECT_EQ(0, memcmp(&ws, &back, sizeof(ws)));
  unsigned int dev = 0;
  KEXPECT_EQ(0, tioctl(t, kTIOCGDEV, &dev));
  KEXPECT_EQ(unsigned(qdriver()->major) << 8 | 3u, dev);
  tclose(t);
}

namespace {
struct tty_driver *qcon_device(struct console *, int *index) {
  *index = 3;
  return qdriver();
}
void qcon_write(struct console *, const char *, unsigned int) {}
// Claims the first console slot of the command line, so that it is enabled on registration.
int qcon_match(struct console *, char *, int, char *) { return 0; }
// Positional initializer in the field order of struct console. The device hook is qcon_device, and
// the match hook is qcon_match.
struct console qcon = {"qcon", qcon_write, nullptr, qcon_device, nullptr, nullptr, qcon_match, 0, 3, 0, nullptr, nullptr};
}  // namespace

KTEST_LATE(tty, console_node_opens_the_console_line) {
  register_console(&qcon);
  KASSERT_TRUE(qcon.flags & CON_ENABLED);
  char text[64];
  // The active list is written without a terminator, so one is put at the returned length.
  size_t n = tty_console_active_show(text);
  text[n] = 0;
  // Oldest first: the serial console of the boot, then the test console.
  KEXPECT_EQ(0, strcmp("ttyS0 ttyQ3\n", text));

  tfile t;
  KEXPECT_EQ(0, topen(t, MKDEV(5, 1), O_RDWR));
  // KEXPECT does not stop the test, so the open result is checked before the file is used or
  // closed.
  if (t.file.private_data) {
    KEXPECT_TRUE(ttyof(t) == qdriver()->ttys[3]);
    KEXPECT_EQ(unsigned(O_RDWR), t.file.f_flags);  // O_NONBLOCK only lasts for the open
    KEXPECT_EQ(5, t.file.f_op->write(&t.file, "hello", 5, &t.file.f_pos));
    tclose(t);
  }
  unregister_console(&qcon);
}

// Lists the registered disciplines, refuses out-of-range numbers, and treats a switch to the
// current discipline as a no-op. It also checks that a failed switch keeps the old discipline and
// that a discipline in use cannot be unregistered.
KTEST_LATE(tty, discipline_requests) {
  char text[128];
  size_t n = tty_ldiscs_format(text, sizeof(text));
  text[n] = 0;
  // Only n_tty is expected in the list here, since each other test unregisters the disciplines it
  // added.
  KEXPECT_EQ(0, strcmp("n_tty       0\n", text));

  tfile t;
  KASSERT_EQ(0, topen_line(t, 1));
  struct tty_struct *tty = ttyof(t);
  struct tty_ldisc *old = tty->ldisc;
  void *old_data = tty->disc_data;
  // Out-of-range numbers are refused before any lock is taken: with the discipline semaphore
  // held for writing, a switch that locked first would give up with EBUSY after its time-out.
  static const int bad[] = {30, -1};
  // Holding ldisc_sem for writing makes any switch that tries to lock first wait; finishing within
  // 10 jiffies shows the range check came first.
  KASSERT_EQ(1, ldsem_down_write_trylock(&tty->ldisc_sem));
  unsigned long start = jiffies;
  for (int b : bad) KEXPECT_EQ(-EINVAL, tioctl(t, kTIOCSETD, &b));
  KEXPECT_TRUE(jiffies - start < 10);
  ldsem_up_write(&tty->ldisc_sem);
  int zero = 0;
  KEXPECT_EQ(0, tioctl(t, kTIOCSETD, &zero));
  // Asking for the discipline already attached keeps the same ldisc and disc_data instead of
  // closing and reopening it.
  KEXPECT_TRUE(tty->ldisc == old && tty->disc_data == old_data);  // not reopened

  // A discipline that fails to open leaves the old one attached and open.
  fail_error = -ENOSPC;
  KASSERT_EQ(0, tty_register_ldisc(kFailDisc, &fail_ops));
  int fail = kFailDisc;
  KEXPECT_EQ(-ENOSPC, tioctl(t, kTIOCSETD, &fail));
  int got = -1;
  KEXPECT_EQ(0, tioctl(t, kTIOCGETD, &got));
  KEXPECT_EQ(0, got);
  KEXPECT_EQ(0, tty->termios.c_line);
  KEXPECT_TRUE(tty_test_flag(tty, TTY_LDISC_OPEN));
  KEXPECT_EQ(0, tty_unregister_ldisc(kFailDisc));

  KASSERT_EQ(0, tty_register_ldisc(kRecDisc, &rec_ops));
  int r = kRecDisc;
  KEXPECT_EQ(0, tioctl(t, kTIOCSETD, &r));
  // Unregistering is refused with EBUSY while a line uses the discipline, and works once the line
  // has switched away.
  KEXPECT_EQ(-EBUSY, tty_unregister_ldisc(kRecDisc));
  KEXPECT_EQ(0, tioctl(t, kTIOCSETD, &zero));
  KEXPECT_EQ(0, tty_unregister_ldisc(kRecDisc));
  tclose(t);
}

namespace {
int once_opens;
// Only the first open succeeds; every later one returns EIO, so the discipline cannot be reopened
// once it has been left.
int open_once(struct tty_struct *) { return once_opens++ ? -EIO : 0; }
struct tty_ldisc_ops once_ops = [] {
  struct tty_ldisc_ops o = {};
  o.magic = TTY_LDISC_MAGIC;
  o.name = "qonce";
  o.open = open_once;
  return o;
}();
}  // namespace

// A failed switch whose old discipline cannot be opened again, nor N_TTY after it: the switch's
// error comes back, the line is left without a discipline, and it can still be closed.
KTEST_LATE(tty, failed_switch_and_failed_reopen) {
  // The line first switches to the once discipline, using up its only successful open. N_TTY is
  // then replaced by fail_ops, so the fallback fails too.
  constexpr int kOnceDisc = 22;
  tfile t;
  KASSERT_EQ(0, topen_line(t, 1));
  struct tty_struct *tty = ttyof(t);
  once_opens = 0;
  KASSERT_EQ(0, tty_register_ldisc(kOnceDisc, &once_ops));
  int once = kOnceDisc;
  KASSERT_EQ(0, tioctl(t, kTIOCSETD, &once));
  fail_error = -ENOSPC;
  KASSERT_EQ(0, tty_register_ldisc(kFailDisc, &fail_ops));
  // The N_TTY entry's reference count is saved here and written back after the real entry is
  // registered again, leaving it as it was before the test.
  int n_tty_refs = tty_ldisc_N_TTY.refcount;
  KASSERT_EQ(0, tty_register_ldisc(N_TTY, &fail_ops));
  u64 seq = log_seq_now();
  int fail = kFailDisc;
  // The switch fails, the once discipline cannot reopen, and neither can the replaced N_TTY. The
  // switch's own error is what comes back.
  KEXPECT_EQ(-ENOSPC, tioctl(t, kTIOCSETD, &fail));
  KASSERT_EQ(0, tty_register_ldisc(N_TTY, &tty_ldisc_N_TTY));
  tty_ldisc_N_TTY.refcount = n_tty_refs;
  KEXPECT_TRUE(tty->ldisc == nullptr);
  // The logged error is the one fail_open returned.
  KEXPECT_TRUE(log_has(seq, "Couldn't open N_TTY ldisc --- error -28; line left without a discipline"));
  int zero = 0;
  // With no discipline attached, even a switch to 0 fails with EIO, but the close below still goes
  // through.
  KEXPECT_EQ(-EIO, tioctl(t, kTIOCSETD, &zero));
  tclose(t);
  KEXPECT_EQ(0, tty_unregister_ldisc(kFailDisc));
  KEXPECT_EQ(0, tty_unregister_ldisc(kOnceDisc));
}

KTEST_LATE(tty, termios_through_the_ioctls) {
  tfile t;
  KASSERT_EQ(0, topen_line(t, 2));
  struct termios tio;
  // The values read back are the defaults from tty_std_termios given to the driver in qdriver.
  KASSERT_EQ(0, tioctl(t, kTCGETS, &tio));
  KEXPECT_EQ(0x500u, tio.c_iflag);
  KEXPECT_EQ(0x5u, tio.c_oflag);
  KEXPECT_EQ(0x4BFu, tio.c_cflag);
  KEXPECT_EQ(0xB3Bu, tio.c_lflag);
  static const struct { int index; cc_t want; } ccs[] = {
      {VINTR, 3}, {VQUIT, 28}, {VERASE, 127}, {VKILL, 21}, {VEOF, 4}};
  for (const auto &c : ccs) KEXPECT_EQ(c.want, tio.c_cc[c.index]);

  // 5 is not a valid TCFLSH selector, so the request fails with EINVAL.
  KEXPECT_EQ(-EINVAL, tioctl(t, kTCFLSH, 5ul));

  // A lock mask with ECHO keeps ECHO whatever TCSETS asks.
  struct tty_struct *tty = ttyof(t);
  // Bits set in termios_locked keep their current value whatever TCSETS asks, so ECHO stays on.
  // The mask is cleared again so later tests are not affected.
  tty->termios_locked.c_lflag = ECHO;
  tio.c_lflag &= ~tcflag_t(ECHO);
  KEXPECT_EQ(0, tioctl(t, kTCSETS, &tio));
  KEXPECT_TRUE(tty->termios.c_lflag & ECHO);
  tty->termios_locked.c_lflag = 0;

  // The old raw flag gives raw mode.
  struct sgttyb sg = {};
  // With the raw flag, input processing and ISIG/ICANON are cleared, and VMIN is set to 1 and
  // VTIME to 0, so a read returns after one byte.
  sg.sg_flags = 0x20;
  KEXPECT_EQ(0, tioctl(t, kTIOCSETP, &sg));
  KEXPECT_EQ(0u, tty->termios.c_iflag);
  KEXPECT_EQ(0u, tty->termios.c_lflag & (ISIG | ICANON));
  KEXPECT_EQ(1, tty->termios.c_cc[VMIN]);
  KEXPECT_EQ(0, tty->termios.c_cc[VTIME]);
  tclose(t);
}

// With N_TTY replaced by a discipline whose open returns ENOMEM, the tty open fails with that
// error and the slot is left empty.
KTEST_LATE(tty, failures_on_the_open_path) {
  // The discipline's open runs out of memory: the open fails with that error and the line is
  // not kept; the next open works.
  fail_error = -ENOMEM;
  KASSERT_EQ(0, tty_register_ldisc(N_TTY, &fail_ops));
  tfile t;
  KEXPECT_EQ(-ENOMEM, topen_line(t, 3));
  KEXPECT_TRUE(!qdriver()->ttys[3]);
  KASSERT_EQ(0, tty_register_ldisc(N_TTY, &tty_ldisc_N_TTY));
  KEXPECT_EQ(0, topen_line(t, 3));
  // Closed only if the open produced a file, since a failed KEXPECT does not stop the test.
  if (t.file.private_data) tclose(t);

  // A driver that sets no port gets no line.
  struct tty_driver *d = tty_alloc_driver(1, 0);
  KASSERT_TRUE(!IS_ERR(d));
  d->name = "ttyP";
  d->init_termios = tty_std_termios;
  tty_set_operations(d, &qops);
  KASSERT_EQ(0, tty_register_driver(d));
  KEXPECT_EQ(-ENODEV, topen(t, MKDEV(d->major, d->minor_start)));
  KEXPECT_TRUE(!d->ttys[0]);
  tty_unregister_driver(d);
  put_tty_driver(d);
}

// tty_port_init sets close_delay to 500 and closing_wait to 30000. A second alloc keeps the page
// already held, and free leaves xmit_buf null.
KTEST_LATE(tty, port_transmit_page_is_allocated_once) {
  struct tty_port p;
  tty_port_init(&p);
  KEXPECT_EQ(500u, p.close_delay);
  KEXPECT_EQ(30000u, p.closing_wait);
  KEXPECT_EQ(0, tty_port_alloc_xmit_buf(&p));
  unsigned char *first = p.xmit_buf;
  KEXPECT_TRUE(first);
  KEXPECT_EQ(0, tty_port_alloc_xmit_buf(&p));
  KEXPECT_TRUE(p.xmit_buf == first);
  tty_port_free_xmit_buf(&p);
  KEXPECT_TRUE(!p.xmit_buf);
  tty_port_destroy(&p);
}

KTEST_LATE(tty, port_close_waits_for_the_fifo) {
  tfile t;
  q_carrier = 1;
  KASSERT_EQ(0, topen_line(t, 0));
  struct tty_struct *tty = ttyof(t);
  tty_encode_baud_rate(tty, 9600, 9600);
  // ASYNC_CLOSING_WAIT_NONE skips the wait for output, so the time spent in close comes only from
  // drain_delay.
  qports[0].drain_delay = 16;
  qports[0].closing_wait = ASYNC_CLOSING_WAIT_NONE;
  // 16 x 10000 / 9600 is 16 jiffies, raised to the minimum of 100; at 1200 bit/s or less it
  // would be 2 s.
  unsigned long start = jiffies;
  tclose(t);
  long slept = long(jiffies - start);
  KEXPECT_TRUE(slept >= 100);
  KEXPECT_TRUE(slept < 2000);
  // The port is shared with other tests, so the defaults set by tty_port_init are put back.
  qports[0].drain_delay = 0;
  qports[0].closing_wait = 30000;
  // After the last close the port is no longer marked initialized.
  KEXPECT_TRUE(!tty_port_initialized(&qports[0]));
}

namespace {
// Everything block_child needs. The file is owned here rather than opened, and result and done
// carry the outcome back.
struct waiter {
  struct tty_struct *tty;
  struct file file;
  int result;
  struct completion done;
};

// Takes the tty lock around tty_port_block_til_ready, as the open path would. It then parks
// instead of returning, so the static waiter it points to stays in use.
int block_child(void *arg) {
  auto *w = static_cast<waiter *>(arg);
  tty_lock(w->tty);
  w->result = tty_port_block_til_ready(w->tty->port, w->tty, &w->file);
  tty_unlock(w->tty);
  complete(&w->done);
  ktest_park();
}

// Polls for up to 2000 jiffies until a blocked open shows up; it returns true only if exactly one
// opener is waiting.
bool wait_blocked(struct tty_port *port) {
  KWAIT_WITHIN(2000, port->blocked_open != 0);
  return port->blocked_open == 1;
}
}  // namespace

// Checks that a non-blocking open returns at once and that a blocking open waits for the carrier.
// It also shows that a waiter is left out of the port's open count until it gets through, and that
// a hangup ends the wait.
KTEST_LATE(tty, port_blocking_open_waits_for_carrier) {
  tfile t;
  q_carrier = 0;
  q_dtr = -1;
  // Non-blocking: at once, with DTR and RTS raised (the speed code is not 0).
  KASSERT_EQ(0, topen_line(t, 1, O_RDWR | O_NONBLOCK));
  KEXPECT_EQ(1, q_dtr);
  struct tty_struct *tty = ttyof(t);
  struct tty_port *port = &qports[1];
  KEXPECT_EQ(1, port->count);
  // CLOCAL is clear in the default cflag, so the carrier decides whether a blocking open may go
  // on.
  KEXPECT_EQ(0u, tty->termios.c_cflag & CLOCAL);

  // Static because the parked child thread keeps a pointer to it after this function returns.
  static waiter w;
  w.tty = tty;
  memset(&w.file, 0, sizeof(w.file));
  w.file.f_op = &tty_fops;
  init_completion(&w.done);
  KASSERT_TRUE(kernel_thread(block_child, &w, 0) > 0);
  KASSERT_TRUE(wait_blocked(port));
  KEXPECT_EQ(0, port->count);  // a waiting open is not counted
  // No completion within 20 jiffies shows that the child is still waiting while the carrier is
  // low.
  KEXPECT_EQ(0u, wait_for_completion_timeout(&w.done, 20));
  q_carrier = 1;
  // Raising the carrier alone wakes nobody; the waiter sees the change only after open_wait is
  // woken.
  wake_up_interruptible(&port->open_wait);
  KASSERT_TRUE(wait_for_completion_timeout(&w.done, 2000) > 0);
  KEXPECT_EQ(0, w.result);
  KEXPECT_EQ(1, port->count);
  KEXPECT_EQ(0, port->blocked_open);

  // A hangup ends the wait with ERESTARTSYS and leaves the count at 0.
  q_carrier = 0;
  init_completion(&w.done);
  KASSERT_TRUE(kernel_thread(block_child, &w, 0) > 0);
  KASSERT_TRUE(wait_blocked(port));
  // The child checks whether its own file is hung up, so the file's operations are switched before
  // the port hangup wakes it.
  w.file.f_op = &hung_up_tty_fops;  // a hangup switches the line's files first
  tty_port_hangup(port);
  KASSERT_TRUE(wait_for_completion_timeout(&w.done, 2000) > 0);
  KEXPECT_EQ(-ERESTARTSYS, w.result);
  // After the hangup the port's open count is 0, even though the main file from the first open is
  // still open until tclose below.
  KEXPECT_EQ(0, port->count);
  KEXPECT_EQ(0, port->blocked_open);
  q_carrier = 1;
  tclose(t);
}
