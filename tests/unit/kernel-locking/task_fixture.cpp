#include "task_fixture.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace tasks {

std::atomic<int> wakes_after_free{0};
std::function<void()> before_next_wake;

namespace {
thread_local host_task *tl_task;
host_task main_task;
}  // namespace

// Generous, so that a loaded machine does not fail a test that waits for another thread: only
// a thread that never gets there runs into it. VOREX_HOST_TIME_SCALE stretches it for slow builds.
bool wait_for(const std::function<bool()> &cond, int seconds) {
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

host_task::host_task() {
  record.stack = this;
  atomic_set(&record.usage, 1);
}

host_task *self() { return tl_task ? tl_task : &main_task; }
struct task_struct *as_task(host_task *t) { return &t->record; }
host_task *host_of(struct task_struct *p) { return static_cast<host_task *>(p->stack); }

runner::runner(std::function<void()> fn)
    : thread_([this, fn] {
        tl_task = &task_;
        fn();
        put_task_struct(&task_.record);  // the task exits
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

void __put_task_struct(struct task_struct *p) { tasks::host_of(p)->freed = true; }

int wake_up_process(struct task_struct *p) {
  if (tasks::before_next_wake) {
    auto hook = std::move(tasks::before_next_wake);
    tasks::before_next_wake = nullptr;
    hook();
  }
  host_task *t = tasks::host_of(p);
  if (t->freed) {
    tasks::wakes_after_free++;
    return 0;
  }
  std::lock_guard<std::mutex> g(t->m);
  if (t->state == TASK_RUNNING) return 0;
  t->state = TASK_RUNNING;
  t->cv.notify_all();
  return 1;
}

// The scheduler's wake queue: a queued task is held by a reference until its wake-up.
void wake_q_add(struct wake_q_head *head, struct task_struct *task) {
  struct wake_q_node *expected = nullptr;
  if (!__atomic_compare_exchange_n(&task->wake_q.next, &expected, WAKE_Q_TAIL_MARK, false, __ATOMIC_SEQ_CST,
                                   __ATOMIC_SEQ_CST))
    return;
  get_task_struct(task);
  *head->lastp = &task->wake_q;
  head->lastp = &task->wake_q.next;
}

void wake_up_q(struct wake_q_head *head) {
  struct wake_q_node *node = head->first;
  while (node != WAKE_Q_TAIL_MARK) {
    struct task_struct *task = container_of(node, struct task_struct, wake_q);
    node = node->next;
    task->wake_q.next = nullptr;
    wake_up_process(task);
    put_task_struct(task);
  }
}

int signal_pending_state(long state, struct task_struct *p) {
  host_task *t = tasks::host_of(p);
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
