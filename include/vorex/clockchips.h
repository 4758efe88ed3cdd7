// Clock-event devices: programmable timers that interrupt once or periodically.
#pragma once

#include <vorex/cpumask.h>
#include <vorex/list.h>
#include <vorex/time64.h>
#include <vorex/types.h>

// Timer devices that raise an interrupt once or periodically. A driver fills a clock_event_device
// with its callbacks, limits and name, then registers it, and the clockevents functions declared
// here configure, program, switch, suspend and exchange it. The device's current mode lives in one
// field that the inline helpers read. The feature bits say which modes the hardware supports.
// Programming takes an absolute expiry and returns -ETIME when that moment cannot be set.
struct module;

// Zero is DETACHED, so a zero-filled device starts out detached until its state is switched.
enum clock_event_state {
  CLOCK_EVT_STATE_DETACHED = 0,
  CLOCK_EVT_STATE_SHUTDOWN = 1,
  CLOCK_EVT_STATE_PERIODIC = 2,
  CLOCK_EVT_STATE_ONESHOT = 3,
  CLOCK_EVT_STATE_ONESHOT_STOPPED = 4,
};

// Each is a single bit, OR-ed together into the features field; PERIODIC and ONESHOT name the
// modes the hardware can run in.
#define CLOCK_EVT_FEAT_PERIODIC 0x000001
#define CLOCK_EVT_FEAT_ONESHOT 0x000002
#define CLOCK_EVT_FEAT_KTIME 0x000004
#define CLOCK_EVT_FEAT_C3STOP 0x000008
#define CLOCK_EVT_FEAT_DUMMY 0x000010
#define CLOCK_EVT_FEAT_PERCPU 0x000040

struct clock_event_device {
  // Called with the device itself as its argument.
  void (*event_handler)(struct clock_event_device *);
  int (*set_next_event)(unsigned long evt, struct clock_event_device *);
  int (*set_next_ktime)(ktime_t expires, struct clock_event_device *);
  ktime_t next_event;
  // Delay limits in nanoseconds; min_delta_ticks and max_delta_ticks below hold limits in device
  // ticks.
  u64 max_delta_ns;
  u64 min_delta_ns;
  u32 mult;
  u32 shift;
  // Read through clockevent_state and the clockevent_state_* tests rather than directly.
  enum clock_event_state state_use_accessors;
  unsigned int features;
  unsigned long retries;
  int (*set_state_periodic)(struct clock_event_device *);
  int (*set_state_oneshot)(struct clock_event_device *);
  int (*set_state_oneshot_stopped)(struct clock_event_device *);
  int (*set_state_shutdown)(struct clock_event_device *);
  int (*tick_resume)(struct clock_event_device *);
  void (*suspend)(struct clock_event_device *);
  void (*resume)(struct clock_event_device *);
  unsigned long min_delta_ticks;
  unsigned long max_delta_ticks;
  const char *name;
  int rating;
  int irq;
  // The CPUs this device can serve.
  const struct cpumask *cpumask;
  struct list_head list;
  struct module *owner;
};

static inline enum clock_event_state clockevent_state(const struct clock_event_device *dev) {
  return dev->state_use_accessors;
}
// Each test compares the one state field against a single enum value.
static inline bool clockevent_state_detached(const struct clock_event_device *d) { return d->state_use_accessors == CLOCK_EVT_STATE_DETACHED; }
static inline bool clockevent_state_shutdown(const struct clock_event_device *d) { return d->state_use_accessors == CLOCK_EVT_STATE_SHUTDOWN; }
static inline bool clockevent_state_periodic(const struct clock_event_device *d) { return d->state_use_accessors == CLOCK_EVT_STATE_PERIODIC; }
static inline bool clockevent_state_oneshot(const struct clock_event_device *d) { return d->state_use_accessors == CLOCK_EVT_STATE_ONESHOT; }
static inline bool clockevent_state_oneshot_stopped(const struct clock_event_device *d) { return d->state_use_accessors == CLOCK_EVT_STATE_ONESHOT_STOPPED; }

void clockevents_register_device(struct clock_event_device *dev);
void clockevents_config_and_register(struct clock_event_device *dev, u32 freq,
                                     unsigned long min_delta, unsigned long max_delta);
void clockevents_config(struct clock_event_device *dev, u32 freq);
int clockevents_update_freq(struct clock_event_device *dev, u32 freq);
void clockevents_switch_state(struct clock_event_device *dev, enum clock_event_state state);
void clockevents_shutdown(struct clock_event_device *dev);
int clockevents_tick_resume(struct clock_event_device *dev);
// 0, or -ETIME when the moment cannot be programmed (past, or refused without force).
int clockevents_program_event(struct clock_event_device *dev, ktime_t expires, bool force);
u64 clockevent_delta2ns(unsigned long latch, struct clock_event_device *evt);
void clockevents_exchange_device(struct clock_event_device *old, struct clock_event_device *newdev);
int clockevents_unbind_device(struct clock_event_device *ced, int cpu);
void clockevents_suspend();
void clockevents_resume();
void clockevents_handle_noop(struct clock_event_device *dev);
void tick_cleanup_dead_cpu(int cpu);

// The "clockevent<cpu>" files; `buf` is a 4096-byte page.
ssize_t current_device_show(int cpu, char *buf);
ssize_t unbind_device_store(int cpu, const char *buf, size_t count);
