// Line disciplines: the registry of 30 numbered slots and the per-line instance.
#pragma once

#include <vorex/tty_ldsem.h>
#include <vorex/types.h>

struct tty_struct;
struct file;
struct ktermios;
struct module;
struct poll_table_struct;
struct seq_file;

#define TTY_LDISC_MAGIC 0x5403
#define NR_LDISCS 30
#define N_TTY 0

struct tty_ldisc_ops {
  int magic;
  const char *name;
  int num;
  int flags;
  int (*open)(struct tty_struct *tty);
  void (*close)(struct tty_struct *tty);
  void (*flush_buffer)(struct tty_struct *tty);
  long (*read)(struct tty_struct *tty, struct file *file, unsigned char *buf, size_t nr);
  long (*write)(struct tty_struct *tty, struct file *file, const unsigned char *buf, size_t nr);
  int (*ioctl)(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg);
  long (*compat_ioctl)(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg);
  void (*set_termios)(struct tty_struct *tty, struct ktermios *old);
  unsigned int (*poll)(struct tty_struct *tty, struct file *file, struct poll_table_struct *wait);
  int (*hangup)(struct tty_struct *tty);
  void (*receive_buf)(struct tty_struct *tty, const unsigned char *cp, const char *fp, int count);
  void (*write_wakeup)(struct tty_struct *tty);
  void (*dcd_change)(struct tty_struct *tty, unsigned int status);
  int (*receive_buf2)(struct tty_struct *tty, const unsigned char *cp, const char *fp, int count);
  struct module *owner;
  int refcount;
};

struct tty_ldisc {
  struct tty_ldisc_ops *ops;
  struct tty_struct *tty;
};

int tty_register_ldisc(int disc, struct tty_ldisc_ops *new_ldisc);
int tty_unregister_ldisc(int disc);
struct tty_ldisc *tty_ldisc_ref_wait(struct tty_struct *tty);
struct tty_ldisc *tty_ldisc_ref(struct tty_struct *tty);
void tty_ldisc_deref(struct tty_ldisc *ld);
void tty_ldisc_flush(struct tty_struct *tty);
int tty_set_ldisc(struct tty_struct *tty, int disc);
int tty_ldisc_reinit(struct tty_struct *tty, int disc);
void tty_ldisc_hangup(struct tty_struct *tty, bool reinit);
int tty_ldisc_setup(struct tty_struct *tty, struct tty_struct *o_tty);
void tty_ldisc_release(struct tty_struct *tty);
// Attaches N_TTY without opening it; -ENOMEM (logged) when no instance can be had.
int tty_ldisc_init(struct tty_struct *tty);
void tty_ldisc_deinit(struct tty_struct *tty);
int tty_ldisc_lock(struct tty_struct *tty, unsigned long timeout);
void tty_ldisc_unlock(struct tty_struct *tty);
// The text of /proc/tty/ldiscs.
int tty_ldiscs_seq_show(struct seq_file *m, void *v);
size_t tty_ldiscs_format(char *buf, size_t size);

// The discipline every line starts with (registered by console_init).
extern struct tty_ldisc_ops tty_ldisc_N_TTY;
void n_tty_init();
// Starts another discipline's table from N_TTY's operations.
void n_tty_inherit_ops(struct tty_ldisc_ops *ops);
// Outputs N_TTY's pending echoes.
void process_echoes(struct tty_struct *tty);
// Restarts the flip-buffer work that stopped because N_TTY's buffer was full.
void n_tty_kick_worker(struct tty_struct *tty);
// N_TTY's set_termios slot (null `old` at open); its receive slots.
void n_tty_set_termios(struct tty_struct *tty, struct ktermios *old);
void n_tty_receive_buf(struct tty_struct *tty, const unsigned char *cp, const char *fp, int count);
int n_tty_receive_buf2(struct tty_struct *tty, const unsigned char *cp, const char *fp, int count);
