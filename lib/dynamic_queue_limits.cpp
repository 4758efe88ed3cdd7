// Dynamic queue limits: the completion side's adjustment of the limit.
//
// The limit grows when the queue starved (everything queued got completed while the queue was
// held back by the limit) and shrinks when, for a whole hold time, some of the queued bytes
// were never needed to keep the hardware busy (the slack).
#include <vorex/dynamic_queue_limits.h>
#include <vorex/jiffies.h>

namespace {
inline unsigned int posdiff(unsigned int a, unsigned int b) { return (int)(a - b) > 0 ? a - b : 0; }
inline bool after_eq(unsigned int a, unsigned int b) { return (int)(a - b) >= 0; }
}  // namespace

void dql_completed(struct dql *dql, unsigned int count) {
  unsigned int num_queued = READ_ONCE(dql->queued_total);

  // Completing more than was queued is a driver bug.
  BUG_ON(count > num_queued - dql->completed_total);

  unsigned int completed = dql->completed_total + count;
  unsigned int limit = dql->limit;
  unsigned int ovlimit = posdiff(num_queued - dql->completed_total, limit);
  unsigned int inprogress = num_queued - completed;
  unsigned int prev_inprogress = dql->prev_queued_total - dql->completed_total;
  bool all_prev_completed = after_eq(completed, dql->prev_queued_total);

  if ((ovlimit && !inprogress) || (dql->prev_excess && all_prev_completed)) {
    // Starved: the queue ran dry while over its limit, or everything queued at the previous
    // completion is done although it was over the limit then. Grow by what was completed
    // beyond that level plus the excess.
    limit += posdiff(completed, dql->prev_queued_total) + dql->prev_excess;
    dql->slack_since = (unsigned int)jiffies;
    dql->min_slack = 0xffffffffu;
  } else if (inprogress && prev_inprogress && !all_prev_completed) {
    // Not starved and still busy: the bytes beyond twice this completion were not needed.
    unsigned int slack = posdiff(limit + dql->prev_excess, 2 * (completed - dql->completed_total));
    unsigned int slack_last_objs = dql->prev_excess ? posdiff(dql->prev_last_enqueue_bytes, dql->prev_excess) : 0;
    slack = slack > slack_last_objs ? slack : slack_last_objs;
    if (slack < dql->min_slack) dql->min_slack = slack;
    if ((int)((unsigned int)jiffies - (dql->slack_since + dql->slack_hold)) > 0) {
      limit = posdiff(limit, dql->min_slack);
      dql->slack_since = (unsigned int)jiffies;
      dql->min_slack = 0xffffffffu;
    }
  }

  if (limit < dql->limit_min) limit = dql->limit_min;
  if (limit > dql->limit_max) limit = dql->limit_max;
  if (limit != dql->limit) {
    dql->limit = limit;
    ovlimit = 0;
  }

  dql->queue_stop_at = limit + completed;
  dql->prev_excess = ovlimit;
  dql->prev_last_enqueue_bytes = dql->last_enqueue_bytes;
  dql->completed_total = completed;
  dql->prev_queued_total = num_queued;
}

void dql_reset(struct dql *dql) {
  dql->limit = 0;
  dql->queued_total = 0;
  dql->completed_total = 0;
  dql->last_enqueue_bytes = 0;
  dql->prev_queued_total = 0;
  dql->prev_last_enqueue_bytes = 0;
  dql->prev_excess = 0;
  dql->min_slack = 0xffffffffu;
  dql->slack_since = (unsigned int)jiffies;
}

int dql_init(struct dql *dql, unsigned int hold_time) {
  dql->limit_max = DQL_MAX_LIMIT;
  dql->limit_min = 0;
  dql->slack_hold = hold_time;
  dql_reset(dql);
  return 0;
}
