// Tasks for native tests of sleeping code: each host thread is a task with a state word, a
// pending-signal set and a count of its sleeps. schedule() blocks until a wake-up makes the
// task runnable again, as the scheduler would; jiffy sleeps with a finite timeout are not
// modelled (they return at once with the time used up).
//
// Each task has a task record with a reference count: the thread holds one while it runs and
// drops it when it returns, as an exiting task does. The record counts as freed once the count
// reaches 0, and a wake-up of a freed record is counted (`wakes_after_free`) instead of done.
#pragma once

#include <vorex/sched.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

struct task_struct;

namespace tasks {

struct host_task {
  std::mutex m;
  std::condition_variable cv;
  long state = 0;
  bool sig_pending = false;  // the signal-pending flag
  bool sigkill = false;      // SIGKILL in the task's own pending set
  std::atomic<int> sleeps{0};     // calls of schedule() that blocked
  std::atomic<bool> asleep{false};
  struct task_struct record {};  // what the code under test sees; `stack` points back here
  std::atomic<bool> freed{false};
  host_task();
};

// Wake-ups that reached a task record already freed.
extern std::atomic<int> wakes_after_free;
// Called once, at the next wake-up of any task, before it is done (then cleared): a test puts
// here what another CPU could do between a waker's choice of a task and its wake-up.
extern std::function<void()> before_next_wake;

// Polls `cond` until it holds; false after `seconds` (stretched by VOREX_HOST_TIME_SCALE).
bool wait_for(const std::function<bool()> &cond, int seconds = 10);

// The host thread's task (the main test thread has one too).
host_task *self();
struct task_struct *as_task(host_task *t);

// Runs `fn` on a new host thread with its own task.
class runner {
public:
  explicit runner(std::function<void()> fn);
  ~runner();
  host_task &task() { return task_; }
  // Waits until the task blocks in schedule(); false after 10 s.
  bool wait_asleep();
  // Waits until the thread has returned; false after 10 s.
  bool wait_done();
  bool done() const { return done_; }
  // How long the destructor waits for the thread before it ends the program.
  static inline int finish_limit_seconds = 60;

private:
  host_task task_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Sends a signal to a task (SIGKILL when `fatal`) and wakes it if it sleeps interruptibly
// (killably for SIGKILL).
void signal(host_task *t, bool fatal);

}  // namespace tasks
