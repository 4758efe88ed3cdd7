// Stand-ins of this directory's boot options and built-in parameters: until the code that owns
// them is built, each option keeps the text it was given and each parameter stores its value in a
// variable of its own here.
#include <vorex/init.h>
#include <vorex/moduleparam.h>
#include <vorex/standin.h>

VX_STANDIN_EARLY_PARAM(kernel/printk, "keep_bootcon", standin_keep_bootcon);
VX_STANDIN_SETUP(kernel/printk, "no_console_suspend", standin_no_console_suspend);
VX_STANDIN_SETUP(kernel/printk, "console=", standin_console);
VX_STANDIN_EARLY_PARAM(kernel/printk, "ignore_loglevel", standin_ignore_loglevel);
VX_STANDIN_EARLY_PARAM(kernel/printk, "log_buf_len", standin_log_buf_len);
VX_STANDIN_SETUP(kernel/printk, "printk.devkmsg=", standin_printk_devkmsg);

VX_STANDIN(kernel/printk) bool param_printk__always_kmsg_dump;
VX_STANDIN(kernel/printk) bool param_printk__console_suspend;
VX_STANDIN(kernel/printk) bool param_printk__time;
VX_STANDIN(kernel/printk) bool param_printk__ignore_loglevel;

VX_STANDIN_PARAM(kernel/printk, "printk.always_kmsg_dump", &param_ops_bool, 0644, 0, &param_printk__always_kmsg_dump);
VX_STANDIN_PARAM(kernel/printk, "printk.console_suspend", &param_ops_bool, 0644, 0, &param_printk__console_suspend);
VX_STANDIN_PARAM(kernel/printk, "printk.time", &param_ops_bool, 0644, 0, &param_printk__time);
VX_STANDIN_PARAM(kernel/printk, "printk.ignore_loglevel", &param_ops_bool, 0644, 0, &param_printk__ignore_loglevel);
