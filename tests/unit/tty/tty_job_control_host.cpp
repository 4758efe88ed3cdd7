// The host build has no job control: every caller counts as being in the line's foreground.
#include <vorex/tty.h>
int tty_check_change(struct tty_struct *) { return 0; }
// Nor hangup or SAK: their work items never run here.
void do_tty_hangup(struct work_struct *) {}
void do_SAK_work(struct work_struct *) {}
// Lines here belong to drivers the tests own; the last reference never destroys them.
void tty_driver_kref_put(struct tty_driver *driver) { atomic_dec(&driver->kref); }
// No signals and no hangup files here: a reader waits only for data or the other side's close.
#include <vorex/sched_signal.h>
int signal_pending(struct task_struct *) { return 0; }
int tty_hung_up_p(struct file *) { return 0; }
