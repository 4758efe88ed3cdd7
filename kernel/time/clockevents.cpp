// Clock-event devices: the registry, the state changes, the conversions between nanoseconds
// and device ticks, and the programming of the next event within the device's limits.
#include <vorex/bug.h>
#include <vorex/clockchips.h>
#include <vorex/clocksource.h>
#include <vorex/errno.h>
#include <vorex/init.h>
#include <vorex/irqflags.h>
#include <vorex/math64.h>
#include <vorex/module.h>
#include <vorex/mutex.h>
#include <vorex/percpu.h>
#include <vorex/printk.h>
#include <vorex/smp.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <vorex/tick.h>
#include <vorex/timekeeping.h>

#include "tick-internal.h"

// clockevent_devices holds every registered device, and clockevents_released holds those swapped
// out by clockevents_exchange_device until the next registration offers them again. The raw spin
// lock guards both lists. The mutex only serializes unbind requests.
static LIST_HEAD(clockevent_devices);
static LIST_HEAD(clockevents_released);
DEFINE_RAW_SPINLOCK(clockevents_lock);
static DEFINE_MUTEX(clockevents_mutex);

static u64 cev_delta2ns(unsigned long latch, struct clock_event_device *evt, bool ismax) {
  u64 clc = (u64)latch << evt->shift;
  // A zero mult would divide by zero in the division below, so it is forced to 1 after the
  // warning.
  if (WARN_ON(!evt->mult)) evt->mult = 1;
  u64 rnd = (u64)evt->mult - 1;
  // A shift that overflowed saturates.
  if ((clc >> evt->shift) != (u64)latch) clc = ~0ull;
  // Round up for the minimum, so the device never fires earlier than asked; for the maximum
  // only when a tick is shorter than a nanosecond.
  if ((~0ull - clc > rnd) && (!ismax || evt->mult <= (1ull << evt->shift))) clc += rnd;
  // Worked example with shift 32 and mult 2^31 (two nanoseconds per tick): latch 1000 gives
  // (1000·2^32 + 2^31 − 1) / 2^31 = 2000 ns. Latch 1 gives 2 ns.
  clc = div64_u64(clc, evt->mult);
  // Results are floored at 1000 ns, so the latch-1 example above returns 1000.
  return clc > 1000 ? clc : 1000;
}

// Converts with the rounding used for a minimum delta.
u64 clockevent_delta2ns(unsigned long latch, struct clock_event_device *evt) {
  return cev_delta2ns(latch, evt, false);
}

// Returns 0 on success and -ENOSYS when the device lacks the feature or the state is unknown. A
// missing callback counts as success, except for one-shot-stopped. Dummy devices accept every
// state without any driver call.
static int __clockevents_switch_state(struct clock_event_device *dev, enum clock_event_state state) {
  if (dev->features & CLOCK_EVT_FEAT_DUMMY) return 0;
  switch (state) {
    case CLOCK_EVT_STATE_DETACHED:
    case CLOCK_EVT_STATE_SHUTDOWN:
      return dev->set_state_shutdown ? dev->set_state_shutdown(dev) : 0;
    case CLOCK_EVT_STATE_PERIODIC:
      if (!(dev->features & CLOCK_EVT_FEAT_PERIODIC)) return -ENOSYS;
      return dev->set_state_periodic ? dev->set_state_periodic(dev) : 0;
    case CLOCK_EVT_STATE_ONESHOT:
      if (!(dev->features & CLOCK_EVT_FEAT_ONESHOT)) return -ENOSYS;
      return dev->set_state_oneshot ? dev->set_state_oneshot(dev) : 0;
    case CLOCK_EVT_STATE_ONESHOT_STOPPED:
      // One-shot-stopped may only be entered from one-shot.
      if (WARN_ONCE(!clockevent_state_oneshot(dev), "Current state: %d\n", clockevent_state(dev)))
        return -EINVAL;
      return dev->set_state_oneshot_stopped ? dev->set_state_oneshot_stopped(dev) : -ENOSYS;
    default:
      return -ENOSYS;
  }
}

