// Consoles: the records console drivers register, and the console lock.
#pragma once

#include <vorex/types.h>

// Console drivers describe themselves with a struct console and register it. The console_drivers
// pointer and each record's next field chain the records into a singly linked list. The CON_* bits
// go into flags and record a console's role and state. The console lock and the suspend, resume,
// stop and start calls govern when output reaches the consoles.
struct tty_driver;

// Distinct bits, combined in the short flags field.
#define CON_PRINTBUFFER 1
#define CON_CONSDEV 2
#define CON_ENABLED 4
#define CON_BOOT 8
#define CON_ANYTIME 16
#define CON_BRL 32
#define CON_EXTENDED 64

struct console {
  char name[16];
  void (*write)(struct console *con, const char *text, unsigned int len);
  int (*read)(struct console *con, char *buf, unsigned int len);
  // Returns the tty driver behind the console and stores its unit number through index.
  struct tty_driver *(*device)(struct console *con, int *index);
  void (*unblank)();
  int (*setup)(struct console *con, char *options);
  int (*match)(struct console *con, char *name, int idx, char *options);
  short flags;
  short index;
  int cflag;
  void *data;
  struct console *next;
};

extern struct console *console_drivers;
extern int console_set_on_cmdline;
extern bool console_suspend_enabled;
extern int keep_bootcon;

void register_console(struct console *con);
int unregister_console(struct console *con);
int add_preferred_console(const char *name, int idx, const char *options);
void setup_dummy_console();

void console_lock();
int console_trylock();
void console_unlock();
int is_console_locked();
void console_conditional_schedule();
void console_unblank();
void console_flush_on_panic();
struct tty_driver *console_device(int *index);
void console_stop(struct console *con);
void console_start(struct console *con);
void suspend_console();
void resume_console();

extern int panic_timeout;

// Start-up of the console drivers.
void console_init();

// Tells the tty layer that the console list changed.
void console_sysfs_notify();
