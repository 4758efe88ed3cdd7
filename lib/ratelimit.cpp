// Event rate limiting.
#include <vorex/irqflags.h>
#include <vorex/jiffies.h>
#include <vorex/printk.h>
#include <vorex/ratelimit.h>

// Interrupts stay off while the lock is held, so an interrupt on this CPU never finds it held by
// the code it interrupted; a lock held by another CPU refuses the event instead of waiting.
int ___ratelimit(struct ratelimit_state *rs, const char *func) {
  if (!rs->window) return 1;
  unsigned long flags;
  local_irq_save(flags);
  if (!_raw_spin_trylock(&rs->lock)) {
    local_irq_restore(flags);
    return 0;
  }

  u32 now = (u32)jiffies;
  if (!rs->window_start) rs->window_start = now;
  if ((s32)(now - (rs->window_start + (u32)rs->window)) > 0) {
    if (rs->suppressed && !(rs->flags & RATELIMIT_MSG_ON_RELEASE)) {
      printk(KERN_WARNING "%s: %d callbacks suppressed\n", func, rs->suppressed);
      rs->suppressed = 0;
    }
    rs->window_start = now;
    rs->allowed = 0;
  }
  int ret;
  if (rs->burst && rs->burst > rs->allowed) {
    rs->allowed++;
    ret = 1;
  } else {
    rs->suppressed++;
    ret = 0;
  }
  _raw_spin_unlock(&rs->lock);
  local_irq_restore(flags);
  return ret;
}
