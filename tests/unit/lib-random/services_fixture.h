// Native stand-ins for the services the generator, the rate limiter and run-once blocks use:
// a settable tick count and entropy word, a scripted entropy pool, a timer and a work queue
// that the tests run by hand.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

extern unsigned long g_entropy;
extern std::vector<uint8_t> g_pool;  // bytes get_random_bytes hands out, zeros when exhausted
extern int g_pool_calls;
extern std::function<void()> g_timer_fn;  // runs the armed timer once
extern unsigned long g_timer_delay;
extern std::vector<std::pair<void (*)(void *), void *>> g_work;  // queued, not yet run
extern bool g_work_refuse;                                       // schedule_work fails
