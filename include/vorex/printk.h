// The kernel log's entry points. A message's level is its leading "\001" + digit prefix.
#pragma once

#include <stdarg.h>
#include <vorex/compiler.h>
#include <vorex/types.h>

#define KERN_SOH "\001"
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define KERN_DEFAULT KERN_SOH "d"
// A fragment carries no prefix: the log joins it to the line its task started.
#define KERN_CONT ""

// Level arguments of vprintk_emit: take the level from the text's prefix; the same from a caller
// that holds scheduler locks (never touches the console lock).
#define LOGLEVEL_DEFAULT -1
#define LOGLEVEL_SCHED -2

int printk(const char *fmt, ...) __printf(1, 2);
int vprintk(const char *fmt, va_list args);
int vprintk_default(const char *fmt, va_list args);
int vprintk_emit(int facility, int level, const char *dict, size_t dictlen, const char *fmt, va_list args);
int printk_emit(int facility, int level, const char *dict, size_t dictlen, const char *fmt, ...) __printf(5, 6);
// Stores the message without touching the console lock; the consoles are flushed from irq_work.
int printk_deferred(const char *fmt, ...) __printf(1, 2);
[[noreturn]] void panic(const char *fmt, ...) __printf(1, 2);

#define pr_emerg(fmt, ...) printk(KERN_EMERG fmt, ##__VA_ARGS__)
#define pr_alert(fmt, ...) printk(KERN_ALERT fmt, ##__VA_ARGS__)
#define pr_crit(fmt, ...) printk(KERN_CRIT fmt, ##__VA_ARGS__)
#define pr_err(fmt, ...) printk(KERN_ERR fmt, ##__VA_ARGS__)
#define pr_warn(fmt, ...) printk(KERN_WARNING fmt, ##__VA_ARGS__)
#define pr_notice(fmt, ...) printk(KERN_NOTICE fmt, ##__VA_ARGS__)
#define pr_info(fmt, ...) printk(KERN_INFO fmt, ##__VA_ARGS__)
#define pr_debug(fmt, ...) printk(KERN_DEBUG fmt, ##__VA_ARGS__)
#define pr_cont(fmt, ...) printk(KERN_CONT fmt, ##__VA_ARGS__)

// Console log level, default message level, minimum console level, boot default.
extern int console_printk[4];
#define console_loglevel (console_printk[0])
#define default_message_loglevel (console_printk[1])
#define minimum_console_loglevel (console_printk[2])
#define default_console_loglevel (console_printk[3])

extern bool printk_time;
extern bool ignore_loglevel;
extern int printk_delay_msec;
extern int dmesg_restrict;
// Non-zero while an oops is being reported (see bust_spinlocks).
extern int oops_in_progress;

void setup_log_buf();
char *log_buf_addr_get();
u32 log_buf_len_get();

// Wakes readers of the log from any context (through this CPU's irq_work).
void wake_up_klogd();
struct wait_queue_head;
extern struct wait_queue_head log_wait;

int __printk_ratelimit(const char *func);
#define printk_ratelimit() __printk_ratelimit(__func__)
bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs);

// Printing from NMI context: the text goes to a per-CPU buffer and reaches the log later.
void printk_nmi_init();
void printk_nmi_enter();
void printk_nmi_exit();
void printk_nmi_flush();
void printk_nmi_flush_on_panic();

// The syslog actions; source 0 is the system call, 1 /proc/kmsg.
#define SYSLOG_FROM_READER 0
#define SYSLOG_FROM_PROC 1
int do_syslog(int type, char *buf, int len, int source);
int check_syslog_permissions(int type, int source);
extern "C" long sys_syslog(int type, char *buf, int len);

// Prints the current call stack.
void dump_stack();
void dump_stack_print_info(const char *log_lvl);
void show_regs_print_info(const char *log_lvl);
void dump_stack_set_arch_desc(const char *fmt, ...) __printf(1, 2);
