// Kernel message dumpers: called on panic, oops and shutdown to copy the log elsewhere.
#pragma once

#include <vorex/list.h>
#include <vorex/types.h>

// Causes a dump is made for, fixed at 0 to 6; a dumper's max_reason field holds one of these
// values.
enum kmsg_dump_reason {
  KMSG_DUMP_UNDEF = 0,
  KMSG_DUMP_PANIC = 1,
  KMSG_DUMP_OOPS = 2,
  KMSG_DUMP_EMERG = 3,
  KMSG_DUMP_RESTART = 4,
  KMSG_DUMP_HALT = 5,
  KMSG_DUMP_POWEROFF = 6,
};

// One dumper, linked through `list`, whose `dump` callback receives the reason of the dump; the
// cur and next seq and idx pairs are per-dumper state that the get and rewind calls reach through
// `dumper`.
struct kmsg_dumper {
  struct list_head list;
  void (*dump)(struct kmsg_dumper *dumper, enum kmsg_dump_reason reason);
  enum kmsg_dump_reason max_reason;
  bool active;
  bool registered;
  u32 cur_idx;
  u32 next_idx;
  u64 cur_seq;
  u64 next_seq;
};

void kmsg_dump(enum kmsg_dump_reason reason);
// Each read fills a caller buffer of `size` bytes, stores the length in *len and answers with a
// bool.
bool kmsg_dump_get_line_nolock(struct kmsg_dumper *dumper, bool syslog, char *line, size_t size, size_t *len);
bool kmsg_dump_get_line(struct kmsg_dumper *dumper, bool syslog, char *line, size_t size, size_t *len);
bool kmsg_dump_get_buffer(struct kmsg_dumper *dumper, bool syslog, char *buf, size_t size, size_t *len);
void kmsg_dump_rewind_nolock(struct kmsg_dumper *dumper);
void kmsg_dump_rewind(struct kmsg_dumper *dumper);
int kmsg_dump_register(struct kmsg_dumper *dumper);
int kmsg_dump_unregister(struct kmsg_dumper *dumper);
