// Stand-ins of this directory's boot options and built-in parameters: until the code that owns
// them is built, each option keeps the text it was given and each parameter stores its value in a
// variable of its own here.
#include <vorex/init.h>
#include <vorex/moduleparam.h>
#include <vorex/standin.h>

VX_STANDIN_SETUP(kernel, "coredump_filter=", standin_coredump_filter);
VX_STANDIN_EARLY_PARAM(kernel, "oops", standin_oops);
VX_STANDIN_SETUP(kernel, "iomem=", standin_iomem);
VX_STANDIN_SETUP(kernel, "reserve=", standin_reserve);
VX_STANDIN_SETUP(kernel, "print-fatal-signals=", standin_print_fatal_signals);
VX_STANDIN_SETUP(kernel, "reboot=", standin_reboot);
VX_STANDIN_EARLY_PARAM(kernel, "maxcpus", standin_maxcpus);
VX_STANDIN_EARLY_PARAM(kernel, "nr_cpus", standin_nr_cpus);
VX_STANDIN_EARLY_PARAM(kernel, "nosmp", standin_nosmp);
VX_STANDIN_SETUP(kernel, "cgroup_no_v1=", standin_cgroup_no_v1);
VX_STANDIN_SETUP(kernel, "cgroup_disable=", standin_cgroup_disable);

VX_STANDIN(kernel) bool param_crash_kexec_post_notifiers;
VX_STANDIN(kernel) int param_panic_on_warn;
VX_STANDIN(kernel) int param_pause_on_oops;
VX_STANDIN(kernel) int param_panic;
VX_STANDIN(kernel) bool param_workqueue__debug_force_rr_cpu;
VX_STANDIN(kernel) bool param_workqueue__power_efficient;
VX_STANDIN(kernel) bool param_workqueue__disable_numa;
VX_STANDIN(kernel) char *param_module_blacklist;
VX_STANDIN(kernel) int param_nomodule;
VX_STANDIN(kernel) bool param_module__sig_enforce;

VX_STANDIN_PARAM(kernel, "crash_kexec_post_notifiers", &param_ops_bool, 0644, 0, &param_crash_kexec_post_notifiers);
VX_STANDIN_PARAM(kernel, "panic_on_warn", &param_ops_int, 0644, 0, &param_panic_on_warn);
VX_STANDIN_PARAM(kernel, "pause_on_oops", &param_ops_int, 0644, 0, &param_pause_on_oops);
VX_STANDIN_PARAM(kernel, "panic", &param_ops_int, 0644, 0, &param_panic);
VX_STANDIN_PARAM(kernel, "workqueue.debug_force_rr_cpu", &param_ops_bool, 0644, 0, &param_workqueue__debug_force_rr_cpu);
VX_STANDIN_PARAM(kernel, "workqueue.power_efficient", &param_ops_bool, 0644, 0, &param_workqueue__power_efficient);
VX_STANDIN_PARAM(kernel, "workqueue.disable_numa", &param_ops_bool, 0644, 0, &param_workqueue__disable_numa);
VX_STANDIN_PARAM(kernel, "module_blacklist", &param_ops_charp, 0400, 0, &param_module_blacklist);
VX_STANDIN_PARAM(kernel, "nomodule", &param_ops_bint, 0, 0, &param_nomodule);
VX_STANDIN_PARAM(kernel, "module.sig_enforce", &param_ops_bool_enable_only, 0644, 0, &param_module__sig_enforce);
