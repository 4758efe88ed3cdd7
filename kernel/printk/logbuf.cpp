// The kernel log: a ring of variable-length records, the writer that makes room by dropping the
// oldest ones, the continuation buffer that joins fragments into lines, and the text forms the
// consoles and readers print records in. Portable: the native tests run it as it is.
#include "internal.h"

#include <vorex/console.h>
#include <vorex/errno.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/sched_clock.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>

// Keeps the log as a ring of aligned records in log_buf, guarded by logbuf_lock. The first/next
// index and sequence pairs mark the live range, and separate seq/idx cursors track clearing,
// syslog reading and the console writer. log_output_text sends each formatted message either into
// the continuation buffer cont or straight to log_store. log_store calls log_make_free_space to
// drop the oldest records and wraps to index 0 behind a zeroed header. The print functions render
// a record as prefixed text lines or as the escaped extended form, and report only the length when
// given no buffer.
DEFINE_RAW_SPINLOCK(logbuf_lock);
alignas(LOG_ALIGN) char __log_buf[__LOG_BUF_LEN];
char *log_buf = __log_buf;
u32 log_buf_len = __LOG_BUF_LEN;

u64 log_first_seq, log_next_seq, clear_seq, syslog_seq, console_seq;
u32 log_first_idx, log_next_idx, clear_idx, syslog_idx, console_idx;
enum log_flags syslog_prev, console_prev;
size_t syslog_partial;
int nr_ext_console_drivers;
struct cont cont;

// Contiguous room for a record and the header behind it, which keeps room for a wrap marker.
static bool logbuf_has_space(u32 msg_size, bool empty) {
  u32 free;
  // When the writer is ahead of the first record, or the ring is empty, free room is the larger of
  // the tail past log_next_idx and the head before log_first_idx, because a record that misses the
  // tail starts at index 0. Otherwise only the gap between them counts. Example: length 4096, next
  // at 3900, first at 300 gives a tail of 196 and a head of 300, so free is 300.
  if (log_next_idx > log_first_idx || empty)
    free = log_buf_len - log_next_idx > log_first_idx ? log_buf_len - log_next_idx : log_first_idx;
  else
    free = log_first_idx - log_next_idx;
  return free >= msg_size + sizeof(struct printk_log);
}

// Drops the oldest record one at a time, advancing log_first_idx and log_first_seq, until the new
// record fits or the ring is empty. Returns -ENOMEM when even the emptied ring lacks room.
int log_make_free_space(u32 msg_size) {
  while (log_first_seq < log_next_seq && !logbuf_has_space(msg_size, false)) {
    log_first_idx = log_next(log_first_idx);
    log_first_seq++;
  }
  // The clear cursor must not point at a dropped record, so it is pulled up to the new first
  // record.
  if (clear_seq < log_first_seq) {
    clear_seq = log_first_seq;
    clear_idx = log_first_idx;
  }
  // An empty ring is checked as the wrapped case, so both the tail and the head count.
  if (logbuf_has_space(msg_size, log_first_seq == log_next_seq)) return 0;
  return -ENOMEM;
}

// Rounds header plus text plus dictionary up to LOG_ALIGN and puts the added bytes in pad_len. The
// mask needs LOG_ALIGN to be a power of two. Example with LOG_ALIGN 8 and 21 bytes: -21 & 7 is 3,
// so the record takes 24.
static u32 msg_used_size(u16 text_len, u16 dict_len, u32 *pad_len) {
  u32 size = sizeof(struct printk_log) + text_len + dict_len;
  *pad_len = (-size) & (LOG_ALIGN - 1);
  return size + *pad_len;
}

