// System-core operations, run single-threaded with interrupts off around suspend and resume, and
// under their lock at shutdown.
#include <vorex/errno.h>
#include <vorex/init.h>
#include <vorex/irqflags.h>
#include <vorex/mutex.h>
#include <vorex/pm_wakeup.h>
#include <vorex/printk.h>
#include <vorex/syscore_ops.h>

static LIST_HEAD(syscore_ops_list);
static DEFINE_MUTEX(syscore_ops_lock);

void register_syscore_ops(struct syscore_ops *ops) {
  mutex_guard g(&syscore_ops_lock);
  list_add_tail(&ops->node, &syscore_ops_list);
}

void unregister_syscore_ops(struct syscore_ops *ops) {
  mutex_guard g(&syscore_ops_lock);
  list_del(&ops->node);
}

static void announce(void *fn) {
  if (initcall_debug) printk(KERN_INFO "PM: Calling %pF\n", fn);
}

// A callback must not turn interrupts on: the rest of the walk relies on them being off.
static void check_irqs_after(void *fn) {
  static bool warned;
  if (!irqs_disabled() && !warned) {
    warned = true;
    printk(KERN_WARNING "Interrupts enabled after %pF\n", fn);
  }
}

int syscore_suspend() {
  if (pm_wakeup_pending()) return -EBUSY;
  static bool warned;
  if (!irqs_disabled() && !warned) {
    warned = true;
    printk(KERN_WARNING "Interrupts enabled before system core suspend.\n");
  }
  // One CPU runs and interrupts are off: the walks take no lock.
  struct syscore_ops *ops;
  list_for_each_entry_reverse(ops, &syscore_ops_list, node) {
    if (!ops->suspend) continue;
    announce((void *)ops->suspend);
    int ret = ops->suspend();
    check_irqs_after((void *)ops->suspend);
    if (ret) {
      printk(KERN_ERR "PM: System core suspend callback %pF failed.\n", (void *)ops->suspend);
      // Resume the ones already suspended: those registered after the failing one.
      for (struct list_head *p = ops->node.next; p != &syscore_ops_list; p = p->next) {
        struct syscore_ops *done = list_entry(p, struct syscore_ops, node);
        if (done->resume) done->resume();
      }
      return ret;
    }
  }
  return 0;
}

void syscore_resume() {
  static bool warned;
  if (!irqs_disabled() && !warned) {
    warned = true;
    printk(KERN_WARNING "Interrupts enabled before system core resume.\n");
  }
  struct syscore_ops *ops;
  list_for_each_entry(ops, &syscore_ops_list, node) {
    if (!ops->resume) continue;
    announce((void *)ops->resume);
    ops->resume();
    check_irqs_after((void *)ops->resume);
  }
}

void syscore_shutdown() {
  mutex_guard g(&syscore_ops_lock);
  struct syscore_ops *ops;
  list_for_each_entry_reverse(ops, &syscore_ops_list, node) {
    if (!ops->shutdown) continue;
    announce((void *)ops->shutdown);
    ops->shutdown();
  }
}
