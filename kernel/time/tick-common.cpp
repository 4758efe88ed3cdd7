// The periodic tick: binds one clock-event device per CPU as its tick device and runs the tick
// duties on every tick.
#include <vorex/bug.h>
#include <vorex/clockchips.h>
#include <vorex/errno.h>
#include <vorex/hrtimer.h>
#include <vorex/init.h>
#include <vorex/interrupt.h>
#include <vorex/irq.h>
#include <vorex/irq_work.h>
#include <vorex/irqflags.h>
#include <vorex/jiffies.h>
#include <vorex/cmdline.h>
#include <vorex/module.h>
#include <vorex/percpu.h>
#include <vorex/posix-timers.h>
#include <vorex/preempt.h>
#include <vorex/printk.h>
#include <vorex/rcupdate.h>
#include <vorex/sched.h>
#include <vorex/timekeeping.h>
#include <vorex/timer.h>

#if !defined(VOREX_NATIVE)
#include <asm/ptrace.h>
#endif

#include "tick-internal.h"

// One tick device per CPU, indexed by CPU number; tick_setup_device fills its device and mode, and
// tick_shutdown clears the device and resets the mode to periodic.
static struct tick_device tick_cpu_device[NR_CPUS];
// Bit 0: the clock source or tick device changed; re-check whether one-shot operation is possible.
static unsigned long tick_check_clocks[NR_CPUS];

// The CPU that advances jiffies and wall time. It stays TICK_DO_TIMER_BOOT until the first tick
// device is set up, and tick_handover_do_timer passes it to the first online CPU, or to
// TICK_DO_TIMER_NONE.
int tick_do_timer_cpu = TICK_DO_TIMER_BOOT;
// One tick in nanoseconds, NSEC_PER_SEC / HZ; for example, HZ = 100 gives 10,000,000 ns.
ktime_t tick_period;
// Expiry of the next periodic tick. The duty CPU writes it under jiffies_lock, and
// tick_setup_periodic reads it in a seqlock retry loop.
ktime_t tick_next_period;
int sched_skew_tick;

// Neither accessor checks its index, so cpu must be below NR_CPUS; both return the same slot.
struct tick_device *tick_get_device(int cpu) { return &tick_cpu_device[cpu]; }
struct tick_device *per_cpu_tick_device(int cpu) { return &tick_cpu_device[cpu]; }

// Nothing to set up for a permanently periodic tick without broadcast devices.
void tick_init() {}
void tick_irq_enter() {}

// False when the current CPU has no tick device at all.
bool tick_is_oneshot_available() {
  struct clock_event_device *dev = tick_cpu_device[smp_processor_id()].evtdev;
  return dev && (dev->features & CLOCK_EVT_FEAT_ONESHOT);
}

bool tick_oneshot_mode_active() {
  unsigned long flags;
  // Interrupts stay off so the CPU index and that CPU's mode are read together.
  local_irq_save(flags);
  bool ret = tick_cpu_device[smp_processor_id()].mode == TICKDEV_MODE_ONESHOT;
  local_irq_restore(flags);
  return ret;
}

// Whether the tick interrupted user mode, from the frame the interrupt entry recorded: a tick
// that came from user mode is charged as user time, and one run without a frame counts as a
// kernel-mode tick. The host build of this file has no frames.
static int tick_from_user() {
#if defined(VOREX_NATIVE)
  return 0;
#else
  struct pt_regs *regs = get_irq_regs();
  // Without saved interrupt registers the tick counts as kernel mode.
  return regs ? user_mode(regs) : 0;
#endif
}

// Duties of one tick on `cpu`.
static void tick_periodic(int cpu) {
  // Only the duty CPU moves the next period on and adds one jiffy, under the write seqlock, and it
  // updates wall time after dropping the lock; every CPU then does its process accounting.
  if (tick_do_timer_cpu == cpu) {
    write_seqlock(&jiffies_lock);
    tick_next_period += tick_period;
    do_timer(1);
    write_sequnlock(&jiffies_lock);
    update_wall_time();
  }
  update_process_times(tick_from_user());
}

// Charges the tick to the current task, then runs the local timers, RCU, irq work (only in
// hard-interrupt context), the scheduler tick and the task's CPU-time timers, in that order.
void update_process_times(int user_tick) {
  struct task_struct *p = current;
  account_process_tick(p, user_tick);
  run_local_timers();
  rcu_check_callbacks(user_tick);
  if (in_irq()) irq_work_tick();
  scheduler_tick();
  run_posix_cpu_timers(p);
}

