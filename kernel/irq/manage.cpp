// Installing and removing handlers, nested enabling and disabling of lines, waiting for running
// handlers, per-CPU-device-id lines and the handler threads.
//
// A handler with a thread function runs in "irq/N-name", a SCHED_FIFO kernel thread. On a oneshot
// line the hard side leaves the line masked and sets the action's bit in `threads_oneshot`; the
// thread clears its bit when it is done, and the last one out unmasks the line.
#include <vorex/bitops.h>
#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/init.h>
#include <vorex/irqflags.h>
#include <vorex/kthread.h>
#include <vorex/preempt.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/slab.h>
#include <vorex/task_work.h>
#include <vorex/wait.h>

#include "internals.h"

static_assert(IRQTF_RUNTHREAD == 0 && IRQTF_WARNED == 1 && IRQTF_AFFINITY == 2 && IRQTF_FORCED_THREAD == 3);
static_assert(IRQF_TRIGGER_RISING == 0x1 && IRQF_SHARED == 0x80 && IRQF_PROBE_SHARED == 0x100 &&
              __IRQF_TIMER == 0x200 && IRQF_PERCPU == 0x400 && IRQF_NOBALANCING == 0x800 &&
              IRQF_IRQPOLL == 0x1000 && IRQF_ONESHOT == 0x2000 && IRQF_NO_SUSPEND == 0x4000 &&
              IRQF_FORCE_RESUME == 0x8000 && IRQF_NO_THREAD == 0x10000 && IRQF_EARLY_RESUME == 0x20000 &&
              IRQF_COND_SUSPEND == 0x40000);
static_assert(ENOTCONN == 134 && ENOSYS == 89);

// Handler threads' scheduling: SCHED_FIFO at the middle of the real-time range, the secondary
// thread of a forced-threaded action one below its primary.
#define IRQ_THREAD_PRIO 50

bool force_irqthreads;

static int setup_forced_irqthreads(char *) {
  force_irqthreads = true;
  return 0;
}
early_param("threadirqs", setup_forced_irqthreads);

static irqreturn_t irq_default_primary_handler(int, void *) { return IRQ_WAKE_THREAD; }

static irqreturn_t irq_nested_primary_handler(int irq, void *) {
  WARN(1, "Primary handler called for nested irq %d\n", irq);
  return IRQ_NONE;
}

static irqreturn_t irq_forced_secondary_handler(int irq, void *) {
  WARN(1, "Secondary action handler called for irq %d\n", irq);
  return IRQ_NONE;
}

static volatile u32 *tflags(struct irqaction *action) { return (volatile u32 *)&action->thread_flags; }

bool synchronize_hardirq(unsigned int irq) {
  struct irq_desc *desc = irq_to_desc(irq);
  if (!desc) return true;
  bool inprogress;
  do {
    // Cheap wait without the lock first; the check under the lock closes the window in which
    // another CPU has taken the lock but not yet set the flag.
    while (desc->irq_common_data.state & IRQD_IRQ_INPROGRESS) barrier();
    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);
    inprogress = desc->irq_common_data.state & IRQD_IRQ_INPROGRESS;
    raw_spin_unlock_irqrestore(&desc->lock, flags);
  } while (inprogress);
  return !atomic_read(&desc->threads_active);
}

void synchronize_irq(unsigned int irq) {
  struct irq_desc *desc = irq_to_desc(irq);
  if (!desc) return;
  synchronize_hardirq(irq);
  // The hard handlers are done, so no new thread run can start until the next event: wait for
  // the runs already woken.
  DEFINE_WAIT(wait);
  for (;;) {
    prepare_to_wait(&desc->wait_for_threads, &wait, TASK_UNINTERRUPTIBLE);
    if (!atomic_read(&desc->threads_active)) break;
    schedule();
  }
  finish_wait(&desc->wait_for_threads, &wait);
}

// ---- Handler threads ------------------------------------------------------------------------

