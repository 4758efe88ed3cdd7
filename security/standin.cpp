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


// A task may ask to be traced by a parent that holds every capability it may use, or by one with
// CAP_SYS_PTRACE.
VX_STANDIN(security) int cap_ptrace_traceme(struct task_struct *parent) {
  rcu_read_lock();
  const struct cred *cred = parent->real_cred, *child = current_cred();
  bool subset = cred->user_ns == child->user_ns;
  for (int i = 0; i < 2; i++) subset &= !(child->cap_permitted.cap[i] & ~cred->cap_permitted.cap[i]);
  int ret = subset || has_ns_capability(parent, child->user_ns, CAP_SYS_PTRACE) ? 0 : -EPERM;
  rcu_read_unlock();
  return ret;
}

// The read-only capability options of prctl: keep-capabilities (7), the bounding set (23) and
// the securebits (27); changing them arrives with the capability code.
VX_STANDIN(security) int cap_task_prctl(int option, unsigned long arg2, unsigned long, unsigned long, unsigned long) {
  const struct cred *cred = current_cred();
  switch (option) {
    case 7:
      return (cred->securebits >> 4) & 1;
    case 23:
      if (!cap_valid((int)arg2)) return -EINVAL;
      return (cred->cap_bset.cap[arg2 / 32] >> (arg2 % 32)) & 1;
    case 27:
      return (int)cred->securebits;
    case 8:
    case 24:
    case 28:
    case 47:
      return -EPERM;
    default:
      return -ENOSYS;
  }
}
