// Stand-ins of this directory's boot options and built-in parameters: until the code that owns
// them is built, each option keeps the text it was given and each parameter stores its value in a
// variable of its own here.
#include <vorex/init.h>
#include <vorex/moduleparam.h>
#include <vorex/standin.h>

VX_STANDIN_SETUP(kernel/sched, "relax_domain_level=", standin_relax_domain_level);
VX_STANDIN_SETUP(kernel/sched, "isolcpus=", standin_isolcpus);

VX_STANDIN(kernel/sched) int param_irqtime;

VX_STANDIN_PARAM(kernel/sched, "irqtime", &param_ops_int, 0400, 0, &param_irqtime);
