// Planted fault on a real record: a run queue's clock read, and then brought up to date, without
// the queue's lock.
#include "kernel/sched/sched.h"

u64 planted_rq_clock(struct rq *rq) {
  update_rq_clock(rq);
  return rq->clock;
}