void __irq_wake_thread(struct irq_desc *desc, struct irqaction *action) {
  // An exiting thread would never run again; its destructor settles the line.
  if (action->thread->flags & PF_EXITING) return;
  // Already woken and not yet running: the pending run covers this event too.
  if (test_and_set_bit(IRQTF_RUNTHREAD, tflags(action))) return;
  // The hard handler still holds IRQD_IRQ_INPROGRESS here, and threads clear their bit only after
  // it dropped, so the or cannot race with a clear.
  desc->threads_oneshot |= action->thread_mask;
  atomic_inc(&desc->threads_active);
  wake_up_process(action->thread);
}

void irq_wake_thread(unsigned int irq, void *dev_id) {
  struct irq_desc *desc = irq_to_desc(irq);
  if (!desc || WARN_ON(irq_settings_has(desc, IRQ_PER_CPU_DEVID))) return;
  unsigned long flags;
  raw_spin_lock_irqsave(&desc->lock, flags);
  for (struct irqaction *action = desc->action; action; action = action->next) {
    if (action->dev_id == dev_id) {
      if (action->thread) __irq_wake_thread(desc, action);
      break;
    }
  }
  raw_spin_unlock_irqrestore(&desc->lock, flags);
}

// The thread's end of a oneshot run: drop this action's bit and unmask the line when it was the
// last one, unless the hard side has already asked for another run.
static void irq_finalize_oneshot(struct irq_desc *desc, struct irqaction *action) {
  if (action->handler == irq_forced_secondary_handler) return;
  for (;;) {
    chip_bus_lock(desc);
    _raw_spin_lock_irq(&desc->lock);
    if (!(desc->istate & IRQS_ONESHOT)) break;
    // The hard handler may be about to set our bit again on another CPU: let it finish first.
    if (!(desc->irq_common_data.state & IRQD_IRQ_INPROGRESS)) {
      if (!test_bit(IRQTF_RUNTHREAD, tflags(action))) {
        desc->threads_oneshot &= ~action->thread_mask;
        if (!desc->threads_oneshot && !irqd_disabled(desc) && irqd_masked(desc)) unmask_threaded_irq(desc);
      }
      break;
    }
    _raw_spin_unlock_irq(&desc->lock);
    chip_bus_sync_unlock(desc);
    barrier();
  }
  _raw_spin_unlock_irq(&desc->lock);
  chip_bus_sync_unlock(desc);
}

// The thread follows its line: it takes the line's affinity when the line asked for it.
static void irq_thread_check_affinity(struct irq_desc *desc, struct irqaction *action) {
  if (!test_and_clear_bit(IRQTF_AFFINITY, tflags(action))) return;
  struct cpumask mask;
  _raw_spin_lock_irq(&desc->lock);
  cpumask_copy(&mask, &desc->irq_common_data.affinity);
  _raw_spin_unlock_irq(&desc->lock);
  if (cpumask_empty(&mask)) return;
  set_cpus_allowed_ptr(current, &mask);
}

static irqreturn_t irq_thread_fn(struct irq_desc *desc, struct irqaction *action) {
  irqreturn_t ret = action->thread_fn(action->irq, action->dev_id);
  irq_finalize_oneshot(desc, action);
  return ret;
}

// A handler threaded by force expects to run with bottom halves off, as it would in a hard
// interrupt.
static irqreturn_t irq_forced_thread_fn(struct irq_desc *desc, struct irqaction *action) {
  local_bh_disable();
  irqreturn_t ret = action->thread_fn(action->irq, action->dev_id);
  irq_finalize_oneshot(desc, action);
  local_bh_enable();
  return ret;
}

static void wake_threads_waitq(struct irq_desc *desc) {
  if (atomic_dec_and_test(&desc->threads_active)) wake_up(&desc->wait_for_threads);
}

// The exit hook of a handler thread, on the thread's stack: the kernel-thread record is already
// gone when task works run at exit, so the hook carries its action itself.
struct irq_thread_exit {
  struct rcu_head work;
  struct irqaction *action;
  bool in_run;  // the thread died inside its handler: the run it took counts in threads_active
};

