// The kernel log's records and positions, shared by the writer, the consoles and the readers.
// Every field here is guarded by logbuf_lock (taken with interrupts off).
#pragma once

#include <stdarg.h>
#include <vorex/spinlock.h>
#include <vorex/types.h>

struct task_struct;

enum log_flags : u8 {
  LOG_NOCONS = 1,   // already went to the consoles through the continuation buffer
  LOG_NEWLINE = 2,  // the text ended with a newline
  LOG_PREFIX = 4,   // the text had a level prefix or a dictionary: a new line starts
  LOG_CONT = 8,     // a fragment of a line that continues in the next record
};

// One record: this header, the text, the dictionary, zero padding to 8 bytes. `len` 0 is the wrap
// marker: the next record lies at index 0.
struct printk_log {
  u64 ts_nsec;
  u16 len;
  u16 text_len;
  u16 dict_len;
  u8 facility;
  u8 flags : 5;
  u8 level : 3;
};
static_assert(sizeof(struct printk_log) == 16, "record header is 16 bytes");
static_assert(__builtin_offsetof(struct printk_log, len) == 8);
static_assert(__builtin_offsetof(struct printk_log, facility) == 14);

#define LOG_ALIGN 8u
#define __LOG_BUF_LEN (1u << 14)
#define LOG_LINE_MAX (1024u - 32u)  // text limit of one printk line (992)
#define PREFIX_MAX 32u
#define CONSOLE_EXT_LOG_MAX 8192u
#define LOG_TRUNC_MSG "<truncated>"

extern raw_spinlock_t logbuf_lock;
extern char __log_buf[__LOG_BUF_LEN];
extern char *log_buf;
extern u32 log_buf_len;

extern u64 log_first_seq, log_next_seq, clear_seq, syslog_seq, console_seq;
extern u32 log_first_idx, log_next_idx, clear_idx, syslog_idx, console_idx;
extern enum log_flags syslog_prev, console_prev;
extern size_t syslog_partial;
extern int nr_ext_console_drivers;

// The line being collected from fragments.
struct cont {
  char buf[LOG_LINE_MAX];
  size_t len;
  size_t cons;
  struct task_struct *owner;
  u64 ts_nsec;
  u8 level;
  u8 facility;
  enum log_flags flags;
  bool flushed;
};
extern struct cont cont;

static inline struct printk_log *log_from_idx(u32 idx) {
  struct printk_log *msg = (struct printk_log *)(log_buf + idx);
  // A zero length is the wrap marker: the record lies at the start.
  if (!msg->len) return (struct printk_log *)log_buf;
  return msg;
}
static inline char *log_text(const struct printk_log *msg) { return (char *)msg + sizeof(struct printk_log); }
static inline char *log_dict(const struct printk_log *msg) { return log_text(msg) + msg->text_len; }
// Index of the record after the one at idx.
static inline u32 log_next(u32 idx) {
  struct printk_log *msg = (struct printk_log *)(log_buf + idx);
  if (!msg->len) return ((struct printk_log *)log_buf)->len;
  return idx + msg->len;
}

// The writer.
int log_make_free_space(u32 msg_size) VX_REQUIRES(logbuf_lock);
u16 log_store(int facility, int level, enum log_flags flags, u64 ts_nsec, const char *dict, u16 dict_len,
              const char *text, u16 text_len) VX_REQUIRES(logbuf_lock);
bool cont_add(int facility, int level, const char *text, size_t len) VX_REQUIRES(logbuf_lock);
void cont_flush(enum log_flags flags) VX_REQUIRES(logbuf_lock);
// Steps of vprintk_emit after formatting: newline, prefix, level, continuation, store. `text` is
// the formatted message (it may be changed). Returns the text bytes stored.
int log_output_text(int facility, int level, const char *dict, size_t dictlen, char *text, size_t text_len)
    VX_REQUIRES(logbuf_lock);

// Text forms. Without a buffer only the length is computed.
size_t print_time(u64 ts, char *buf);
size_t print_prefix(const struct printk_log *msg, bool syslog, char *buf);
size_t msg_print_text(const struct printk_log *msg, enum log_flags prev, bool syslog, char *buf, size_t size);
// The /dev/kmsg line form: header, then body (text, escaped, and dictionary lines).
size_t msg_print_ext_header(char *buf, size_t size, const struct printk_log *msg, u64 seq, enum log_flags prev);
size_t msg_print_ext_body(char *buf, size_t size, const char *dict, size_t dict_len, const char *text,
                          size_t text_len);

// The NMI buffers' lost-message count, taken and reset by the writer.
int printk_nmi_take_lost();
// The function printk calls on this CPU.
typedef int (*printk_func_t)(const char *fmt, va_list args);
void printk_set_func(printk_func_t fn);

// The console lock's semaphore, reset when an oops has to break a stuck printk.
void console_sem_reinit();
// Flush of deferred output and reader wake-ups, queued on this CPU's irq_work.
void printk_queue_pending(int bits);
#define PRINTK_PENDING_WAKEUP 0x01
#define PRINTK_PENDING_OUTPUT 0x02

// The syslog actions (the first argument of syslog).
enum {
  SYSLOG_ACTION_CLOSE = 0,
  SYSLOG_ACTION_OPEN = 1,
  SYSLOG_ACTION_READ = 2,
  SYSLOG_ACTION_READ_ALL = 3,
  SYSLOG_ACTION_READ_CLEAR = 4,
  SYSLOG_ACTION_CLEAR = 5,
  SYSLOG_ACTION_CONSOLE_OFF = 6,
  SYSLOG_ACTION_CONSOLE_ON = 7,
  SYSLOG_ACTION_CONSOLE_LEVEL = 8,
  SYSLOG_ACTION_SIZE_UNREAD = 9,
  SYSLOG_ACTION_SIZE_BUFFER = 10,
};

// Sleeps interruptibly on the log until ready(arg) holds: 0, or -ERESTARTSYS on a signal.
int log_wait_for(bool (*ready)(void *), void *arg);
