// Wake-up enabling: a line becomes a system wake-up source while its wake depth is above 0;
// only the change from 0 to 1 and back asks the chip.
#include <vorex/bug.h>
#include <vorex/errno.h>

#include "internals.h"

static_assert(ENXIO == 6);

static int set_irq_wake_real(struct irq_desc *desc, unsigned int on) {
  struct irq_chip *chip = desc->irq_data.chip;
  if (chip->flags & IRQCHIP_SKIP_SET_WAKE) return 0;
  if (!chip->irq_set_wake) return -ENXIO;
  return chip->irq_set_wake(&desc->irq_data, on);
}

int irq_set_irq_wake(unsigned int irq, unsigned int on) {
  unsigned long flags;
  struct irq_desc *desc;
  if (!irq_get_desc_buslock(irq, &desc, &flags, IRQ_GET_DESC_CHECK_GLOBAL)) return -EINVAL;
  int ret = 0;
  if (on) {
    if (desc->wake_depth++ == 0) {
      ret = set_irq_wake_real(desc, on);
      if (ret) desc->wake_depth = 0;
      else desc->irq_common_data.state |= IRQD_WAKEUP_STATE;
    }
  } else if (desc->wake_depth == 0) {
    WARN(1, "Unbalanced IRQ %d wake disable\n", irq);
  } else if (--desc->wake_depth == 0) {
    ret = set_irq_wake_real(desc, on);
    if (ret) desc->wake_depth = 1;
    else desc->irq_common_data.state &= ~IRQD_WAKEUP_STATE;
  }
  irq_put_desc_busunlock(desc, flags);
  return ret;
}