// Runs when a handler thread exits other than through kthread_stop: without it a pending run
// would never complete and a oneshot line would stay masked for good.
static void irq_thread_dtor(struct rcu_head *work) {
  struct task_struct *tsk = current;
  if (WARN_ON_ONCE(!(tsk->flags & PF_EXITING))) return;
  struct irq_thread_exit *exit = container_of(work, struct irq_thread_exit, work);
  struct irqaction *action = exit->action;
  printk(KERN_ERR "genirq: exiting task \"%s\" (%d) is an active IRQ thread (irq %d)\n", tsk->comm, tsk->pid,
         action->irq);
  struct irq_desc *desc = irq_to_desc(action->irq);
  // Both the run the thread died in and a run requested meanwhile were counted; neither will
  // finish now, and synchronize_irq would wait for them for ever.
  if (exit->in_run) wake_threads_waitq(desc);
  if (test_and_clear_bit(IRQTF_RUNTHREAD, tflags(action))) wake_threads_waitq(desc);
  irq_finalize_oneshot(desc, action);
}

static void irq_wake_secondary(struct irq_desc *desc, struct irqaction *action) {
  struct irqaction *secondary = action->secondary;
  if (WARN_ON_ONCE(!secondary)) return;
  _raw_spin_lock_irq(&desc->lock);
  __irq_wake_thread(desc, secondary);
  _raw_spin_unlock_irq(&desc->lock);
}

// Sleeps until the hard side asks for a run (0) or the thread is stopped (-1).
static int irq_wait_for_interrupt(struct irqaction *action) {
  set_current_state(TASK_INTERRUPTIBLE);
  while (!kthread_should_stop()) {
    if (test_and_clear_bit(IRQTF_RUNTHREAD, tflags(action))) {
      __set_current_state(TASK_RUNNING);
      return 0;
    }
    schedule();
    set_current_state(TASK_INTERRUPTIBLE);
  }
  __set_current_state(TASK_RUNNING);
  return -1;
}

static int irq_thread(void *data) {
  auto *action = static_cast<struct irqaction *>(data);
  struct irq_desc *desc = irq_to_desc(action->irq);
  irqreturn_t (*handler_fn)(struct irq_desc *, struct irqaction *) =
      force_irqthreads && test_bit(IRQTF_FORCED_THREAD, tflags(action)) ? irq_forced_thread_fn : irq_thread_fn;
  struct irq_thread_exit on_exit = {.work = {}, .action = action, .in_run = false};
  init_task_work(&on_exit.work, irq_thread_dtor);
  task_work_add(current, &on_exit.work, false);
  irq_thread_check_affinity(desc, action);
  while (!irq_wait_for_interrupt(action)) {
    irq_thread_check_affinity(desc, action);
    on_exit.in_run = true;
    irqreturn_t ret = handler_fn(desc, action);
    if (ret == IRQ_HANDLED) atomic_inc(&desc->threads_handled);
    if (ret == IRQ_WAKE_THREAD) irq_wake_secondary(desc, action);
    on_exit.in_run = false;
    wake_threads_waitq(desc);
  }
  task_work_cancel(current, irq_thread_dtor);
  return 0;
}

static int setup_irq_thread(struct irqaction *action, unsigned int irq, bool secondary) {
  struct task_struct *t = secondary ? kthread_create(irq_thread, action, "irq/%d-s-%s", irq, action->name)
                                    : kthread_create(irq_thread, action, "irq/%d-%s", irq, action->name);
  if (IS_ERR(t)) return (int)PTR_ERR(t);
  struct sched_param param = {.sched_priority = secondary ? IRQ_THREAD_PRIO - 1 : IRQ_THREAD_PRIO};
  sched_setscheduler_nocheck(t, SCHED_FIFO, &param);
  // The action keeps the task record: a thread that died on its own is still stopped and
  // released through it.
  action->thread = get_task_struct(t);
  set_bit(IRQTF_AFFINITY, tflags(action));
  return 0;
}

static void release_irq_thread(struct irqaction *action) {
  struct task_struct *t = action->thread;
  if (!t) return;
  action->thread = nullptr;
  kthread_stop(t);
  put_task_struct(t);
}