// Copies one message into a new record at log_next_idx and returns the stored text length, or 0
// when nothing could be stored.
u16 log_store(int facility, int level, enum log_flags flags, u64 ts_nsec, const char *dict, u16 dict_len,
              const char *text, u16 text_len) {
  u32 pad_len;
  u32 trunc_len = 0;
  u32 size = msg_used_size(text_len, dict_len, &pad_len);
  if (log_make_free_space(size)) {
    // Too long for the whole buffer: keep a quarter of it and say so.
    u32 max_text = log_buf_len / 4;
    if (text_len > max_text) text_len = (u16)max_text;
    dict_len = 0;
    // The minus one leaves out the terminating null of LOG_TRUNC_MSG. The dictionary is dropped to
    // make room.
    trunc_len = sizeof(LOG_TRUNC_MSG) - 1;
    size = msg_used_size((u16)(text_len + trunc_len), 0, &pad_len);
    // If even the shortened record cannot fit, the message is lost and 0 is returned.
    if (log_make_free_space(size)) return 0;
  }
  // A record must be contiguous. If it and the header after it would run past the end, a zeroed
  // header is left at the old end as the wrap marker and the record starts at index 0.
  if (log_next_idx + size + sizeof(struct printk_log) > log_buf_len) {
    memset(log_buf + log_next_idx, 0, sizeof(struct printk_log));
    log_next_idx = 0;
  }
  auto *msg = (struct printk_log *)(log_buf + log_next_idx);
  memcpy(log_text(msg), text, text_len);
  msg->text_len = text_len;
  if (trunc_len) {
    memcpy(log_text(msg) + text_len, LOG_TRUNC_MSG, trunc_len);
    msg->text_len = (u16)(msg->text_len + trunc_len);
  }
  if (dict_len) memcpy(log_dict(msg), dict, dict_len);
  msg->dict_len = dict_len;
  msg->facility = (u8)facility;
  // Level is cut to three bits and flags to five, so larger values lose their high bits.
  msg->level = (u8)(level & 7);
  msg->flags = (u8)(flags & 0x1f);
  // A zero timestamp means take the current sched_clock time.
  msg->ts_nsec = ts_nsec ? ts_nsec : sched_clock();
  // Zeroes the alignment padding after the dictionary so the gap holds no stale bytes.
  memset(log_dict(msg) + dict_len, 0, pad_len);
  msg->len = (u16)size;
  log_next_idx += msg->len;
  log_next_seq++;
  return msg->text_len;
}

// Turns the buffered fragments into one log record with the given flags. Does nothing when the
// buffer is empty or already flushed.
void cont_flush(enum log_flags flags) {
  if (cont.flushed || !cont.len) return;
  if (cont.cons) {
    // Part of the line is on the consoles already: store it for the readers, and keep the
    // buffer until the console writer has printed the rest.
    log_store(cont.facility, cont.level, (enum log_flags)(flags | LOG_NOCONS), cont.ts_nsec, nullptr, 0,
              cont.buf, (u16)cont.len);
    // cont.flags keeps the end flags so cont_print_text knows whether to print the closing
    // newline.
    cont.flags = flags;
    cont.flushed = true;
  } else {
    log_store(cont.facility, cont.level, flags, 0, nullptr, 0, cont.buf, (u16)cont.len);
    // The consoles have seen nothing, so the record prints normally and the buffer is free at
    // once.
    cont.len = 0;
  }
}

// Appends a fragment and returns true. Returns false when the caller must store the text as its
// own record. A flushed buffer still waiting for the console writer accepts nothing.
bool cont_add(int facility, int level, const char *text, size_t len) {
  if (cont.len && cont.flushed) return false;
  // Extended consoles print whole records; they get every fragment as one.
  if (nr_ext_console_drivers || cont.len + len > sizeof(cont.buf)) {
    cont_flush(LOG_CONT);
    return false;
  }
  // The first fragment fixes the line's facility, level, owning task and timestamp.
  if (!cont.len) {
    cont.facility = (u8)facility;
    cont.level = (u8)level;
    cont.owner = current;
    cont.ts_nsec = sched_clock();
    cont.flags = (enum log_flags)0;
    cont.cons = 0;
    cont.flushed = false;
  }
  memcpy(cont.buf + cont.len, text, len);
  cont.len += len;
  // Past 80 percent full the line is stored early. For example, a 1000-byte buffer flushes once it
  // holds more than 800 bytes.
  if (cont.len > (sizeof(cont.buf) * 80) / 100) cont_flush(LOG_CONT);
  return true;
}

