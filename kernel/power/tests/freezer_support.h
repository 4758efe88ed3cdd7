// Tasks for the freezer's and the suspend sequence's in-kernel tests: a stand-in user task (a
// thread without the kernel-thread flag that goes through the signal path as a return to user
// mode would), and a way to read back what the log said.
#pragma once

#include <vorex/freezer.h>
#include <vorex/ktest.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/signal.h>
#include <vorex/string.h>

#include "log_scan.h"

// Expects two texts to be equal, printing both when they are not.
#define KEXPECT_STR(want, got)                                              \
  do {                                                                      \
    const char *__w = (want), *__g = (got);                                 \
    if (strcmp(__w, __g)) pr_err("ktest: got '%s', want '%s'\n", __g, __w); \
    KEXPECT_TRUE(!strcmp(__w, __g));                                        \
  } while (0)

namespace freezer_test {

enum class Sleep { interruptible, uninterruptible, freezer_skip, nanosleep };

struct UserTask {
  Sleep how = Sleep::interruptible;
  bool block_signals = false;
  volatile bool stop = false;
  volatile bool started = false;
  volatile bool done = false;
  volatile int rounds = 0;
  volatile long slept_ms = -1;  // nanosleep: how long the sleep took
  struct task_struct *task = nullptr;
};

// Whether any record since `from` contains `text`.
inline bool logged_since(u64 from, const char *text) {
  bool found = false;
  log_each_since(from, [&](const char *msg, size_t len) {
    size_t n = strlen(text);
    for (size_t i = 0; i + n <= len && !found; i++)
      if (!memcmp(msg + i, text, n)) found = true;
  });
  return found;
}

// Starts a user-like task sleeping the given way until told to stop.
void start_user_task(UserTask *u);
// Stops it (thawing is the caller's business) and waits for its end.
void stop_user_task(UserTask *u);

}  // namespace freezer_test