// "threadirqs": an eligible hard handler becomes the thread function of a oneshot action; a
// real primary with a thread function of its own keeps that one in a secondary action.
static int irq_setup_forced_threading(struct irqaction *action) {
  if (!force_irqthreads) return 0;
  if (action->flags & (IRQF_NO_THREAD | IRQF_PERCPU | IRQF_ONESHOT)) return 0;
  action->flags |= IRQF_ONESHOT;
  if (action->handler != irq_default_primary_handler && action->thread_fn) {
    auto *secondary = static_cast<struct irqaction *>(kzalloc(sizeof(struct irqaction), GFP_KERNEL));
    if (!secondary) return -ENOMEM;
    secondary->handler = irq_forced_secondary_handler;
    secondary->thread_fn = action->thread_fn;
    secondary->dev_id = action->dev_id;
    secondary->irq = action->irq;
    secondary->name = action->name;
    action->secondary = secondary;
  }
  set_bit(IRQTF_FORCED_THREAD, tflags(action));
  action->thread_fn = action->handler;
  action->handler = irq_default_primary_handler;
  return 0;
}

// ---- Installing and removing ----------------------------------------------------------------

// Installs `new_action` on the line. May sleep; 0 or a negative errno.
static int __setup_irq(unsigned int irq, struct irq_desc *desc, struct irqaction *new_action) {
  if (desc->irq_data.chip == &no_irq_chip) return -ENOSYS;
  // The owner module would be pinned here; modules cannot be loaded in this system, so every
  // descriptor's owner is built in.
  new_action->irq = irq;
  if (!(new_action->flags & IRQF_TRIGGER_MASK))
    new_action->flags |= desc->irq_common_data.state & IRQD_TRIGGER_MASK;

  int ret = 0;
  bool nested = irq_settings_has(desc, IRQ_NESTED_THREAD);
  if (nested) {
    if (!new_action->thread_fn) return -EINVAL;
    new_action->handler = irq_nested_primary_handler;
  } else if (!irq_settings_has(desc, IRQ_NOTHREAD)) {
    ret = irq_setup_forced_threading(new_action);
    if (ret) return ret;
  }
  if (new_action->thread_fn && !nested) {
    ret = setup_irq_thread(new_action, irq, false);
    if (ret) return ret;
    if (new_action->secondary) {
      ret = setup_irq_thread(new_action->secondary, irq, true);
      if (ret) goto out_thread;
    }
  }
  if (desc->irq_data.chip->flags & IRQCHIP_ONESHOT_SAFE) new_action->flags &= ~IRQF_ONESHOT;

  {
    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);
    struct irqaction *old = desc->action, **old_ptr = &desc->action;
    unsigned long thread_mask = 0;
    bool shared = false;
    if (old) {
      unsigned int match = IRQF_TRIGGER_MASK | IRQF_ONESHOT | IRQF_PERCPU;
      if (!((old->flags & new_action->flags) & IRQF_SHARED) || ((old->flags ^ new_action->flags) & match)) {
        if (!(new_action->flags & IRQF_PROBE_SHARED))
          printk(KERN_ERR "genirq: Flags mismatch irq %d. %08x (%s) vs. %08x (%s)\n", irq, new_action->flags,
                 new_action->name, old->flags, old->name);
        ret = -EBUSY;
        goto out_unlock;
      }
      do {
        thread_mask |= old->thread_mask;
        old_ptr = &old->next;
        old = *old_ptr;
      } while (old);
      shared = true;
    }

    if (new_action->flags & IRQF_ONESHOT) {
      if (thread_mask == ~0ul) {
        ret = -EBUSY;
        goto out_unlock;
      }
      new_action->thread_mask = 1ul << __builtin_ctzl(~thread_mask);
    } else if (new_action->handler == irq_default_primary_handler &&
               !(desc->irq_data.chip->flags & IRQCHIP_ONESHOT_SAFE)) {
      // Without oneshot a level line would fire again as soon as the default primary returns,
      // before the thread could quiet the device.
      printk(KERN_ERR "genirq: Threaded irq requested with handler=NULL and !ONESHOT for irq %d\n", irq);
      ret = -EINVAL;
      goto out_unlock;
    }

    if (!shared) {
      struct irq_chip *chip = desc->irq_data.chip;
      if (chip->irq_request_resources) {
        ret = chip->irq_request_resources(&desc->irq_data);
        if (ret) {
          printk(KERN_ERR "genirq: Failed to request resources for %s (irq %d) on irqchip %s\n", new_action->name,
                 irq, chip->name);
          goto out_unlock;
        }
      }
      __init_waitqueue_head(&desc->wait_for_threads, "wait_for_threads", nullptr);
      if (new_action->flags & IRQF_TRIGGER_MASK) {
        ret = __irq_set_trigger(desc, new_action->flags & IRQF_TRIGGER_MASK);
        if (ret) {
          if (chip->irq_release_resources) chip->irq_release_resources(&desc->irq_data);
          goto out_unlock;
        }
      }
      desc->istate &= ~(IRQS_AUTODETECT | IRQS_SPURIOUS_DISABLED | IRQS_ONESHOT | IRQS_WAITING);
      desc->irq_common_data.state &= ~IRQD_IRQ_INPROGRESS;
      if (new_action->flags & IRQF_PERCPU) {
        desc->irq_common_data.state |= IRQD_PER_CPU;
        desc->status_use_accessors |= IRQ_PER_CPU;
      }
      if (new_action->flags & IRQF_ONESHOT) desc->istate |= IRQS_ONESHOT;
      if (!irq_settings_has(desc, IRQ_NOAUTOEN)) irq_startup(desc, true);
      else desc->depth = 1;
      if (new_action->flags & IRQF_NOBALANCING) {
        desc->status_use_accessors |= IRQ_NO_BALANCING;
        desc->irq_common_data.state |= IRQD_NO_BALANCING;
      }
      if (__irq_can_set_affinity(desc)) setup_affinity(desc, nullptr);
    } else {
      unsigned int nmsk = new_action->flags & IRQF_TRIGGER_MASK;
      unsigned int omsk = desc->irq_common_data.state & IRQD_TRIGGER_MASK;
      if (nmsk != omsk) printk(KERN_WARNING "genirq: irq %d uses trigger mode %u; requested %u\n", irq, omsk, nmsk);
    }

    *old_ptr = new_action;
    irq_pm_install_action(desc, new_action);
    desc->irq_count = 0;
    desc->irqs_unhandled = 0;
    // A shared line switched off as stuck gets another chance with its new handler.
    if (shared && (desc->istate & IRQS_SPURIOUS_DISABLED)) {
      desc->istate &= ~IRQS_SPURIOUS_DISABLED;
      __enable_irq(desc);
    }
  out_unlock:
    raw_spin_unlock_irqrestore(&desc->lock, flags);
  }
  if (ret) goto out_thread;

  // Each thread runs once to register its exit hook and take the line's affinity, then sleeps.
  if (new_action->thread) wake_up_process(new_action->thread);
  if (new_action->secondary && new_action->secondary->thread) wake_up_process(new_action->secondary->thread);
  // The line's /proc/irq directory appears with its first handler, and a named handler gets a
  // directory of its own in it.
  register_irq_proc(irq, desc);
  new_action->dir = nullptr;
  register_handler_proc(irq, new_action);
  return 0;

