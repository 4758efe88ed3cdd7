// Notifier chains: ordered lists of callbacks called with an event and a pointer.
#pragma once

#include <vorex/types.h>

struct notifier_block;
typedef int (*notifier_fn_t)(struct notifier_block *nb, unsigned long action, void *data);

struct notifier_block {
  notifier_fn_t notifier_call;
  struct notifier_block *next;
  int priority;
};

// A chain without locking: its users serialise themselves.
struct raw_notifier_head {
  struct notifier_block *head;
};

#define NOTIFY_DONE 0x0000
#ifndef NOTIFY_OK
#define NOTIFY_OK 0x0001
#endif
#define NOTIFY_STOP_MASK 0x8000
#define NOTIFY_BAD (NOTIFY_STOP_MASK | 0x0002)
#define NOTIFY_STOP (NOTIFY_OK | NOTIFY_STOP_MASK)

// Inserts `nb` in descending priority order, after entries of equal priority; returns 0.
int raw_notifier_chain_register(struct raw_notifier_head *nh, struct notifier_block *nb);
// Calls the chain in order; a result with the stop bit ends the walk. Returns the last result.
int raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v);
