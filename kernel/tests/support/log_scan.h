// Reading the log buffer back in in-kernel tests: where the log stands now, and what was stored
// since then.
#pragma once

#include <vorex/spinlock.h>
#include <vorex/string.h>

#include "kernel/printk/internal.h"

// The sequence number the next record will get.
static inline u64 log_seq_now() {
  unsigned long flags;
  raw_spin_lock_irqsave(&logbuf_lock, flags);
  u64 s = log_next_seq;
  raw_spin_unlock_irqrestore(&logbuf_lock, flags);
  return s;
}

// Whether the buffer still holds every record since boot (none was overwritten): only then does
// a count from 0 say how often a message was printed at all.
static inline bool log_holds_all() {
  unsigned long flags;
  raw_spin_lock_irqsave(&logbuf_lock, flags);
  bool all = log_first_seq == 0;
  raw_spin_unlock_irqrestore(&logbuf_lock, flags);
  return all;
}

// Calls fn(text, len) for each record stored since `from` that is still in the buffer.
template <typename F> static inline void log_each_since(u64 from, F fn) {
  unsigned long flags;
  raw_spin_lock_irqsave(&logbuf_lock, flags);
  u64 seq = log_first_seq;
  u32 idx = log_first_idx;
  for (; seq < log_next_seq; seq++, idx = log_next(idx)) {
    if (seq < from) continue;
    struct printk_log *msg = log_from_idx(idx);
    fn(log_text(msg), (size_t)msg->text_len);
  }
  raw_spin_unlock_irqrestore(&logbuf_lock, flags);
}

static inline bool log_text_contains(const char *t, size_t len, const char *text, size_t tlen) {
  for (size_t i = 0; i + tlen <= len; i++)
    if (!memcmp(t + i, text, tlen)) return true;
  return false;
}

// Whether a record stored since `from` contains `text`; *count gets the number of records.
static inline bool log_has(u64 from, const char *text, int *count = nullptr) {
  bool found = false;
  int n = 0;
  size_t tlen = strlen(text);
  log_each_since(from, [&](const char *t, size_t len) {
    n++;
    if (log_text_contains(t, len, text, tlen)) found = true;
  });
  if (count) *count = n;
  return found;
}

// How many records stored since `from` contain `text`.
static inline int log_count(u64 from, const char *text) {
  int n = 0;
  size_t tlen = strlen(text);
  log_each_since(from, [&](const char *t, size_t len) { n += log_text_contains(t, len, text, tlen); });
  return n;
}

// The number of warnings (their closing lines) logged since `from`.
static inline int warnings_since(u64 from) {
  int n = 0;
  log_each_since(from, [&](const char *t, size_t len) {
    if (len >= 15 && !memcmp(t, "---[ end trace ", 15)) n++;
  });
  return n;
}