void tick_handle_periodic(struct clock_event_device *dev) {
  int cpu = smp_processor_id();
  ktime_t next = dev->next_event;
  tick_periodic(cpu);
  // The duties may have installed another handler, such as the high-resolution one; the device is
  // then no longer reprogrammed here. In hardware periodic state nothing needs doing either.
  if (dev->event_handler != tick_handle_periodic) return;
  if (!clockevent_state_oneshot(dev)) return;
  // Emulated periodic tick: each failed programming (the moment already passed) runs that tick's
  // duties and tries one period later. Example: period 1 ms, next 5 ms, now 6.2 ms: 6 ms fails and
  // runs a tick, then 7 ms is programmed.
  for (;;) {
    next += tick_period;
    if (!clockevents_program_event(dev, next, false)) return;
    // The moment passed: with a real clock source the lost tick's duties still run.
    if (timekeeping_valid_for_hres()) tick_periodic(cpu);
  }
}

// Dummy devices get only the handler, and periodic-capable ones switch to hardware periodic mode.
// The rest run one-shot from tick_next_period, stepping one period until programming succeeds.
void tick_setup_periodic(struct clock_event_device *dev, int) {
  dev->event_handler = tick_handle_periodic;
  if (dev->features & CLOCK_EVT_FEAT_DUMMY) return;
  if (dev->features & CLOCK_EVT_FEAT_PERIODIC) {
    clockevents_switch_state(dev, CLOCK_EVT_STATE_PERIODIC);
    return;
  }
  ktime_t next;
  u32 seq;
  do {
    seq = read_seqbegin(&jiffies_lock);
    next = tick_next_period;
  } while (read_seqretry(&jiffies_lock, seq));
  clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
  for (;;) {
    if (!clockevents_program_event(dev, next, false)) return;
    next += tick_period;
  }
}

void tick_setup_oneshot(struct clock_event_device *newdev, void (*handler)(struct clock_event_device *),
                        ktime_t next_event) {
  newdev->event_handler = handler;
  clockevents_switch_state(newdev, CLOCK_EVT_STATE_ONESHOT);
  clockevents_program_event(newdev, next_event, true);
}

static void tick_setup_device(struct tick_device *td, struct clock_event_device *newdev, int cpu,
                              const struct cpumask *cpumask) {
  // On first setup the device starts periodic. On a replacement the old handler and next event
  // move to the new device, and the old one gets a no-op handler so a late interrupt from it does
  // nothing. The mode kept in td decides which path the new device takes.
  void (*handler)(struct clock_event_device *) = nullptr;
  ktime_t next_event = 0;
  if (!td->evtdev) {
    // The first CPU to set up a tick device takes the jiffies duty.
    if (tick_do_timer_cpu == TICK_DO_TIMER_BOOT) {
      tick_do_timer_cpu = cpu;
      // The tick period starts counting from the moment the duty is first taken.
      tick_next_period = ktime_get();
      tick_period = NSEC_PER_SEC / HZ;
    }
    td->mode = TICKDEV_MODE_PERIODIC;
  } else {
    handler = td->evtdev->event_handler;
    next_event = td->evtdev->next_event;
    td->evtdev->event_handler = clockevents_handle_noop;
  }
  td->evtdev = newdev;
  // The interrupt is steered only when the device's mask differs from the wanted one.
  if (!cpumask_equal(newdev->cpumask, cpumask)) irq_set_affinity(newdev->irq, cpumask);
  if (td->mode == TICKDEV_MODE_PERIODIC)
    tick_setup_periodic(newdev, 0);
  else
    tick_setup_oneshot(newdev, handler, next_event);
}

// A device that cannot fire on cpu is refused, and a device for this CPU alone is always taken. A
// shared device needs a settable interrupt affinity (a negative irq skips that check), and it is
// refused while the CPU already has a device of its own.
static bool tick_check_percpu(struct clock_event_device *curdev, struct clock_event_device *newdev, int cpu) {
  if (!cpumask_test_cpu(cpu, newdev->cpumask)) return false;
  if (cpumask_equal(newdev->cpumask, cpumask_of(cpu))) return true;
  // A device serving other CPUs too must be steerable to this one.
  if (newdev->irq >= 0 && !irq_can_set_affinity((unsigned int)newdev->irq)) return false;
  if (curdev && cpumask_equal(curdev->cpumask, cpumask_of(cpu))) return false;
  return true;
}

