// The record of one blocking wait for a grace period: the callback queued, and the completion
// that callback signals. It lives on the waiter's stack.
#pragma once

#include <vorex/completion.h>
#include <vorex/rcupdate.h>

struct rcu_synchronize {
  struct rcu_head head;
  struct completion completion;
};
