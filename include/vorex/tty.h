// Terminal drivers and terminal lines: the driver record with its operation table, the line
// object, and the calls of the tty core.
#pragma once

#include <vorex/atomic.h>
#include <vorex/mutex.h>
#include <vorex/rwsem.h>
#include <vorex/spinlock.h>
#include <vorex/tty_ldisc.h>
#include <vorex/tty_port.h>
#include <vorex/tty_termios.h>
#include <vorex/wait.h>
#include <vorex/workqueue.h>

struct cdev;
struct device;
struct file;
struct inode;
struct module;
struct pid;
struct proc_dir_entry;
struct file_operations;
struct fasync_struct;
struct serial_icounter_struct;
struct termiox;

#define TTY_DRIVER_MAGIC 0x5402
#define TTY_MAGIC 0x5401

#define N_TTY_BUF_SIZE 4096

// Driver types and subtypes.
#define TTY_DRIVER_TYPE_SYSTEM 1
#define TTY_DRIVER_TYPE_CONSOLE 2
#define TTY_DRIVER_TYPE_SERIAL 3
#define TTY_DRIVER_TYPE_PTY 4
#define SERIAL_TYPE_NORMAL 1
#define SYSTEM_TYPE_TTY 1
#define SYSTEM_TYPE_CONSOLE 2
#define SYSTEM_TYPE_SYSCONS 3
#define PTY_TYPE_MASTER 1
#define PTY_TYPE_SLAVE 2

// Driver flags.
#define TTY_DRIVER_INSTALLED 0x01
#define TTY_DRIVER_RESET_TERMIOS 0x02
#define TTY_DRIVER_REAL_RAW 0x04
#define TTY_DRIVER_DYNAMIC_DEV 0x08
#define TTY_DRIVER_DEVPTS_MEM 0x10
#define TTY_DRIVER_HARDWARE_BREAK 0x20
#define TTY_DRIVER_DYNAMIC_ALLOC 0x40
#define TTY_DRIVER_UNNUMBERED_NODE 0x80

// Line flag bit numbers.
#define TTY_THROTTLED 0
#define TTY_IO_ERROR 1
#define TTY_OTHER_CLOSED 2
#define TTY_EXCLUSIVE 3
#define TTY_DO_WRITE_WAKEUP 5
#define TTY_LDISC_OPEN 11
#define TTY_PTY_LOCK 16
#define TTY_NO_WRITE_SPLIT 17
#define TTY_HUPPED 18
#define TTY_LDISC_HALTED 22

// The discipline's queue-size requests and the packet-mode status bits it produces.
#define TIOCINQ 0x467F
#define TIOCOUTQ 0x7472
#define TIOCPKT_DATA 0
#define TIOCPKT_FLUSHREAD 0x01
static_assert(TIOCINQ == 0x467F && TIOCOUTQ == 0x7472 && TIOCPKT_DATA == 0 && TIOCPKT_FLUSHREAD == 0x01);

#define TTY_WRITE_CHUNK 2048
#define TTY_WRITE_CHUNK_NO_SPLIT 65536

struct tty_driver;
struct tty_struct;

