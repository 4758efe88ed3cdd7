// Completions: counted events. `complete` announces one, `complete_all` announces them for good;
// a wait consumes one, sleeping until one is there.
#pragma once

#include <vorex/wait.h>

struct completion {
  unsigned int done;
  wait_queue_head_t wait;  // its lock guards done too
};
#if !defined(VOREX_NATIVE)
static_assert(sizeof(struct completion) == 16);
#endif

#define COMPLETION_INITIALIZER(work) {0, __WAIT_QUEUE_HEAD_INITIALIZER((work).wait)}
#define DECLARE_COMPLETION(work) struct completion work = COMPLETION_INITIALIZER(work)

static inline void init_completion(struct completion *x) {
  x->done = 0;
  init_waitqueue_head(&x->wait);
}
// Re-arms a completion (after complete_all, say) without touching its queue.
static inline void reinit_completion(struct completion *x) { x->done = 0; }

void complete(struct completion *x);
void complete_all(struct completion *x);
void wait_for_completion(struct completion *x);
void wait_for_completion_io(struct completion *x);
unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout);
unsigned long wait_for_completion_io_timeout(struct completion *x, unsigned long timeout);
int wait_for_completion_interruptible(struct completion *x);
long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout);
int wait_for_completion_killable(struct completion *x);
long wait_for_completion_killable_timeout(struct completion *x, unsigned long timeout);
bool try_wait_for_completion(struct completion *x);
bool completion_done(struct completion *x);