// A device without one-shot support never replaces a one-shot device, and never one in use while
// one-shot mode is active. Otherwise a higher rating or a different mask wins. Example: current
// rating 300, new 200, same mask: refused.
static bool tick_check_preferred(struct clock_event_device *curdev, struct clock_event_device *newdev) {
  if (!(newdev->features & CLOCK_EVT_FEAT_ONESHOT)) {
    if (curdev && (curdev->features & CLOCK_EVT_FEAT_ONESHOT)) return false;
    if (tick_oneshot_mode_active()) return false;
  }
  return !curdev || newdev->rating > curdev->rating || !cpumask_equal(curdev->cpumask, newdev->cpumask);
}

bool tick_check_replacement(struct clock_event_device *curdev, struct clock_event_device *newdev) {
  if (!tick_check_percpu(curdev, newdev, smp_processor_id())) return false;
  return tick_check_preferred(curdev, newdev);
}

void tick_check_new_device(struct clock_event_device *newdev) {
  int cpu = smp_processor_id();
  struct tick_device *td = &tick_cpu_device[cpu];
  struct clock_event_device *curdev = td->evtdev;
  if (!tick_check_percpu(curdev, newdev, cpu)) return;
  if (!tick_check_preferred(curdev, newdev)) return;
  // The new device is taken only if a reference to its owning module can be taken; otherwise the
  // current device stays in place.
  if (!try_module_get(newdev->owner)) return;
  clockevents_exchange_device(curdev, newdev);
  tick_setup_device(td, newdev, cpu, cpumask_of(cpu));
  if (newdev->features & CLOCK_EVT_FEAT_ONESHOT) tick_oneshot_notify();
}

// The device is installed without tick_check_new_device's checks or module reference, so the
// caller has to make that choice first.
void tick_install_replacement(struct clock_event_device *newdev) {
  int cpu = smp_processor_id();
  struct tick_device *td = &tick_cpu_device[cpu];
  clockevents_exchange_device(td->evtdev, newdev);
  tick_setup_device(td, newdev, cpu, cpumask_of(cpu));
  if (newdev->features & CLOCK_EVT_FEAT_ONESHOT) tick_oneshot_notify();
}

int tick_program_event(ktime_t expires, int force) {
  struct clock_event_device *dev = tick_cpu_device[smp_processor_id()].evtdev;
  // KTIME_MAX means nothing is pending: the device stops and 0 is returned. A stopped device is
  // put back into one-shot state before it is programmed.
  if (unlikely(expires == KTIME_MAX)) {
    // Nothing pending: stop the device until an event is programmed again.
    clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT_STOPPED);
    return 0;
  }
  if (unlikely(clockevent_state_oneshot_stopped(dev))) clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
  return clockevents_program_event(dev, expires, force);
}

// A forced event at the current time makes the handler run at once after resume, so it can arm the
// next event.
void tick_resume_oneshot() {
  struct clock_event_device *dev = tick_cpu_device[smp_processor_id()].evtdev;
  clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
  clockevents_program_event(dev, ktime_get(), true);
}

// A missing, non-one-shot or dummy device gives -EINVAL and a log line. Success only changes the
// mode and handler; no event is programmed here.
int tick_switch_to_oneshot(void (*handler)(struct clock_event_device *)) {
  struct tick_device *td = &tick_cpu_device[smp_processor_id()];
  struct clock_event_device *dev = td->evtdev;
  if (!dev || !(dev->features & CLOCK_EVT_FEAT_ONESHOT) || (dev->features & CLOCK_EVT_FEAT_DUMMY)) {
    printk(KERN_INFO "Clockevents: could not switch to one-shot mode:");
    if (!dev)
      printk(KERN_CONT " no tick device\n");
    else if (dev->features & CLOCK_EVT_FEAT_DUMMY)
      printk(KERN_CONT " %s is not functional.\n", dev->name);
    else
      printk(KERN_CONT " %s does not support one-shot mode.\n", dev->name);
    return -EINVAL;
  }
  td->mode = TICKDEV_MODE_ONESHOT;
  dev->event_handler = handler;
  clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
  return 0;
}