struct tty_operations {
  struct tty_struct *(*lookup)(struct tty_driver *driver, struct file *file, int idx);
  int (*install)(struct tty_driver *driver, struct tty_struct *tty);
  void (*remove)(struct tty_driver *driver, struct tty_struct *tty);
  int (*open)(struct tty_struct *tty, struct file *filp);
  void (*close)(struct tty_struct *tty, struct file *filp);
  void (*shutdown)(struct tty_struct *tty);
  void (*cleanup)(struct tty_struct *tty);
  int (*write)(struct tty_struct *tty, const unsigned char *buf, int count);
  int (*put_char)(struct tty_struct *tty, unsigned char ch);
  void (*flush_chars)(struct tty_struct *tty);
  int (*write_room)(struct tty_struct *tty);
  int (*chars_in_buffer)(struct tty_struct *tty);
  int (*ioctl)(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
  long (*compat_ioctl)(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
  void (*set_termios)(struct tty_struct *tty, struct ktermios *old);
  void (*throttle)(struct tty_struct *tty);
  void (*unthrottle)(struct tty_struct *tty);
  void (*stop)(struct tty_struct *tty);
  void (*start)(struct tty_struct *tty);
  void (*hangup)(struct tty_struct *tty);
  int (*break_ctl)(struct tty_struct *tty, int state);
  void (*flush_buffer)(struct tty_struct *tty);
  void (*set_ldisc)(struct tty_struct *tty);
  void (*wait_until_sent)(struct tty_struct *tty, int timeout);
  void (*send_xchar)(struct tty_struct *tty, char ch);
  int (*tiocmget)(struct tty_struct *tty);
  int (*tiocmset)(struct tty_struct *tty, unsigned int set, unsigned int clear);
  int (*resize)(struct tty_struct *tty, struct winsize *ws);
  int (*set_termiox)(struct tty_struct *tty, struct termiox *tnew);
  int (*get_icount)(struct tty_struct *tty, struct serial_icounter_struct *icount);
  const struct file_operations *proc_fops;
};
static_assert(sizeof(struct tty_operations) == 31 * sizeof(void *));

struct tty_driver {
  int magic;
  atomic_t kref;
  struct cdev **cdevs;
  struct module *owner;
  const char *driver_name;
  const char *name;
  int name_base;
  int major;
  int minor_start;
  unsigned int num;
  short type;
  short subtype;
  struct ktermios init_termios;
  unsigned long flags;
  struct proc_dir_entry *proc_entry;
  struct tty_driver *other;
  struct tty_struct **ttys;
  struct tty_port **ports;
  struct ktermios **termios;
  void *driver_state;
  const struct tty_operations *ops;
  struct list_head tty_drivers;
};

// Which lock guards what. The spin locks are checked by the compiler (VX_GUARDED_BY); the
// semaphores and mutexes are not lock capabilities here, so their rule is written beside the
// fields they guard.
struct tty_struct {
  int magic;
  atomic_t kref;
  struct device *dev;
  struct tty_driver *driver;
  const struct tty_operations *ops;
  int index;
  struct ld_semaphore ldisc_sem;
  struct tty_ldisc *ldisc;  // changed only with ldisc_sem's write side; read with its read side
  struct mutex atomic_write_lock;  // one writer at a time: write_buf, write_cnt, breaks
  struct mutex legacy_mutex;       // tty_lock(): open, close, hangup and mode changes of the line
  struct mutex throttle_mutex;     // flow_change and the throttle/unthrottle calls
  struct rw_semaphore termios_rwsem;  // termios, termios_locked, termiox: written under the write side
  struct mutex winsize_mutex;         // winsize
  spinlock_t ctrl_lock;
  spinlock_t flow_lock;
  struct ktermios termios, termios_locked;
  struct termiox *termiox;
  char name[64];
  struct pid *pgrp VX_GUARDED_BY(ctrl_lock);
  struct pid *session VX_GUARDED_BY(ctrl_lock);
  unsigned long flags;  // bits changed only by the atomic tty_*_flag helpers
  int count;            // opens of the line: changed under tty_lock()
  struct winsize winsize;
  // Output stopped by ^S or TCOOFF. tty_stopped_hint() reads `stopped` without the lock.
  unsigned long stopped : 1 VX_GUARDED_BY(flow_lock), flow_stopped : 1 VX_GUARDED_BY(flow_lock);
  int hw_stopped;
  unsigned long ctrl_status : 8 VX_GUARDED_BY(ctrl_lock), packet : 1 VX_GUARDED_BY(ctrl_lock);
  unsigned int receive_room;
  int flow_change;
  struct tty_struct *link;
  struct fasync_struct *fasync;
  wait_queue_head_t write_wait;
  wait_queue_head_t read_wait;
  struct work_struct hangup_work;
  void *disc_data;
  void *driver_data;
  spinlock_t files_lock;  // the open files of the line (tty_files)
  struct list_head tty_files VX_GUARDED_BY(files_lock);
  int closing;
  unsigned char *write_buf;
  int write_cnt;
  struct work_struct SAK_work;
  struct tty_port *port;
};

// The serial counters a driver reports for TIOCGICOUNT (80 bytes).
struct serial_icounter_struct {
  int cts, dsr, rng, dcd;
  int rx, tx;
  int frame, overrun, parity, brk;
  int buf_overrun;
  int reserved[9];
};
static_assert(sizeof(struct serial_icounter_struct) == 80);

// One per open file of a line.
struct tty_file_private {
  struct tty_struct *tty;
  struct file *file;
  struct list_head list;
};

extern struct mutex tty_mutex;
extern struct list_head tty_drivers;
// The device class "tty" of the terminal nodes.
extern struct class_ *tty_class;

// The tty file.
extern const struct file_operations tty_fops;
extern const struct file_operations console_fops;
extern const struct file_operations hung_up_tty_fops;
int tty_open(struct inode *inode, struct file *filp);
int tty_release(struct inode *inode, struct file *filp);
ssize_t tty_read(struct file *file, char *buf, size_t count, loff_t *ppos);
ssize_t tty_write(struct file *file, const char *buf, size_t count, loff_t *ppos);
ssize_t redirected_tty_write(struct file *file, const char *buf, size_t count, loff_t *ppos);
unsigned int tty_poll(struct file *filp, struct poll_table_struct *wait);
long tty_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
int tty_fasync(int fd, struct file *filp, int on);
int tty_alloc_file(struct file *file);
void tty_add_file(struct tty_struct *tty, struct file *file);
void tty_free_file(struct file *file);
void tty_default_fops(struct file_operations *fops);
void tty_write_message(struct tty_struct *tty, char *msg);
// The text of /sys/class/tty/console/active into buf (a page); its length.
size_t tty_console_active_show(char *buf);

// Driver registry.
struct tty_driver *__tty_alloc_driver(unsigned int lines, struct module *owner, unsigned long flags);
static inline struct tty_driver *tty_alloc_driver(unsigned int lines, unsigned long flags) {
  return __tty_alloc_driver(lines, nullptr, flags);
}
static inline struct tty_driver *alloc_tty_driver(unsigned int lines) {
  struct tty_driver *d = tty_alloc_driver(lines, 0);
  return (unsigned long)d >= (unsigned long)-4095 ? nullptr : d;
}
void tty_set_operations(struct tty_driver *driver, const struct tty_operations *op);
int tty_register_driver(struct tty_driver *driver);
int tty_unregister_driver(struct tty_driver *driver);
void tty_driver_kref_put(struct tty_driver *driver);
static inline void put_tty_driver(struct tty_driver *d) { tty_driver_kref_put(d); }
static inline struct tty_driver *tty_driver_kref_get(struct tty_driver *d) {
  atomic_inc(&d->kref);
  return d;
}
struct device *tty_register_device(struct tty_driver *driver, unsigned index, struct device *device);
struct device *tty_register_device_attr(struct tty_driver *driver, unsigned index, struct device *device,
                                        void *drvdata, const struct attribute_group **attr_grp);
void tty_unregister_device(struct tty_driver *driver, unsigned index);
u32 tty_devnum(struct tty_struct *tty);
const char *tty_name(const struct tty_struct *tty);
const char *tty_driver_name(const struct tty_struct *tty);
// The class-device name of a line (the pty letter scheme for pty drivers).
void tty_line_name(struct tty_driver *driver, int index, char *p);

// Lines.
struct tty_struct *alloc_tty_struct(struct tty_driver *driver, int idx);
void free_tty_struct(struct tty_struct *tty);
struct tty_struct *tty_init_dev(struct tty_driver *driver, int idx);
int tty_standard_install(struct tty_driver *driver, struct tty_struct *tty);
void tty_init_termios(struct tty_struct *tty);
void release_tty(struct tty_struct *tty, int idx);
void tty_kref_put(struct tty_struct *tty);
static inline struct tty_struct *tty_kref_get(struct tty_struct *tty) {
  if (tty) atomic_inc(&tty->kref);
  return tty;
}
int tty_put_char(struct tty_struct *tty, unsigned char c);
int tty_paranoia_check(struct tty_struct *tty, struct inode *inode, const char *routine);
void check_tty_count(struct tty_struct *tty, const char *routine);
void tty_lock(struct tty_struct *tty);
int tty_lock_interruptible(struct tty_struct *tty);
void tty_unlock(struct tty_struct *tty);
void tty_lock_slave(struct tty_struct *tty);
void tty_unlock_slave(struct tty_struct *tty);
void tty_wakeup(struct tty_struct *tty);
// Sessions, job control and hangup.
struct tty_struct *get_current_tty();
int tty_do_resize(struct tty_struct *tty, struct winsize *ws);
int tty_jobctrl_ioctl(struct tty_struct *tty, struct tty_struct *real_tty, struct file *file, unsigned int cmd,
                      unsigned long arg);
void do_tty_hangup(struct work_struct *work);
void do_SAK_work(struct work_struct *work);
void tty_hangup(struct tty_struct *tty);
void tty_vhangup(struct tty_struct *tty);
// Hangs up the calling task's controlling terminal, if it has one.
void tty_vhangup_self();
int tty_hung_up_p(struct file *filp);
void do_SAK(struct tty_struct *tty);
int tty_check_change(struct tty_struct *tty);
// The background check with the given signal (SIGTTOU for changes, SIGTTIN for reads): 0,
// -EIO or -ERESTARTSYS.
int __tty_check_change(struct tty_struct *tty, int sig);
// The line's foreground group with a reference, or null.
struct pid *tty_get_pgrp(struct tty_struct *tty);
// Makes the line the caller's controlling terminal; the caller holds its own signal lock.
void __proc_set_tty(struct tty_struct *tty);
// Takes a task's controlling terminal away (under its signal lock) and drops the reference.
void proc_clear_tty(struct task_struct *p);
// The caller gives up its controlling terminal.
void no_tty();
// Hangup's detach of the line's session: returns the line references to drop.
int tty_signal_session_leader(struct tty_struct *tty, int exit_session);
// Open: a session leader without a controlling terminal that opens a free line for reading
// gets it (the caller checked O_NOCTTY and the node).
void tty_open_proc_set_tty(struct file *filp, struct tty_struct *tty);
// Last close: the line (and a pty's other side) stops being anybody's controlling terminal.
void tty_release_sessions(struct tty_struct *tty, struct tty_struct *o_tty);
// Takes the console redirection away when it goes to this line; the file (with its reference)
// or null.
struct file *tty_take_redirect(struct tty_struct *tty);
// The secure-attention work itself: kills every process that holds the line.
void __do_SAK(struct tty_struct *tty);

// Settings and mode ioctls.
void tty_set_termios(struct tty_struct *tty, struct ktermios *new_termios);
void tty_encode_baud_rate(struct tty_struct *tty, speed_t ibaud, speed_t obaud);
static inline speed_t tty_get_baud_rate(struct tty_struct *tty) { return tty_termios_baud_rate(&tty->termios); }
int tty_mode_ioctl(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg);
int n_tty_ioctl_helper(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg);
void tty_wait_until_sent(struct tty_struct *tty, long timeout);
int tty_chars_in_buffer(struct tty_struct *tty);
int tty_write_room(struct tty_struct *tty);
void tty_driver_flush_buffer(struct tty_struct *tty);
int tty_perform_flush(struct tty_struct *tty, unsigned long arg);
void tty_throttle(struct tty_struct *tty);
void tty_unthrottle(struct tty_struct *tty);
int tty_throttle_safe(struct tty_struct *tty);
int tty_unthrottle_safe(struct tty_struct *tty);
void stop_tty(struct tty_struct *tty);
void start_tty(struct tty_struct *tty);
void __stop_tty(struct tty_struct *tty) VX_REQUIRES(tty->flow_lock);
void __start_tty(struct tty_struct *tty) VX_REQUIRES(tty->flow_lock);
// Whether output is stopped (by ^S or TCOOFF), read without the flow lock: drivers and the
// write path use it only to decide whether to send now; a start that races with the read calls
// the driver's start, which sends what was held back.
static inline bool tty_stopped_hint(const struct tty_struct *tty) VX_NO_THREAD_SAFETY_ANALYSIS {
  return tty->stopped;
}
int tty_send_xchar(struct tty_struct *tty, char ch);

static inline bool tty_test_flag(const struct tty_struct *tty, int bit) {
  return (__atomic_load_n(&tty->flags, __ATOMIC_RELAXED) >> bit) & 1;
}
static inline void tty_set_flag(struct tty_struct *tty, int bit) { __atomic_fetch_or(&tty->flags, 1ul << bit, __ATOMIC_SEQ_CST); }
static inline void tty_clear_flag(struct tty_struct *tty, int bit) { __atomic_fetch_and(&tty->flags, ~(1ul << bit), __ATOMIC_SEQ_CST); }
static inline bool tty_test_and_set_flag(struct tty_struct *tty, int bit) {
  return (__atomic_fetch_or(&tty->flags, 1ul << bit, __ATOMIC_SEQ_CST) >> bit) & 1;
}
static inline bool tty_test_and_clear_flag(struct tty_struct *tty, int bit) {
  return (__atomic_fetch_and(&tty->flags, ~(1ul << bit), __ATOMIC_SEQ_CST) >> bit) & 1;
}

int tty_class_init();
int tty_init();
// The virtual terminals' nodes, set up by tty_init.
int vty_init(const struct file_operations *console_fops);

// Exit of a session's last thread (on_exit 1): the session loses its controlling terminal.
void disassociate_ctty(int on_exit);
