// Stand-ins for RCU, which is not built yet. Each goes when its real definition lands.
#include <vorex/rcupdate.h>
#include <vorex/standin.h>

VX_STANDIN_STEP(kernel/rcu, rcu_init)
VX_STANDIN_STEP(kernel/rcu, rcu_scheduler_starting)
VX_STANDIN_STEP(kernel/rcu, rcu_end_inkernel_boot)
