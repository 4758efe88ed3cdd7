// Stand-ins for the parts of the generic interrupt core that are not built yet: its proc files,
// affinity setting and notifiers, spurious-interrupt detection and resending. Each goes when its
// real definition lands.
#include <vorex/init.h>
#include <vorex/errno.h>
#include <vorex/interrupt.h>
#include <vorex/irqdesc.h>
#include <vorex/moduleparam.h>
#include <vorex/standin.h>


// The affinity notifiers. Until they exist a line takes none.
VX_STANDIN(kernel/irq) int irq_set_affinity_notifier(unsigned int, struct irq_affinity_notify *notify) {
  return notify ? -ENOSYS : 0;
}

VX_STANDIN_EARLY_PARAM(kernel/irq, "threadirqs", standin_threadirqs);
VX_STANDIN_SETUP(kernel/irq, "irqpoll", standin_irqpoll);
VX_STANDIN_SETUP(kernel/irq, "irqfixup", standin_irqfixup);
VX_STANDIN_SETUP(kernel/irq, "noirqdebug", standin_noirqdebug);

VX_STANDIN(kernel/irq) int param_spurious__irqfixup;
VX_STANDIN(kernel/irq) bool param_spurious__noirqdebug;

VX_STANDIN_PARAM(kernel/irq, "spurious.irqfixup", &param_ops_int, 0644, 0, &param_spurious__irqfixup);
VX_STANDIN_PARAM(kernel/irq, "spurious.noirqdebug", &param_ops_bool, 0644, 0, &param_spurious__noirqdebug);

// Spurious-interrupt detection and the replay of lost edges. Until they exist nothing is
// counted as unhandled and nothing is replayed; the lines built in are level lines, which need
// no replay.
VX_STANDIN(kernel/irq) void note_interrupt(struct irq_desc *, int) {}
VX_STANDIN(kernel/irq) void check_irq_resend(struct irq_desc *) {}

// Interrupt affinity is not built: no line can be steered to another CPU.
VX_STANDIN(kernel/irq) bool irq_can_set_affinity(unsigned int) { return false; }
VX_STANDIN(kernel/irq) int irq_set_affinity(unsigned int, const struct cpumask *) { return -EINVAL; }
