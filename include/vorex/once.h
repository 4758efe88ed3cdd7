// Run-once blocks: the first caller to reach the block runs it, concurrent callers wait for it
// and skip it, and afterwards the block's key is switched off so the test costs nothing.
#pragma once

#include <vorex/compiler.h>
#include <vorex/jump_label.h>
#include <vorex/spinlock.h>

struct work_struct;

// Serialises the first run of every block; taken with interrupts saved and disabled.
extern spinlock_t once_lock;

// Takes once_lock (interrupt state into *flags). Returns false, lock dropped, if the block has
// run already; true with the lock held otherwise, and the caller then runs the block and calls
// __do_once_done.
bool __do_once_start(bool *done, unsigned long *flags) VX_TRY_ACQUIRE(true, once_lock);
// Marks the block done, drops once_lock and schedules switching the key off.
void __do_once_done(bool *done, struct static_key *once_key, unsigned long *flags) VX_RELEASE(once_lock);
// The deferred work: switches the key off and frees its record.
void once_deferred(struct work_struct *work);

#define DO_ONCE(func, ...)                                                  \
  ({                                                                        \
    bool ___ret = false;                                                    \
    static bool ___done = false;                                            \
    static struct static_key ___once_key = STATIC_KEY_INIT_TRUE;            \
    if (static_key_enabled(&___once_key)) {                                 \
      unsigned long ___flags;                                               \
      ___ret = __do_once_start(&___done, &___flags);                        \
      if (unlikely(___ret)) {                                               \
        func(__VA_ARGS__);                                                  \
        __do_once_done(&___done, &___once_key, &___flags);                  \
      }                                                                     \
    }                                                                       \
    ___ret;                                                                 \
  })
