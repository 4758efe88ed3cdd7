// The key service's quotas under /proc/sys/kernel/keys, until keys arrive.
#include <vorex/standin.h>
#include <vorex/sysctl.h>
static int standin_key_maxkeys = 200, standin_key_maxbytes = 20000, standin_key_root_maxkeys = 1000000,
           standin_key_root_maxbytes = 25000000, standin_key_gc_delay = 300, standin_key_zero, standin_key_one = 1,
           standin_key_int_max = 2147483647;
VX_STANDIN(security) struct ctl_table key_sysctls[] = {
    {.procname = "maxkeys", .data = &standin_key_maxkeys, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &standin_key_one, .extra2 = &standin_key_int_max},
    {.procname = "maxbytes", .data = &standin_key_maxbytes, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &standin_key_one, .extra2 = &standin_key_int_max},
    {.procname = "root_maxkeys", .data = &standin_key_root_maxkeys, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &standin_key_one, .extra2 = &standin_key_int_max},
    {.procname = "root_maxbytes", .data = &standin_key_root_maxbytes, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &standin_key_one, .extra2 = &standin_key_int_max},
    {.procname = "gc_delay", .data = &standin_key_gc_delay, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &standin_key_zero, .extra2 = &standin_key_int_max},
    {},
};


