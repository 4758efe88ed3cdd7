// Kernel message dumpers: called on panic, oops and shutdown with an iterator over the log.
#include "internal.h"

#include <vorex/errno.h>
#include <vorex/kmsg_dump.h>
#include <vorex/list.h>
#include <vorex/moduleparam.h>
#include <vorex/rcupdate.h>

// Changed under dump_list_lock, and walked under RCU by kmsg_dump.
static LIST_HEAD(dump_list);
static DEFINE_SPINLOCK(dump_list_lock);
// When set, reasons ordered after KMSG_DUMP_OOPS also reach the dumpers.
static bool always_kmsg_dump;
VX_PARAM("printk.always_kmsg_dump", &param_ops_bool, 0644, 0, &always_kmsg_dump);

// The registered flag makes a second registration return -EBUSY; tail insertion runs dumpers in
// the order they registered.
int kmsg_dump_register(struct kmsg_dumper *dumper) {
  if (!dumper->dump) return -EINVAL;
  unsigned long flags;
  spin_lock_irqsave(&dump_list_lock, flags);
  int err = -EBUSY;
  if (!dumper->registered) {
    dumper->registered = true;
    list_add_tail(&dumper->list, &dump_list);
    err = 0;
  }
  spin_unlock_irqrestore(&dump_list_lock, flags);
  return err;
}

// Waits for the grace period even when the dumper was not registered.
int kmsg_dump_unregister(struct kmsg_dumper *dumper) {
  unsigned long flags;
  spin_lock_irqsave(&dump_list_lock, flags);
  int err = -EINVAL;
  if (dumper->registered) {
    dumper->registered = false;
    list_del(&dumper->list);
    err = 0;
  }
  spin_unlock_irqrestore(&dump_list_lock, flags);
  // A dump running on another CPU may still see the dumper until a grace period passed.
  synchronize_rcu();
  return err;
}

// A max_reason of 0 means no per-dumper limit. Each dumper's range, from the clear position to the
// newest record, is fixed under logbuf_lock before its callback runs, and active is set only
// around that callback.
void kmsg_dump(enum kmsg_dump_reason reason) {
  if (reason > KMSG_DUMP_OOPS && !always_kmsg_dump) return;
  rcu_read_lock();
  struct kmsg_dumper *dumper;
  list_for_each_entry(dumper, &dump_list, list) {
    if (dumper->max_reason && reason > dumper->max_reason) continue;
    dumper->active = true;
    unsigned long flags;
    raw_spin_lock_irqsave(&logbuf_lock, flags);
    dumper->cur_seq = clear_seq;
    dumper->cur_idx = clear_idx;
    dumper->next_seq = log_next_seq;
    dumper->next_idx = log_next_idx;
    raw_spin_unlock_irqrestore(&logbuf_lock, flags);
    dumper->dump(dumper, reason);
    dumper->active = false;
  }
  rcu_read_unlock();
}

// The caller holds logbuf_lock. This stops at log_next_seq rather than at dumper->next_seq. It
// returns false with *len = 0 when the dumper is inactive or the log is used up, and jumps ahead
// when its records were overwritten.
bool kmsg_dump_get_line_nolock(struct kmsg_dumper *dumper, bool syslog, char *line, size_t size, size_t *len) {
  size_t l = 0;
  bool ret = false;
  if (!dumper->active) goto out;
  if (dumper->cur_seq < log_first_seq) {
    dumper->cur_seq = log_first_seq;
    dumper->cur_idx = log_first_idx;
  }
  if (dumper->cur_seq >= log_next_seq) goto out;
  {
    struct printk_log *msg = log_from_idx(dumper->cur_idx);
    l = msg_print_text(msg, (enum log_flags)0, syslog, line, size);
  }
  dumper->cur_idx = log_next(dumper->cur_idx);
  dumper->cur_seq++;
  ret = true;
out:
  if (len) *len = l;
  return ret;
}

bool kmsg_dump_get_line(struct kmsg_dumper *dumper, bool syslog, char *line, size_t size, size_t *len) {
  unsigned long flags;
  raw_spin_lock_irqsave(&logbuf_lock, flags);
  bool ret = kmsg_dump_get_line_nolock(dumper, syslog, line, size, len);
  raw_spin_unlock_irqrestore(&logbuf_lock, flags);
  return ret;
}

// Returns the newest records of the range that fit, then lowers next_seq so the next call returns
// the older block. Example: records of 40, 30 and 50 bytes with size 90 total 120; dropping the
// first leaves 80, so records 2 and 3 are returned.
bool kmsg_dump_get_buffer(struct kmsg_dumper *dumper, bool syslog, char *buf, size_t size, size_t *len) {
  size_t l = 0;
  bool ret = false;
  unsigned long flags;
  if (!dumper->active) goto out;
  raw_spin_lock_irqsave(&logbuf_lock, flags);
  if (dumper->cur_seq < log_first_seq) {
    dumper->cur_seq = log_first_seq;
    dumper->cur_idx = log_first_idx;
  }
  if (dumper->cur_seq >= dumper->next_seq) {
    raw_spin_unlock_irqrestore(&logbuf_lock, flags);
    goto out;
  }
  {
    // The newest block of records that fits: measure them all, drop the oldest until the rest fits.
    u64 seq = dumper->cur_seq;
    u32 idx = dumper->cur_idx;
    enum log_flags prev = (enum log_flags)0;
    while (seq < dumper->next_seq) {
      struct printk_log *msg = log_from_idx(idx);
      l += msg_print_text(msg, prev, true, nullptr, 0);
      idx = log_next(idx);
      seq++;
      prev = (enum log_flags)msg->flags;
    }
    seq = dumper->cur_seq;
    idx = dumper->cur_idx;
    prev = (enum log_flags)0;
    while (l > size && seq < dumper->next_seq) {
      struct printk_log *msg = log_from_idx(idx);
      l -= msg_print_text(msg, prev, true, nullptr, 0);
      idx = log_next(idx);
      seq++;
      prev = (enum log_flags)msg->flags;
    }
    // The first record returned; it becomes the end of the range for the next call.
    u64 next_seq = seq;
    u32 next_idx = idx;
    l = 0;
    while (seq < dumper->next_seq) {
      struct printk_log *msg = log_from_idx(idx);
      l += msg_print_text(msg, prev, syslog, buf + l, size - l);
      idx = log_next(idx);
      seq++;
      prev = (enum log_flags)msg->flags;
    }
    dumper->next_seq = next_seq;
    dumper->next_idx = next_idx;
  }
  ret = true;
  raw_spin_unlock_irqrestore(&logbuf_lock, flags);
out:
  if (len) *len = l;
  return ret;
}

// Resets the range exactly as kmsg_dump sets it; the caller holds logbuf_lock.
void kmsg_dump_rewind_nolock(struct kmsg_dumper *dumper) {
  dumper->cur_seq = clear_seq;
  dumper->cur_idx = clear_idx;
  dumper->next_seq = log_next_seq;
  dumper->next_idx = log_next_idx;
}

// The same reset, with logbuf_lock taken here.
void kmsg_dump_rewind(struct kmsg_dumper *dumper) {
  unsigned long flags;
  raw_spin_lock_irqsave(&logbuf_lock, flags);
  kmsg_dump_rewind_nolock(dumper);
  raw_spin_unlock_irqrestore(&logbuf_lock, flags);
}