// The new state is stored only after the driver call returns 0. A failed switch leaves the old
// state in place and reports nothing. Asking for the current state makes no driver call.
void clockevents_switch_state(struct clock_event_device *dev, enum clock_event_state state) {
  if (clockevent_state(dev) == state) return;
  if (__clockevents_switch_state(dev, state)) return;
  dev->state_use_accessors = state;
  // A one-shot device must be able to convert nanoseconds.
  if (clockevent_state_oneshot(dev)) {
    if (WARN_ON(!dev->mult)) dev->mult = 1;
  }
}

void clockevents_shutdown(struct clock_event_device *dev) {
  clockevents_switch_state(dev, CLOCK_EVT_STATE_SHUTDOWN);
  // KTIME_MAX marks that no event is pending. It is set even if the shutdown call failed.
  dev->next_event = KTIME_MAX;
}

int clockevents_tick_resume(struct clock_event_device *dev) {
  return dev->tick_resume ? dev->tick_resume(dev) : 0;
}

// One attempt at the minimum delta, which is never raised.
static int clockevents_program_min_delta(struct clock_event_device *dev) {
  // next_event is updated before the shutdown check, so a shut-down device still records the time.
  dev->next_event = ktime_get() + (ktime_t)dev->min_delta_ns;
  if (clockevent_state_shutdown(dev)) return 0;
  dev->retries++;
  // Nanoseconds to ticks is ns·mult >> shift, cut to 32 bits. For example, 2000 ns with mult 2^31
  // and shift 32 gives 1000 ticks.
  unsigned long clc = (unsigned long)(u32)((dev->min_delta_ns * dev->mult) >> dev->shift);
  return dev->set_next_event(clc, dev);
}

// Returns 0, -ETIME for a negative expiry or an unforced expiry already past, or the driver's
// result.
int clockevents_program_event(struct clock_event_device *dev, ktime_t expires, bool force) {
  if (WARN_ON_ONCE(expires < 0)) return -ETIME;
  dev->next_event = expires;
  if (clockevent_state_shutdown(dev)) return 0;
  WARN_ONCE(!clockevent_state_oneshot(dev), "Current state: %d\n", clockevent_state(dev));
  // These devices take the absolute expiry, so no delta is computed.
  if (dev->features & CLOCK_EVT_FEAT_KTIME) return dev->set_next_ktime(expires, dev);

  s64 delta = expires - ktime_get();
  if (delta <= 0) return force ? clockevents_program_min_delta(dev) : -ETIME;

  u64 d = (u64)delta;
  // Clamped into the device's range. For example, a 5 ns delta with min_delta_ns 2000 is
  // programmed as 2000 ns.
  if (d > dev->max_delta_ns) d = dev->max_delta_ns;
  if (d < dev->min_delta_ns) d = dev->min_delta_ns;
  unsigned long clc = (unsigned long)(u32)((d * dev->mult) >> dev->shift);
  int rc = dev->set_next_event(clc, dev);
  // When forced, a driver failure gets one further attempt at the minimum delta.
  return (rc && force) ? clockevents_program_min_delta(dev) : rc;
}

// Offers the released devices again, after a new one registered. Called with clockevents_lock.
static void clockevents_notify_released() {
  // Each released device moves back to the registry before the tick layer looks at it. The loop
  // ends once the released list is empty.
  while (!list_empty(&clockevents_released)) {
    struct clock_event_device *dev = list_first_entry(&clockevents_released, struct clock_event_device, list);
    list_del(&dev->list);
    list_add(&dev->list, &clockevent_devices);
    tick_check_new_device(dev);
  }
}

// Devices start detached. With no cpumask, the device is bound to the calling CPU, with a warning
// on SMP. The list insertion, the tick check and the re-offering of released devices all happen
// under the lock with interrupts off.
void clockevents_register_device(struct clock_event_device *dev) {
  dev->state_use_accessors = CLOCK_EVT_STATE_DETACHED;
  if (!dev->cpumask) {
    WARN_ON(nr_cpu_ids > 1);
    dev->cpumask = cpumask_of(smp_processor_id());
  }
  unsigned long flags;
  raw_spin_lock_irqsave(&clockevents_lock, flags);
  list_add(&dev->list, &clockevent_devices);
  tick_check_new_device(dev);
  clockevents_notify_released();
  raw_spin_unlock_irqrestore(&clockevents_lock, flags);
}