// Strips a trailing newline and a leading SOH level marker, then either joins the text to the
// continuation line or stores it as its own record. Returns the number of text bytes logged.
int log_output_text(int facility, int level, const char *dict, size_t dictlen, char *text, size_t text_len) {
  enum log_flags lflags = (enum log_flags)0;
  if (text_len && text[text_len - 1] == '\n') {
    text_len--;
    lflags = (enum log_flags)(lflags | LOG_NEWLINE);
  }
  // Only facility 0 reads "\001" plus a digit as a level. "\001d" keeps the default level but
  // still marks a line start. Example: "\0013disk\n" becomes text "disk" at level 3, unless the
  // caller already gave a level.
  if (facility == 0 && text_len >= 2 && text[0] == '\001') {
    char c = text[1];
    if ((c >= '0' && c <= '7') || c == 'd') {
      if (c != 'd' && level == LOGLEVEL_DEFAULT) level = c - '0';
      lflags = (enum log_flags)(lflags | LOG_PREFIX);
      text += 2;
      text_len -= 2;
    }
  }
  if (level == LOGLEVEL_DEFAULT) level = default_message_loglevel;
  // A message with a dictionary always becomes a complete record of its own.
  if (dict) lflags = (enum log_flags)(lflags | LOG_PREFIX | LOG_NEWLINE);

  int printed = 0;
  if (!(lflags & LOG_NEWLINE)) {
    // A fragment with its own prefix, or one from another task, ends the pending line first.
    if (cont.len && ((lflags & LOG_PREFIX) || cont.owner != current)) cont_flush(LOG_NEWLINE);
    if (cont_add(facility, level, text, text_len))
      printed += (int)text_len;
    else
      printed += log_store(facility, level, (enum log_flags)(lflags | LOG_CONT), 0, dict, (u16)dictlen, text,
                           (u16)text_len);
  } else {
    bool stored = false;
    if (cont.len) {
      // The owner's final fragment joins the buffer, so the whole line is flushed as one record.
      if (cont.owner == current && !(lflags & LOG_PREFIX)) stored = cont_add(facility, level, text, text_len);
      cont_flush(LOG_NEWLINE);
    }
    if (stored)
      printed += (int)text_len;
    else
      printed += log_store(facility, level, lflags, 0, dict, (u16)dictlen, text, (u16)text_len);
  }
  return printed;
}

// ---- Text forms ----

size_t print_time(u64 ts, char *buf) {
  // Example: 12345678901 ns prints as "[   12.345678] ". With no buffer only the length is
  // returned, measured with zeros of the same width.
  unsigned long rem_nsec = (unsigned long)(ts % 1000000000u);
  unsigned long secs = (unsigned long)(ts / 1000000000u);
  if (!buf) return (size_t)snprintf(nullptr, 0, "[%5lu.000000] ", secs);
  return (size_t)sprintf(buf, "[%5lu.%06lu] ", secs, rem_nsec / 1000);
}

size_t print_prefix(const struct printk_log *msg, bool syslog, char *buf) {
  size_t len = 0;
  // The syslog number is facility times 8 plus level. Facility 3 at level 6 gives 30, so "<30>" is
  // 4 bytes.
  unsigned int prefix = (unsigned int)(msg->facility << 3) | msg->level;
  if (syslog) {
    if (buf) {
      len += (size_t)sprintf(buf, "<%u>", prefix);
    } else {
      // The base 3 bytes are the two angle brackets and one digit. Each further digit adds one.
      len += 3;
      if (prefix > 999) len += 3;
      else if (prefix > 99) len += 2;
      else if (prefix > 9) len++;
    }
  }
  if (printk_time) len += print_time(msg->ts_nsec, buf ? buf + len : nullptr);
  return len;
}

