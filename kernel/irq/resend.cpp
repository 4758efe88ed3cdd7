// Replaying an edge that arrived while its line was disabled. A level line needs nothing: the
// device still asserts it. An edge line is retriggered by its chip when the chip can; otherwise
// the core replays it in software, from a tasklet that runs the line's flow handler, so that the
// event is not lost.
#include <vorex/bitops.h>
#include <vorex/interrupt.h>
#include <vorex/irqflags.h>

#include "internals.h"

// Lines waiting for a software replay.
static u32 irqs_resend[(NR_IRQS + 31) / 32];

static void resend_irqs(unsigned long) {
  for (;;) {
    unsigned int irq = (unsigned int)find_first_bit(irqs_resend, NR_IRQS);
    if (irq >= NR_IRQS) break;
    clear_bit(irq, (volatile u32 *)irqs_resend);
    struct irq_desc *desc = irq_to_desc(irq);
    local_irq_disable();
    desc->handle_irq(desc);
    local_irq_enable();
  }
}

static DECLARE_TASKLET(resend_tasklet, resend_irqs, 0);

void check_irq_resend(struct irq_desc *desc) {
  if (irq_settings_has(desc, IRQ_LEVEL)) {
    desc->istate &= ~IRQS_PENDING;
    return;
  }
  if (desc->istate & IRQS_REPLAY) return;
  if (!(desc->istate & IRQS_PENDING)) return;
  desc->istate &= ~IRQS_PENDING;
  desc->istate |= IRQS_REPLAY;
  struct irq_chip *chip = desc->irq_data.chip;
  if (chip->irq_retrigger) {
    chip->irq_retrigger(&desc->irq_data);
    return;
  }
  // A nested line has no flow handler of its own to run: its parent's thread calls it. A line
  // served by the level flow is level whatever its recorded type: its device still asserts it.
  if (irq_settings_has(desc, IRQ_NESTED_THREAD) || desc->handle_irq == handle_level_irq) return;
  set_bit(irq_desc_get_irq(desc), (volatile u32 *)irqs_resend);
  tasklet_schedule(&resend_tasklet);
}