void clockevents_config(struct clock_event_device *dev, u32 freq) {
  // Devices without one-shot support keep their mult and shift unchanged.
  if (!(dev->features & CLOCK_EVT_FEAT_ONESHOT)) return;
  // The conversion must hold for the longest programmable delay.
  u64 sec = dev->max_delta_ticks;
  // For example, 0xffffffff ticks at 1 MHz gives 4294 s. Under a second rounds to 0 and is raised
  // to 1.
  sec = div_u64(sec, freq);
  if (!sec) sec = 1;
  clocks_calc_mult_shift(&dev->mult, &dev->shift, NSEC_PER_SEC, freq, (u32)sec);
  // The limits are computed after the new factors, since cev_delta2ns reads mult and shift.
  dev->min_delta_ns = cev_delta2ns(dev->min_delta_ticks, dev, false);
  dev->max_delta_ns = cev_delta2ns(dev->max_delta_ticks, dev, true);
}

void clockevents_config_and_register(struct clock_event_device *dev, u32 freq, unsigned long min_delta,
                                     unsigned long max_delta) {
  // Stored first because clockevents_config reads both tick limits.
  dev->min_delta_ticks = min_delta;
  dev->max_delta_ticks = max_delta;
  clockevents_config(dev, freq);
  clockevents_register_device(dev);
}

int clockevents_update_freq(struct clock_event_device *dev, u32 freq) {
  unsigned long flags;
  // Interrupts stay off while the factors change, so no event on this CPU sees half-updated
  // values.
  local_irq_save(flags);
  clockevents_config(dev, freq);
  int ret = 0;
  if (clockevent_state_oneshot(dev)) {
    // The pending expiry is reprogrammed with the new factors. A device in any other state only
    // gets the new factors.
    ret = clockevents_program_event(dev, dev->next_event, false);
  } else if (clockevent_state_periodic(dev) && !(dev->features & CLOCK_EVT_FEAT_DUMMY)) {
    if (!(dev->features & CLOCK_EVT_FEAT_PERIODIC))
      ret = -ENOSYS;
    else if (dev->set_state_periodic)
      ret = dev->set_state_periodic(dev);
  }
  local_irq_restore(flags);
  return ret;
}

void clockevents_handle_noop(struct clock_event_device *) {}

// Either argument may be null. The old device drops its module reference, is detached and waits on
// the released list. The new device must already be detached and is then shut down.
void clockevents_exchange_device(struct clock_event_device *old, struct clock_event_device *newdev) {
  if (old) {
    module_put(old->owner);
    clockevents_switch_state(old, CLOCK_EVT_STATE_DETACHED);
    list_del(&old->list);
    list_add(&old->list, &clockevents_released);
  }
  if (newdev) {
    BUG_ON(!clockevent_state_detached(newdev));
    clockevents_shutdown(newdev);
  }
}

void clockevents_suspend() {
  struct clock_event_device *dev;
  // Suspend walks the list in reverse and resume walks it forward. Detached devices are skipped
  // both ways.
  list_for_each_entry_reverse(dev, &clockevent_devices, list) {
    if (dev->suspend && !clockevent_state_detached(dev)) dev->suspend(dev);
  }
}

void clockevents_resume() {
  struct clock_event_device *dev;
  list_for_each_entry(dev, &clockevent_devices, list) {
    if (dev->resume && !clockevent_state_detached(dev)) dev->resume(dev);
  }
}

// Replaces this CPU's tick device by the best detached one. Called with clockevents_lock held.
static int clockevents_replace(struct clock_event_device *ced) {
  // Only the current candidate holds a module reference, and the previous one's reference is
  // dropped on each switch. The outgoing device leaves the registry only when a replacement was
  // installed, otherwise -EBUSY is returned.
  struct clock_event_device *dev, *newdev = nullptr;
  list_for_each_entry(dev, &clockevent_devices, list) {
    if (dev == ced || !clockevent_state_detached(dev)) continue;
    if (!tick_check_replacement(newdev, dev)) continue;
    if (!try_module_get(dev->owner)) continue;
    if (newdev) module_put(newdev->owner);
    newdev = dev;
  }
  if (newdev) {
    tick_install_replacement(newdev);
    list_del_init(&ced->list);
  }
  return newdev ? 0 : -EBUSY;
}

