// What the native bed records of the kernel services the lines call.
#pragma once

#include <utility>
#include <vector>

struct pid;

namespace tty_host {
// (group, signal) of every kill_pgrp, in order.
extern std::vector<std::pair<struct pid *, int>> signals;
}  // namespace tty_host