out_thread:
  release_irq_thread(new_action);
  if (new_action->secondary) release_irq_thread(new_action->secondary);
  return ret;
}

int setup_irq(unsigned int irq, struct irqaction *act) {
  struct irq_desc *desc = irq_to_desc(irq);
  if (!desc || WARN_ON(irq_settings_has(desc, IRQ_PER_CPU_DEVID))) return -EINVAL;
  int ret = irq_chip_pm_get(&desc->irq_data);
  if (ret < 0) return ret;
  chip_bus_lock(desc);
  ret = __setup_irq(irq, desc, act);
  chip_bus_sync_unlock(desc);
  if (ret) irq_chip_pm_put(&desc->irq_data);
  return ret;
}

int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn, unsigned long irqflags,
                         const char *devname, void *dev_id) {
  if (irq == IRQ_NOTCONNECTED) return -ENOTCONN;
  if (((irqflags & IRQF_SHARED) && !dev_id) || (!(irqflags & IRQF_SHARED) && (irqflags & IRQF_COND_SUSPEND)) ||
      ((irqflags & IRQF_NO_SUSPEND) && (irqflags & IRQF_COND_SUSPEND)))
    return -EINVAL;
  struct irq_desc *desc = irq_to_desc(irq);
  if (!desc) return -EINVAL;
  if (irq_settings_has(desc, IRQ_NOREQUEST) || WARN_ON(irq_settings_has(desc, IRQ_PER_CPU_DEVID))) return -EINVAL;
  if (!handler) {
    if (!thread_fn) return -EINVAL;
    handler = irq_default_primary_handler;
  }
  auto *action = static_cast<struct irqaction *>(kzalloc(sizeof(struct irqaction), GFP_KERNEL));
  if (!action) return -ENOMEM;
  action->handler = handler;
  action->thread_fn = thread_fn;
  action->flags = irqflags;
  action->name = devname;
  action->dev_id = dev_id;
  int ret = irq_chip_pm_get(&desc->irq_data);
  if (ret < 0) {
    kfree(action);
    return ret;
  }
  chip_bus_lock(desc);
  ret = __setup_irq(irq, desc, action);
  chip_bus_sync_unlock(desc);
  if (ret) {
    irq_chip_pm_put(&desc->irq_data);
    kfree(action->secondary);
    kfree(action);
  }
  return ret;
}

