// Notifier chains: callbacks run in priority order when an event happens.
//
// Four kinds differ only in how the list is protected: atomic chains (readers lock-free, callers
// in any context, callbacks may not sleep), blocking chains (readers under a read-write
// semaphore, callbacks may sleep), raw chains (the caller serialises) and SRCU chains (readers
// under sleepable RCU, callbacks may sleep: calls are cheap, changes wait for a grace period).
#pragma once

#include <vorex/mutex.h>
#include <vorex/rwsem.h>
#include <vorex/spinlock.h>
#include <vorex/srcu.h>

struct notifier_block;
typedef int (*notifier_fn_t)(struct notifier_block *nb, unsigned long action, void *data);

struct notifier_block {
  notifier_fn_t notifier_call;
  struct notifier_block *next;
  int priority;  // higher runs first
};


struct atomic_notifier_head {
  spinlock_t lock;
  struct notifier_block *head;
};

struct blocking_notifier_head {
  struct rw_semaphore rwsem;
  struct notifier_block *head;
};

// A chain without locking: its users serialise themselves.
struct raw_notifier_head {
  struct notifier_block *head;
};

// Changes are serialised by the mutex; calls walk the list inside a read section of `srcu`.
struct srcu_notifier_head {
  struct mutex mutex;
  struct srcu_struct srcu;
  struct notifier_block *head;
};

#define ATOMIC_NOTIFIER_INIT(name) {__SPIN_LOCK_UNLOCKED(name.lock), nullptr}
#define BLOCKING_NOTIFIER_INIT(name) {__RWSEM_INITIALIZER((name).rwsem), nullptr}
#define RAW_NOTIFIER_INIT(name) {nullptr}
#define ATOMIC_NOTIFIER_HEAD(name) struct atomic_notifier_head name = ATOMIC_NOTIFIER_INIT(name)
#define BLOCKING_NOTIFIER_HEAD(name) struct blocking_notifier_head name = BLOCKING_NOTIFIER_INIT(name)
#define RAW_NOTIFIER_HEAD(name) struct raw_notifier_head name = RAW_NOTIFIER_INIT(name)

#define NOTIFY_DONE 0x0000
#ifndef NOTIFY_OK
#define NOTIFY_OK 0x0001
#endif
#define NOTIFY_STOP_MASK 0x8000
#define NOTIFY_BAD (NOTIFY_STOP_MASK | 0x0002)
#define NOTIFY_STOP (NOTIFY_OK | NOTIFY_STOP_MASK)
// A stop code carrying a negative errno, and the errno back out of a notifier's answer (0 for
// the plain codes).
static inline int notifier_from_errno(int err) { return err ? NOTIFY_STOP_MASK | (NOTIFY_OK - err) : NOTIFY_OK; }
static inline int notifier_to_errno(int ret) {
  ret &= ~NOTIFY_STOP_MASK;
  return ret > NOTIFY_OK ? NOTIFY_OK - ret : 0;
}

// The common walk: calls up to `nr_to_call` blocks (-1: all), counting the calls in `*nr_calls`
// when it is given; returns the last callback's result, 0 when none ran.
int notifier_call_chain(struct notifier_block **nl, unsigned long val, void *v, int nr_to_call,
                        int *nr_calls);

// Register functions return 0; unregister functions 0, or -ENOENT for a block not on the chain.
int atomic_notifier_chain_register(struct atomic_notifier_head *nh, struct notifier_block *nb);
int atomic_notifier_chain_unregister(struct atomic_notifier_head *nh, struct notifier_block *nb);
int __atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v,
                                 int nr_to_call, int *nr_calls);
int atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v);

int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *nb);
int blocking_notifier_chain_cond_register(struct blocking_notifier_head *nh, struct notifier_block *nb);
int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh, struct notifier_block *nb);
int __blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v,
                                   int nr_to_call, int *nr_calls);
int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v);

int raw_notifier_chain_register(struct raw_notifier_head *nh, struct notifier_block *nb);
int raw_notifier_chain_unregister(struct raw_notifier_head *nh, struct notifier_block *nb);
int __raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v,
                              int nr_to_call, int *nr_calls);
int raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v);

// An SRCU head needs run-time set-up (its per-CPU counters); it stops the kernel when that fails.
void srcu_init_notifier_head(struct srcu_notifier_head *nh);
int srcu_notifier_chain_register(struct srcu_notifier_head *nh, struct notifier_block *nb);
int srcu_notifier_chain_unregister(struct srcu_notifier_head *nh, struct notifier_block *nb);
int __srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v,
                               int nr_to_call, int *nr_calls);
int srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v);

// The die chain, called by the trap and oops paths. Its data is a struct die_args.
struct pt_regs;
struct die_args {
  struct pt_regs *regs;
  const char *str;
  long err;
  int trapnr;
  int signr;
};
#if !defined(VOREX_NATIVE)
static_assert(sizeof(struct die_args) == 20, "five machine words");
#endif

extern struct atomic_notifier_head die_chain;
int register_die_notifier(struct notifier_block *nb);
int unregister_die_notifier(struct notifier_block *nb);
int notify_die(unsigned long val, const char *str, struct pt_regs *regs, long err, int trap, int sig);

