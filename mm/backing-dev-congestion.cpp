// Congestion of backing devices: the bits a device sets while its queue is full, and the waits
// reclaim uses to let it drain.
#include <vorex/atomic.h>
#include <vorex/backing-dev.h>
#include <vorex/jiffies.h>
#include <vorex/mmzone.h>
#include <vorex/sched.h>
#include <vorex/wait.h>
#include <vorex/writeback.h>

// Congested records, and the waiters for a clear, per index (asynchronous, synchronous).
static atomic_t nr_wb_congested[2];
static wait_queue_head_t congestion_wqh[2] = {__WAIT_QUEUE_HEAD_INITIALIZER(congestion_wqh[0]),
                                              __WAIT_QUEUE_HEAD_INITIALIZER(congestion_wqh[1])};

void set_wb_congested(struct bdi_writeback_congested *congested, int sync) {
  if (!test_and_set_bit(sync, &congested->state)) atomic_inc(&nr_wb_congested[sync]);
}

void clear_wb_congested(struct bdi_writeback_congested *congested, int sync) {
  wait_queue_head_t *wqh = &congestion_wqh[sync];
  if (test_and_clear_bit(sync, &congested->state)) atomic_dec(&nr_wb_congested[sync]);
  // Pairs with the waiter's queueing: either it sees the bit clear or we see it queued.
  smp_mb__after_atomic();
  if (waitqueue_active(wqh)) __wake_up(wqh, TASK_NORMAL, 1, nullptr);
}

long congestion_wait(int sync, long timeout) {
  wait_queue_head_t *wqh = &congestion_wqh[sync];
  DEFINE_WAIT(wait);
  prepare_to_wait(wqh, &wait, TASK_UNINTERRUPTIBLE);
  long ret = io_schedule_timeout(timeout);
  finish_wait(wqh, &wait);
  return ret;
}

long wait_iff_congested(struct pglist_data *pgdat, int sync, long timeout) {
  unsigned long start = jiffies;
  if (atomic_read(&nr_wb_congested[sync]) == 0 || !(pgdat->flags & (1ul << PGDAT_CONGESTED))) {
    // Nothing to wait for: give others the processor and spend none of the caller's time.
    _cond_resched();
    long ret = timeout - (long)(jiffies - start);
    return ret < 0 ? 0 : ret;
  }
  return congestion_wait(sync, timeout);
}