int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
                            void *dev_id) {
  if (irq == IRQ_NOTCONNECTED) return -ENOTCONN;
  struct irq_desc *desc = irq_to_desc(irq);
  if (!desc) return -EINVAL;
  if (irq_settings_has(desc, IRQ_NESTED_THREAD)) {
    int ret = request_threaded_irq(irq, nullptr, handler, flags, name, dev_id);
    return ret ? ret : 1;
  }
  return request_threaded_irq(irq, handler, nullptr, flags, name, dev_id);
}

// Unlinks the action with `dev_id`; the line is shut down when it was the last. Answers the
// action, or null (with a warning) when the line has none with that cookie. May sleep.
static struct irqaction *__free_irq(unsigned int irq, void *dev_id) {
  struct irq_desc *desc = irq_to_desc(irq);
  if (!desc) return nullptr;
  WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", irq);
  chip_bus_lock(desc);
  unsigned long flags;
  raw_spin_lock_irqsave(&desc->lock, flags);
  struct irqaction **action_ptr = &desc->action, *action;
  for (;;) {
    action = *action_ptr;
    if (!action) {
      WARN(1, "Trying to free already-free IRQ %d\n", irq);
      raw_spin_unlock_irqrestore(&desc->lock, flags);
      chip_bus_sync_unlock(desc);
      return nullptr;
    }
    if (action->dev_id == dev_id) break;
    action_ptr = &action->next;
  }
  *action_ptr = action->next;
  irq_pm_remove_action(desc, action);
  if (!desc->action) {
    desc->status_use_accessors &= ~IRQ_DISABLE_UNLAZY;
    irq_shutdown(desc);
    if (desc->irq_data.chip->irq_release_resources) desc->irq_data.chip->irq_release_resources(&desc->irq_data);
  }
  if (WARN_ON_ONCE(desc->affinity_hint)) desc->affinity_hint = nullptr;
  raw_spin_unlock_irqrestore(&desc->lock, flags);
  chip_bus_sync_unlock(desc);
  unregister_handler_proc(irq, action);
  // The threads may still be running for this action: wait for them before stopping them.
  synchronize_irq(irq);
  release_irq_thread(action);
  if (action->secondary) release_irq_thread(action->secondary);
  irq_chip_pm_put(&desc->irq_data);
  kfree(action->secondary);
  action->secondary = nullptr;
  return action;
}

void remove_irq(unsigned int irq, struct irqaction *act) {
  struct irq_desc *desc = irq_to_desc(irq);
  if (desc && !WARN_ON(irq_settings_has(desc, IRQ_PER_CPU_DEVID))) __free_irq(irq, act->dev_id);
}

const void *free_irq(unsigned int irq, void *dev_id) {
  struct irq_desc *desc = irq_to_desc(irq);
  if (!desc || WARN_ON(irq_settings_has(desc, IRQ_PER_CPU_DEVID))) return nullptr;
  if (WARN_ON(desc->affinity_notify)) desc->affinity_notify = nullptr;
  struct irqaction *action = __free_irq(irq, dev_id);
  if (!action) return nullptr;
  const char *devname = action->name;
  kfree(action);
  return devname;
}

