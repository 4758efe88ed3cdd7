// Autoprobing: finding the line a device raises by starting every free probe-able line, letting
// the device fire, and seeing which line took an event. Lines start with IRQ_NOPROBE and enabling
// one sets it again, so only lines a driver marks probe-able take part.
#include <vorex/async.h>
#include <vorex/delay.h>
#include <vorex/interrupt.h>
#include <vorex/mutex.h>
#include <vorex/timer.h>

#include "internals.h"

static_assert(IRQ_TYPE_PROBE == 0x10);

// One probe at a time, held from probe_irq_on to its probe_irq_off or probe_irq_mask.
static DEFINE_MUTEX(probing_active);

static bool probe_candidate(struct irq_desc *desc) VX_REQUIRES(desc->lock) {
  return !desc->action && !irq_settings_has(desc, IRQ_NOPROBE) && desc->irq_data.chip != &no_irq_chip;
}

// The probe mutex stays held on return: the caller ends the probe with probe_irq_off.
unsigned long probe_irq_on() VX_NO_THREAD_SAFETY_ANALYSIS {
  // Drivers still initialising in the background could claim or raise lines meanwhile.
  async_synchronize_full();
  mutex_lock(&probing_active);
  // Start every candidate so that stale events come in now, not during the probe proper.
  for (int i = nr_irqs - 1; i >= 0; i--) {
    struct irq_desc *desc = irq_to_desc((unsigned int)i);
    _raw_spin_lock_irq(&desc->lock);
    if (probe_candidate(desc)) {
      if (desc->irq_data.chip->irq_set_type) desc->irq_data.chip->irq_set_type(&desc->irq_data, IRQ_TYPE_PROBE);
      irq_startup(desc, false);
    }
    _raw_spin_unlock_irq(&desc->lock);
  }
  msleep(20);
  for (int i = nr_irqs - 1; i >= 0; i--) {
    struct irq_desc *desc = irq_to_desc((unsigned int)i);
    _raw_spin_lock_irq(&desc->lock);
    if (probe_candidate(desc)) {
      desc->istate |= IRQS_AUTODETECT | IRQS_WAITING;
      if (irq_startup(desc, false)) desc->istate |= IRQS_PENDING;
    }
    _raw_spin_unlock_irq(&desc->lock);
  }
  msleep(100);
  // A line that fired already without the device's help is noise: it takes no part.
  unsigned long mask = 0;
  for (int i = 0; i < nr_irqs; i++) {
    struct irq_desc *desc = irq_to_desc((unsigned int)i);
    _raw_spin_lock_irq(&desc->lock);
    if (desc->istate & IRQS_AUTODETECT) {
      if (!(desc->istate & IRQS_WAITING)) {
        desc->istate &= ~IRQS_AUTODETECT;
        irq_shutdown(desc);
      } else if (i < 32) {
        mask |= 1ul << i;
      }
    }
    _raw_spin_unlock_irq(&desc->lock);
  }
  return mask;
}

// Ends the probe: every probed line is shut down again. Calls back with each line that fired.
static void end_probe(void (*fired)(unsigned int irq, void *data), void *data) VX_NO_THREAD_SAFETY_ANALYSIS {
  for (int i = 0; i < nr_irqs; i++) {
    struct irq_desc *desc = irq_to_desc((unsigned int)i);
    _raw_spin_lock_irq(&desc->lock);
    if (desc->istate & IRQS_AUTODETECT) {
      if (!(desc->istate & IRQS_WAITING)) fired((unsigned int)i, data);
      desc->istate &= ~IRQS_AUTODETECT;
      irq_shutdown(desc);
    }
    _raw_spin_unlock_irq(&desc->lock);
  }
  mutex_unlock(&probing_active);
}

unsigned int probe_irq_mask(unsigned long val) {
  unsigned int mask = 0;
  end_probe(
      [](unsigned int irq, void *data) {
        if (irq < 16) *static_cast<unsigned int *>(data) |= 1u << irq;
      },
      &mask);
  return mask & (unsigned int)val;
}

// The argument is not used: the answer depends only on which lines fired.
int probe_irq_off(unsigned long) {
  struct found {
    int first;
    int count;
  } f = {0, 0};
  end_probe(
      [](unsigned int irq, void *data) {
        auto *p = static_cast<struct found *>(data);
        if (!p->count++) p->first = (int)irq;
      },
      &f);
  return f.count > 1 ? -f.first : f.first;
}
