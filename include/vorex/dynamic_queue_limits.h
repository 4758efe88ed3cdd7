// Dynamic queue limits: sizes a transmit queue in bytes so the hardware never starves yet no
// more data than needed waits in it. One enqueuer and one completer per queue; each side owns
// its own cache line.
#pragma once

#include <vorex/bug.h>
#include <vorex/compiler.h>
#include <vorex/types.h>

struct dql {
  // Enqueue side.
  unsigned int queued_total;        // bytes queued in total
  unsigned int queue_stop_at;       // limit + completed_total: fill up to here
  unsigned int last_enqueue_bytes;  // bytes in the last enqueue

  // Completion side.
  alignas(64) unsigned int limit;
  unsigned int completed_total;
  unsigned int prev_excess;              // how far over the limit the queue was last time
  unsigned int prev_queued_total;
  unsigned int prev_last_enqueue_bytes;
  unsigned int min_slack;                // lowest slack seen since slack_since
  unsigned int slack_since;              // jiffies
  unsigned int limit_max;
  unsigned int limit_min;
  unsigned int slack_hold;               // jiffies
};
static_assert(__builtin_offsetof(struct dql, limit) == 64);

#define DQL_MAX_OBJECT (0xffffffffu / 16)
#define DQL_MAX_LIMIT ((0xffffffffu / 2) - DQL_MAX_OBJECT)
static_assert(DQL_MAX_LIMIT == 0x70000000u);

// Records an enqueue of `count` bytes. The byte count is written before the total so the
// completion side never sees a total that includes bytes it has no last-enqueue size for.
static inline void dql_queued(struct dql *dql, unsigned int count) {
  BUG_ON(count > DQL_MAX_OBJECT);
  dql->last_enqueue_bytes = count;
  barrier();
  dql->queued_total += count;
}

// Bytes that may still be queued (negative: the queue should stop).
static inline int dql_avail(const struct dql *dql) {
  return (int)(READ_ONCE(dql->queue_stop_at) - READ_ONCE(dql->queued_total));
}

void dql_completed(struct dql *dql, unsigned int count);
void dql_reset(struct dql *dql);
int dql_init(struct dql *dql, unsigned int hold_time);