int can_request_irq(unsigned int irq, unsigned long irqflags) {
  unsigned long flags;
  struct irq_desc *desc;
  if (!irq_get_desc_lock(irq, &desc, &flags, 0)) return 0;
  int canrequest = 0;
  if (!irq_settings_has(desc, IRQ_NOREQUEST)) {
    if (!desc->action || (irqflags & desc->action->flags & IRQF_SHARED)) canrequest = 1;
  }
  irq_put_desc_unlock(desc, flags);
  return canrequest;
}

// ---- Nested disabling -----------------------------------------------------------------------

void __disable_irq(struct irq_desc *desc) {
  if (!desc->depth++) irq_disable(desc);
}

int disable_irq_nosync(unsigned int irq) {
  unsigned long flags;
  struct irq_desc *desc;
  if (!irq_get_desc_buslock(irq, &desc, &flags, IRQ_GET_DESC_CHECK_GLOBAL)) return -EINVAL;
  __disable_irq(desc);
  irq_put_desc_busunlock(desc, flags);
  return 0;
}

void disable_irq(unsigned int irq) {
  if (!disable_irq_nosync(irq)) synchronize_irq(irq);
}

bool disable_hardirq(unsigned int irq) {
  if (!disable_irq_nosync(irq)) return synchronize_hardirq(irq);
  return false;
}

void __enable_irq(struct irq_desc *desc) {
  switch (desc->depth) {
  case 0:
  err_out:
    WARN(1, "Unbalanced enable for IRQ %d\n", irq_desc_get_irq(desc));
    break;
  case 1:
    if (desc->istate & IRQS_SUSPENDED) goto err_out;
    // A line enabled by hand is no longer a candidate for autoprobing.
    desc->status_use_accessors |= IRQ_NOPROBE;
    irq_enable(desc);
    check_irq_resend(desc);
    desc->depth = 0;
    break;
  default:
    desc->depth--;
  }
}

void enable_irq(unsigned int irq) {
  unsigned long flags;
  struct irq_desc *desc;
  if (!irq_get_desc_buslock(irq, &desc, &flags, IRQ_GET_DESC_CHECK_GLOBAL)) return;
  if (WARN(!desc->irq_data.chip, KERN_ERR "enable_irq before setup/request_irq: irq %u\n", irq)) {
  } else {
    __enable_irq(desc);
  }
  irq_put_desc_busunlock(desc, flags);
}

int irq_get_irqchip_state(unsigned int irq, int which, bool *state) {
  unsigned long flags;
  struct irq_desc *desc;
  if (!irq_get_desc_buslock(irq, &desc, &flags, 0)) return -EINVAL;
  int err = -EINVAL;
  if (desc->irq_data.chip->irq_get_irqchip_state)
    err = desc->irq_data.chip->irq_get_irqchip_state(&desc->irq_data, which, state);
  irq_put_desc_busunlock(desc, flags);
  return err;
}

int irq_set_irqchip_state(unsigned int irq, int which, bool val) {
  unsigned long flags;
  struct irq_desc *desc;
  if (!irq_get_desc_buslock(irq, &desc, &flags, 0)) return -EINVAL;
  int err = -EINVAL;
  if (desc->irq_data.chip->irq_set_irqchip_state)
    err = desc->irq_data.chip->irq_set_irqchip_state(&desc->irq_data, which, val);
  irq_put_desc_busunlock(desc, flags);
  return err;
}

// ---- Per-CPU-device-id lines ----------------------------------------------------------------

static int __setup_percpu_irq(unsigned int irq, struct irq_desc *desc, struct irqaction *act) {
  int ret = irq_chip_pm_get(&desc->irq_data);
  if (ret < 0) return ret;
  ret = __setup_irq(irq, desc, act);
  if (ret) irq_chip_pm_put(&desc->irq_data);
  return ret;
}

int setup_percpu_irq(unsigned int irq, struct irqaction *act) {
  struct irq_desc *desc = irq_to_desc(irq);
  if (!desc || !irq_settings_has(desc, IRQ_PER_CPU_DEVID)) return -EINVAL;
  return __setup_percpu_irq(irq, desc, act);
}