// Runs on the CPU the device is bound to.
static int __clockevents_try_unbind(struct clock_event_device *ced, int cpu) {
  if (clockevent_state_detached(ced)) {
    list_del_init(&ced->list);
    return 0;
  }
  // -EAGAIN means the device is this CPU's tick device and needs a replacement. -EBUSY means it is
  // in use but not as this CPU's tick device.
  return ced == per_cpu_tick_device(cpu)->evtdev ? -EAGAIN : -EBUSY;
}

// Carries the device to the target CPU and the result back.
struct ce_unbind {
  struct clock_event_device *ce;
  int res;
};

static void __clockevents_unbind(void *arg) {
  struct ce_unbind *cu = static_cast<struct ce_unbind *>(arg);
  raw_spin_lock(&clockevents_lock);
  int res = __clockevents_try_unbind(cu->ce, smp_processor_id());
  if (res == -EAGAIN) res = clockevents_replace(cu->ce);
  cu->res = res;
  raw_spin_unlock(&clockevents_lock);
}

static int clockevents_unbind(struct clock_event_device *ced, int cpu) {
  // -ENODEV stays in place if the handler never runs. With wait set to 1, the stack record stays
  // valid until the handler has finished.
  struct ce_unbind cu = {ced, -ENODEV};
  smp_call_function_single(cpu, __clockevents_unbind, &cu, 1);
  return cu.res;
}

int clockevents_unbind_device(struct clock_event_device *ced, int cpu) {
  mutex_lock(&clockevents_mutex);
  int ret = clockevents_unbind(ced, cpu);
  mutex_unlock(&clockevents_mutex);
  return ret;
}

// Runs under the lock with interrupts off, after the tick layer has shut the CPU down.
void tick_cleanup_dead_cpu(int cpu) {
  unsigned long flags;
  raw_spin_lock_irqsave(&clockevents_lock, flags);
  tick_shutdown((unsigned int)cpu);
  // Released devices are forgotten; so are those bound to exactly the dead CPU.
  struct clock_event_device *dev, *tmp;
  list_for_each_entry_safe(dev, tmp, &clockevents_released, list) list_del(&dev->list);
  list_for_each_entry_safe(dev, tmp, &clockevent_devices, list) {
    // Devices shared with other CPUs stay registered.
    if (cpumask_test_cpu(cpu, dev->cpumask) && cpumask_weight(dev->cpumask) == 1) {
      BUG_ON(!clockevent_state_detached(dev));
      list_del(&dev->list);
    }
  }
  raw_spin_unlock_irqrestore(&clockevents_lock, flags);
}

// ---- the text handlers of the clockevent<cpu> sysfs files (clockevents_sysfs.cpp) ----

ssize_t current_device_show(int cpu, char *buf) {
  unsigned long flags;
  raw_spin_lock_irqsave(&clockevents_lock, flags);
  struct tick_device *td = per_cpu_tick_device(cpu);
  ssize_t count = 0;
  // The buffer is taken to be one 4096-byte page. With no tick device, 0 bytes are returned.
  if (td && td->evtdev) count = snprintf(buf, 4096, "%s\n", td->evtdev->name);
  raw_spin_unlock_irqrestore(&clockevents_lock, flags);
  return count;
}

ssize_t unbind_device_store(int cpu, const char *buf, size_t count) {
  char name[CS_NAME_LEN];
  ssize_t ret = sysfs_get_uname(buf, name, count);
  if (ret < 0) return ret;
  struct clock_event_device *ce = nullptr, *iter;
  mutex_lock(&clockevents_mutex);
  unsigned long flags;
  raw_spin_lock_irqsave(&clockevents_lock, flags);
  // Stays -ENODEV when no registered device has the name. Only the first match is tried.
  ret = -ENODEV;
  list_for_each_entry(iter, &clockevent_devices, list) {
    if (!strcmp(iter->name, name)) {
      ret = __clockevents_try_unbind(iter, cpu);
      ce = iter;
      break;
    }
  }
  raw_spin_unlock_irqrestore(&clockevents_lock, flags);
  // This CPU's own tick device: replace it on that CPU.
  if (ret == -EAGAIN) ret = clockevents_unbind(ce, cpu);
  mutex_unlock(&clockevents_mutex);
  // On success the whole write counts as consumed.
  return ret ? ret : (ssize_t)count;
}