int tick_init_highres() { return tick_switch_to_oneshot(hrtimer_interrupt); }

void tick_clock_notify() {
  // Sets bit 0 for every CPU id; each CPU clears only its own bit in tick_check_oneshot_change.
  for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) __atomic_fetch_or(&tick_check_clocks[cpu], 1ul, __ATOMIC_SEQ_CST);
}

void tick_oneshot_notify() { __atomic_fetch_or(&tick_check_clocks[smp_processor_id()], 1ul, __ATOMIC_SEQ_CST); }

bool tick_check_oneshot_change(int allow_nohz) {
  int cpu = smp_processor_id();
  // The bit is cleared atomically, so each notification is answered once. Example: bit set, clock
  // source valid for high resolution, one-shot device, allow_nohz 0: true; the next call gives
  // false until another notify.
  if (!(__atomic_fetch_and(&tick_check_clocks[cpu], ~1ul, __ATOMIC_SEQ_CST) & 1)) return false;
  // No dynamic tick in this configuration: nohz_mode stays inactive.
  if (!timekeeping_valid_for_hres() || !tick_is_oneshot_available()) return false;
  return !allow_nohz;
}

void tick_handover_do_timer() {
  // Run on the CPU being removed; when no CPU is online, cpumask_first gives an index at or past
  // nr_cpu_ids and the duty becomes TICK_DO_TIMER_NONE.
  if (tick_do_timer_cpu == smp_processor_id()) {
    unsigned int cpu = cpumask_first(cpu_online_mask);
    tick_do_timer_cpu = cpu < nr_cpu_ids ? (int)cpu : TICK_DO_TIMER_NONE;
  }
}

void tick_shutdown(unsigned int cpu) {
  struct tick_device *td = &tick_cpu_device[cpu];
  struct clock_event_device *dev = td->evtdev;
  // The mode resets so that a later setup of this CPU starts periodic.
  td->mode = TICKDEV_MODE_PERIODIC;
  if (dev) {
    // The CPU is dead: no driver callback can run on it.
    dev->state_use_accessors = CLOCK_EVT_STATE_DETACHED;
    clockevents_exchange_device(dev, nullptr);
    dev->event_handler = clockevents_handle_noop;
    td->evtdev = nullptr;
  }
}

void tick_suspend_local() { clockevents_shutdown(tick_cpu_device[smp_processor_id()].evtdev); }
void tick_suspend() { tick_suspend_local(); }

void tick_resume_local() {
  struct tick_device *td = &tick_cpu_device[smp_processor_id()];
  clockevents_tick_resume(td->evtdev);
  if (td->mode == TICKDEV_MODE_PERIODIC)
    tick_setup_periodic(td->evtdev, 0);
  else
    tick_resume_oneshot();
}
void tick_resume() { tick_resume_local(); }

static DEFINE_RAW_SPINLOCK(tick_freeze_lock);
static unsigned int tick_freeze_depth;

// The last CPU to enter, when depth reaches the number of online CPUs, suspends timekeeping; each
// earlier CPU only stops its own device. tick_unfreeze undoes this in reverse, so the calls must
// come in pairs.
void tick_freeze() {
  raw_spin_lock(&tick_freeze_lock);
  tick_freeze_depth++;
  if (tick_freeze_depth == num_online_cpus())
    timekeeping_suspend();
  else
    tick_suspend_local();
  raw_spin_unlock(&tick_freeze_lock);
}

void tick_unfreeze() {
  raw_spin_lock(&tick_freeze_lock);
  if (tick_freeze_depth == num_online_cpus())
    timekeeping_resume();
  else
    tick_resume_local();
  tick_freeze_depth--;
  raw_spin_unlock(&tick_freeze_lock);
}

// -EBUSY tells the caller that this CPU's device stops in deep idle and nothing else would cover
// it; the argument is ignored.
int tick_broadcast_oneshot_control(int) {
  struct clock_event_device *dev = tick_cpu_device[smp_processor_id()].evtdev;
  // No broadcast device: a tick device that stops in deep idle cannot be covered.
  return (dev && (dev->features & CLOCK_EVT_FEAT_C3STOP)) ? -EBUSY : 0;
}

static int __init skew_tick(char *str) {
  // A missing or non-numeric value leaves 0.
  int val = 0;
  get_option(&str, &val);
  sched_skew_tick = val;
  return 0;
}
early_param("skew_tick", skew_tick);
