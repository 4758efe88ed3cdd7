// A call to make later: what a file system's get_link leaves behind to release the link body it
// handed out (a page, a buffer) once the walk is done with it.
#pragma once

struct delayed_call {
  void (*fn)(void *);
  void *arg;
};

static inline void set_delayed_call(struct delayed_call *call, void (*fn)(void *), void *arg) {
  call->fn = fn;
  call->arg = arg;
}
static inline void do_delayed_call(struct delayed_call *call) {
  if (call->fn) call->fn(call->arg);
}
static inline void clear_delayed_call(struct delayed_call *call) { call->fn = nullptr; }