int request_percpu_irq(unsigned int irq, irq_handler_t handler, const char *devname, void *percpu_dev_id) {
  if (!percpu_dev_id) return -EINVAL;
  struct irq_desc *desc = irq_to_desc(irq);
  if (!desc || !irq_settings_has(desc, IRQ_PER_CPU_DEVID) || irq_settings_has(desc, IRQ_NOREQUEST)) return -EINVAL;
  auto *action = static_cast<struct irqaction *>(kzalloc(sizeof(struct irqaction), GFP_KERNEL));
  if (!action) return -ENOMEM;
  action->handler = handler;
  action->flags = IRQF_PERCPU | IRQF_NO_SUSPEND;
  action->name = devname;
  action->percpu_dev_id = percpu_dev_id;
  int ret = __setup_percpu_irq(irq, desc, action);
  if (ret) kfree(action);
  return ret;
}

// Unlinks the only action of a per-CPU-device-id line when the cookie matches and no CPU still
// has the line enabled.
static struct irqaction *__free_percpu_irq(unsigned int irq, void *dev_id) {
  struct irq_desc *desc = irq_to_desc(irq);
  if (!desc) return nullptr;
  WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", irq);
  unsigned long flags;
  raw_spin_lock_irqsave(&desc->lock, flags);
  struct irqaction *action = desc->action;
  if (!action || action->percpu_dev_id != dev_id) {
    WARN(1, "Trying to free already-free IRQ %d\n", irq);
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    return nullptr;
  }
  if (!cpumask_empty(desc->percpu_enabled)) {
    WARN(1, "percpu IRQ %d still enabled on CPU%d!\n", irq, cpumask_first(desc->percpu_enabled));
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    return nullptr;
  }
  desc->action = nullptr;
  irq_pm_remove_action(desc, action);
  raw_spin_unlock_irqrestore(&desc->lock, flags);
  unregister_handler_proc(irq, action);
  irq_chip_pm_put(&desc->irq_data);
  return action;
}

void remove_percpu_irq(unsigned int irq, struct irqaction *act) {
  struct irq_desc *desc = irq_to_desc(irq);
  if (desc && irq_settings_has(desc, IRQ_PER_CPU_DEVID)) __free_percpu_irq(irq, act->percpu_dev_id);
}

void free_percpu_irq(unsigned int irq, void *dev_id) {
  struct irq_desc *desc = irq_to_desc(irq);
  if (!desc || !irq_settings_has(desc, IRQ_PER_CPU_DEVID)) return;
  chip_bus_lock(desc);
  kfree(__free_percpu_irq(irq, dev_id));
  chip_bus_sync_unlock(desc);
}

void enable_percpu_irq(unsigned int irq, unsigned int type) {
  unsigned int cpu = smp_processor_id();
  unsigned long flags;
  struct irq_desc *desc;
  if (!irq_get_desc_lock(irq, &desc, &flags, IRQ_GET_DESC_CHECK_PERCPU)) return;
  type &= IRQ_TYPE_SENSE_MASK;
  if (type == IRQ_TYPE_NONE) type = desc->irq_common_data.state & IRQD_TRIGGER_MASK;
  if (type != IRQ_TYPE_NONE && __irq_set_trigger(desc, type)) {
    WARN(1, "failed to set type for IRQ%d\n", irq);
  } else {
    irq_percpu_enable(desc, cpu);
  }
  irq_put_desc_unlock(desc, flags);
}

void disable_percpu_irq(unsigned int irq) {
  unsigned int cpu = smp_processor_id();
  unsigned long flags;
  struct irq_desc *desc;
  if (!irq_get_desc_lock(irq, &desc, &flags, IRQ_GET_DESC_CHECK_PERCPU)) return;
  irq_percpu_disable(desc, cpu);
  irq_put_desc_unlock(desc, flags);
}

bool irq_percpu_is_enabled(unsigned int irq) {
  unsigned int cpu = smp_processor_id();
  unsigned long flags;
  struct irq_desc *desc;
  if (!irq_get_desc_lock(irq, &desc, &flags, IRQ_GET_DESC_CHECK_PERCPU)) return false;
  bool is_enabled = cpumask_test_cpu(cpu, desc->percpu_enabled);
  irq_put_desc_unlock(desc, flags);
  return is_enabled;
}
