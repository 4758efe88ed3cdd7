// Host stand-ins for the task services the library's klist and hash tables use: work items
// queue up until the test runs them, and sleeping tasks are host threads.
#pragma once

#include <cstddef>

namespace task_fixture {

// Runs queued work items (including ones queued while running) until none is left, at most
// `limit` of them; returns how many ran.
int run_work(int limit = 1000);
int pending_work();
void reset();

}  // namespace task_fixture