// Splits the record's text at newlines and emits each line with a prefix, or only counts bytes
// when buf is null. prev holds the previous record's flags: a continuation after an unfinished
// line gets no prefix, and an unfinished continuation gets no closing newline.
size_t msg_print_text(const struct printk_log *msg, enum log_flags prev, bool syslog, char *buf, size_t size) {
  const char *text = log_text(msg);
  size_t text_size = msg->text_len;
  bool prefix = true;
  bool newline = true;
  size_t len = 0;
  if ((prev & LOG_CONT) && !(msg->flags & LOG_PREFIX)) prefix = false;
  if (msg->flags & LOG_CONT) {
    if ((prev & LOG_CONT) && !(prev & LOG_NEWLINE)) prefix = false;
    if (!(msg->flags & LOG_NEWLINE)) newline = false;
  }
  do {
    const char *next = (const char *)memchr(text, '\n', text_size);
    size_t text_len;
    if (next) {
      text_len = (size_t)(next - text);
      next++;
      text_size -= (size_t)(next - text);
    } else {
      text_len = text_size;
    }
    if (buf) {
      // A line that cannot fit with a full prefix and its newline ends the output. Earlier lines
      // stay.
      if (print_prefix(msg, syslog, nullptr) + text_len + 1 >= size - len) break;
      if (prefix) len += print_prefix(msg, syslog, buf + len);
      memcpy(buf + len, text, text_len);
      len += text_len;
      if (next || newline) buf[len++] = '\n';
    } else {
      if (prefix) len += print_prefix(msg, syslog, nullptr);
      len += text_len;
      if (next || newline) len++;
    }
    // Every line after an embedded newline gets a prefix.
    prefix = true;
    text = next;
  } while (text);
  return len;
}

// Forms "prefix,seq,usec,flag;". The flag is 'c' for a continuation that starts a line, '+' for
// text that continues the previous record, and '-' otherwise.
size_t msg_print_ext_header(char *buf, size_t size, const struct printk_log *msg, u64 seq, enum log_flags prev) {
  u64 ts_usec = msg->ts_nsec / 1000;
  char cont_c = '-';
  if (msg->flags & LOG_CONT)
    cont_c = (prev & LOG_CONT) ? '+' : 'c';
  else if ((prev & LOG_CONT) && !(msg->flags & LOG_PREFIX))
    cont_c = '+';
  return (size_t)scnprintf(buf, size, "%u,%llu,%llu,%c;", (unsigned int)((msg->facility << 3) | msg->level),
                           (unsigned long long)seq, (unsigned long long)ts_usec, cont_c);
}

// Copies bytes up to e, writing control bytes, bytes of 127 and above, and backslashes as \xNN.
// Returns the bytes written.
static size_t ext_escaped(char *p, char *e, const char *text, size_t len) {
  char *start = p;
  for (size_t i = 0; i < len && p < e; i++) {
    unsigned char c = (unsigned char)text[i];
    if (c < ' ' || c >= 127 || c == '\\')
      p += scnprintf(p, (size_t)(e - p), "\\x%02x", c);
    else
      *p++ = (char)c;
  }
  return (size_t)(p - start);
}

// Writes the escaped text and a newline. Then it writes each null-separated dictionary entry on
// its own line, led by a space.
size_t msg_print_ext_body(char *buf, size_t size, const char *dict, size_t dict_len, const char *text,
                          size_t text_len) {
  char *p = buf, *e = buf + size;
  p += ext_escaped(p, e, text, text_len);
  if (p < e) *p++ = '\n';
  if (dict_len) {
    bool line = true;
    for (size_t i = 0; i < dict_len && p < e; i++) {
      unsigned char c = (unsigned char)dict[i];
      if (line) {
        *p++ = ' ';
        line = false;
        if (p >= e) break;
      }
      if (c == '\0') {
        *p++ = '\n';
        line = true;
        continue;
      }
      p += ext_escaped(p, e, &dict[i], 1);
    }
    if (!line && p < e) *p++ = '\n';
  }
  return (size_t)(p - buf);
}
