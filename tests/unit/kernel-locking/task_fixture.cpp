#include "task_fixture.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <vorex/sched.h>

namespace tasks {
namespace {
thread_local host_task *tl_task;
host_task main_task;
// Generous, so that a loaded machine does not fail a test that waits for another thread: only
// a thread that never gets there runs into it. VOREX_HOST_TIME_SCALE stretches it for slow builds.
bool wait_for(const std::function<bool()> &cond, int seconds = 10) {
  const char *scale_env = std::getenv("VOREX_HOST_TIME_SCALE");
  double scale = scale_env ? std::atof(scale_env) : 1.0;
  if (!(scale > 0)) scale = 1.0;
  auto end = std::chrono::steady_clock::now() +
             std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                 std::chrono::duration<double>(seconds * scale));
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}
}  // namespace

host_task *self() { return tl_task ? tl_task : &main_task; }
struct task_struct *as_task(host_task *t) { return reinterpret_cast<struct task_struct *>(t); }

runner::runner(std::function<void()> fn)
    : thread_([this, fn] {
        tl_task = &task_;
        fn();
        done_ = true;
      }) {}
// A test that stopped early (a failed assertion) can leave its thread asleep for good; joining
// it would hang the whole test program. Such a run ends at once with a message instead.
runner::~runner() {
  if (!thread_.joinable()) return;
  if (!wait_for([this] { return done_.load(); }, finish_limit_seconds)) {
    std::fprintf(stderr, "task_fixture: a test thread never finished; giving up\n");
    std::abort();
  }
  thread_.join();
}
bool runner::wait_asleep() { return wait_for([this] { return task_.asleep.load(); }); }
bool runner::wait_done() { return wait_for([this] { return done_.load(); }); }

void signal(host_task *t, bool fatal) {
  std::lock_guard<std::mutex> g(t->m);
  t->sig_pending = true;
  if (fatal) t->sigkill = true;
  if ((t->state & TASK_INTERRUPTIBLE) || (fatal && (t->state & TASK_WAKEKILL))) {
    t->state = TASK_RUNNING;
    t->cv.notify_all();
  }
}

}  // namespace tasks

using tasks::host_task;

struct task_struct *get_current() { return tasks::as_task(tasks::self()); }

void set_current_state(long state) {
  host_task *t = tasks::self();
  std::lock_guard<std::mutex> g(t->m);
  t->state = state;
}
void __set_current_state(long state) { set_current_state(state); }

void schedule() {
  host_task *t = tasks::self();
  std::unique_lock<std::mutex> g(t->m);
  if (t->state == TASK_RUNNING) return;
  t->sleeps++;
  t->asleep = true;
  t->cv.wait(g, [t] { return t->state == TASK_RUNNING; });
  t->asleep = false;
}

int wake_up_process(struct task_struct *p) {
  auto *t = reinterpret_cast<host_task *>(p);
  std::lock_guard<std::mutex> g(t->m);
  if (t->state == TASK_RUNNING) return 0;
  t->state = TASK_RUNNING;
  t->cv.notify_all();
  return 1;
}

int signal_pending_state(long state, struct task_struct *p) {
  auto *t = reinterpret_cast<host_task *>(p);
  std::lock_guard<std::mutex> g(t->m);
  if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)) || !t->sig_pending) return 0;
  return (state & TASK_INTERRUPTIBLE) || t->sigkill;
}

long schedule_timeout(long timeout) {
  if (timeout == MAX_SCHEDULE_TIMEOUT) {
    schedule();
    return timeout;
  }
  __set_current_state(TASK_RUNNING);
  return 0;
}
