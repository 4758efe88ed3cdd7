// The base tree of run-time tunables under /proc/sys ("kernel", "vm", "fs", "debug", "dev") and
// the handlers private to it. Each entry names its owner's variable; values an owner computes at
// start-up are set by the owner after registration.
#include <vorex/backing-dev.h>
#include <vorex/binfmts.h>
#include <vorex/console.h>
#include <vorex/rcutree.h>
#include <vorex/swap.h>
#include <vorex/capability.h>
#include <vorex/cred.h>
#include <vorex/dcache.h>
#include <vorex/errno.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/init.h>
#include <vorex/irqflags.h>
#include <vorex/kernel.h>
#include <vorex/mm.h>
#include <vorex/mman.h>
#include <vorex/namei.h>
#include <vorex/pid.h>
#include <vorex/pointer_format.h>
#include <vorex/printk.h>
#include <vorex/ratelimit.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/signal.h>
#include <vorex/string.h>
#include <vorex/sysctl.h>
#include <vorex/vmstat.h>
#include <vorex/writeback.h>

#include "printk/devkmsg.h"
#include "sched/sched.h"

// The old initrd protocol's root device number, kept for root mounting to read.
int real_root_dev;

// Owners' variables that no header declares yet.
extern int percpu_pagelist_fraction;
// Seven longs, matching the maxlen of the inode-state entry; inode-nr shows only the first two.
extern unsigned long inodes_stat[7];
extern struct ratelimit_state printk_ratelimit_state;

namespace {

// Bounds shared by the tables.
int neg_one = -1;
// The tables keep pointers to these bounds in extra1 and extra2, and handlers read them on each
// write, so they must live as long as the tables.
int zero;
int one = 1;
int two = 2;
int four = 4;
int one_hundred = 100;
int one_thousand = 1000;
int ten_thousand = 10000;
unsigned long one_ul = 1;
// 0 to 65535 bounds the overflow uid and gid entries in both kernel and fs.
int minolduid;
int maxolduid = 65535;
// The lower bound for vm.dirty_bytes: two pages, which the assert below fixes at 8192 bytes.
unsigned long dirty_bytes_min = 2 * PAGE_SIZE;
int pid_max_min_bound = 301;
int pid_max_max_bound = 32768;
int sysctl_nr_open_min = 32;
int sysctl_nr_open_max = 1073741792;
int pipe_min_size = 4096;
// The asserts tie each literal bound to the constant it stands for, so changing the constant
// without its bound stops the build.
static_assert(301 == 300 + 1 && 32768 == PID_MAX_LIMIT, "pid_max runs 301..32768");
static_assert(1073741792 == (1024 * 1024 * 1024 - 32), "nr_open's ceiling");
static_assert(CAP_LAST_CAP == 37 && NGROUPS_MAX == 65536);
static_assert(2 * PAGE_SIZE == 8192);

// Copies of the constants give the read-only entries an address to show.
int ngroups_max = NGROUPS_MAX;
int cap_last_cap = CAP_LAST_CAP;
// The sysrq entry parses into this variable; its handler then passes each written value to
// sysrq_toggle_support.
int __sysrq_enabled = 1;

int devkmsg_sysctl_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);

// "Set at boot" values are the owners'; threads-max goes through the owner's setter.
int sysctl_max_threads(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos) {
  // Works on a copy of the table that points at a local snapshot of max_threads, with a lower
  // bound of one, so the parser never writes the global. The upper bound comes from the entry's
  // extra2, which threads-max leaves empty. Only a successful write reaches
  // sysctl_max_threads_write, and its result is returned.
  int threads = max_threads;
  struct ctl_table t = *table;
  t.data = &threads;
  t.maxlen = sizeof(int);
  t.extra1 = &one;
  int ret = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
  if (ret || !write) return ret;
  return sysctl_max_threads_write(threads);
}

// INT_ENTRY is for a plain int and MINMAX_ENTRY for an int within *lo..*hi, where a null bound
// means no limit on that side. STRING_ENTRY is for a char buffer of len bytes, ULONG_ENTRY for a
// bounded unsigned long, and DIR_ENTRY for a subdirectory.
#define INT_ENTRY(name, var, m) {.procname = name, .data = &(var), .maxlen = sizeof(int), .mode = m, .proc_handler = proc_dointvec}
#define MINMAX_ENTRY(name, var, m, lo, hi)                                                                     \
  {.procname = name, .data = &(var), .maxlen = sizeof(int), .mode = m, .proc_handler = proc_dointvec_minmax, \
   .extra1 = lo, .extra2 = hi}
#define STRING_ENTRY(name, var, m, len) {.procname = name, .data = var, .maxlen = len, .mode = m, .proc_handler = proc_dostring}
#define ULONG_ENTRY(name, var, m, lo, hi)                                                                                \
  {.procname = name, .data = &(var), .maxlen = sizeof(unsigned long), .mode = m, .proc_handler = proc_doulongvec_minmax, \
   .extra1 = lo, .extra2 = hi}
#define DIR_ENTRY(name, table) {.procname = name, .mode = 0555, .child = table}

// Entries without data (tainted, cad_pid, threads-max) rely on handlers that supply their own
// storage. modules_disabled has 1 as both bounds, so only 1 can be written. sysctl_writes_strict
// takes -1 to 1. printk reads and writes four ints starting at console_loglevel. printk_ratelimit
// is kept in jiffies and shown in seconds. Writing dmesg_restrict or kptr_restrict needs
// CAP_SYS_ADMIN.
struct ctl_table kern_table[] = {
    INT_ENTRY("sched_child_runs_first", sysctl_sched_child_runs_first, 0644),
    {.procname = "sched_rt_period_us", .data = &sysctl_sched_rt_period, .maxlen = sizeof(unsigned int), .mode = 0644,
     .proc_handler = sched_rt_handler},
    {.procname = "sched_rt_runtime_us", .data = &sysctl_sched_rt_runtime, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = sched_rt_handler},
    {.procname = "sched_rr_timeslice_ms", .data = &sched_rr_timeslice, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = sched_rr_handler},
    INT_ENTRY("panic", panic_timeout, 0644),
    INT_ENTRY("core_uses_pid", core_uses_pid, 0644),
    {.procname = "core_pattern", .data = core_pattern, .maxlen = 128, .mode = 0644,
     .proc_handler = proc_dostring_coredump},
    INT_ENTRY("core_pipe_limit", core_pipe_limit, 0644),
    {.procname = "tainted", .maxlen = sizeof(long), .mode = 0644, .proc_handler = proc_taint},
    MINMAX_ENTRY("sysctl_writes_strict", sysctl_writes_strict, 0644, &neg_one, &one),
    INT_ENTRY("real-root-dev", real_root_dev, 0644),
    INT_ENTRY("print-fatal-signals", print_fatal_signals, 0644),
    INT_ENTRY("ctrl-alt-del", C_A_D, 0644),
    STRING_ENTRY("modprobe", modprobe_path, 0644, 256),
    MINMAX_ENTRY("modules_disabled", modules_disabled, 0644, &one, &one),
    STRING_ENTRY("hotplug", uevent_helper, 0644, 256),
    INT_ENTRY("sg-big-buff", sg_big_buff, 0444),
    {.procname = "sysrq", .data = &__sysrq_enabled, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = sysrq_sysctl_handler},
    {.procname = "cad_pid", .maxlen = sizeof(int), .mode = 0600, .proc_handler = proc_do_cad_pid},
    {.procname = "threads-max", .mode = 0644, .proc_handler = sysctl_max_threads},
    DIR_ENTRY("random", random_table),
    DIR_ENTRY("usermodehelper", usermodehelper_table),
    MINMAX_ENTRY("overflowuid", overflowuid, 0644, &minolduid, &maxolduid),
    MINMAX_ENTRY("overflowgid", overflowgid, 0644, &minolduid, &maxolduid),
    MINMAX_ENTRY("pid_max", pid_max, 0644, &pid_max_min_bound, &pid_max_max_bound),
    INT_ENTRY("panic_on_oops", panic_on_oops, 0644),
    {.procname = "printk", .data = &console_loglevel, .maxlen = 4 * sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "printk_ratelimit", .data = &printk_ratelimit_state.window, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_jiffies},
    INT_ENTRY("printk_ratelimit_burst", printk_ratelimit_state.burst, 0644),
    MINMAX_ENTRY("printk_delay", printk_delay_msec, 0644, &zero, &ten_thousand),
    {.procname = "printk_devkmsg", .data = devkmsg_log_str, .maxlen = 10, .mode = 0644,
     .proc_handler = devkmsg_sysctl_handler},
    {.procname = "dmesg_restrict", .data = &dmesg_restrict, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax_sysadmin, .extra1 = &zero, .extra2 = &one},
    {.procname = "kptr_restrict", .data = &kptr_restrict, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax_sysadmin, .extra1 = &zero, .extra2 = &two},
    INT_ENTRY("ngroups_max", ngroups_max, 0444),
    INT_ENTRY("cap_last_cap", cap_last_cap, 0444),
    INT_ENTRY("randomize_va_space", randomize_va_space, 0644),
    INT_ENTRY("max_lock_depth", max_lock_depth, 0644),
    STRING_ENTRY("poweroff_cmd", poweroff_cmd, 0644, 256),
    DIR_ENTRY("keys", key_sysctls),
    MINMAX_ENTRY("panic_on_warn", panic_on_warn, 0644, &zero, &one),
    MINMAX_ENTRY("panic_on_rcu_stall", sysctl_panic_on_rcu_stall, 0644, &zero, &one),
    {},
};

// page-cluster, dirty_expire_centisecs and max_map_count have only a lower bound of zero, and the
// two reserve entries have no bounds. drop_caches takes 1 to 4 and watermark_scale_factor takes 1
// to 1000. laptop_mode and stat_interval are stored in jiffies and shown in seconds.
struct ctl_table vm_table[] = {
    MINMAX_ENTRY("overcommit_memory", sysctl_overcommit_memory, 0644, &zero, &two),
    MINMAX_ENTRY("panic_on_oom", sysctl_panic_on_oom, 0644, &zero, &two),
    INT_ENTRY("oom_kill_allocating_task", sysctl_oom_kill_allocating_task, 0644),
    INT_ENTRY("oom_dump_tasks", sysctl_oom_dump_tasks, 0644),
    {.procname = "overcommit_ratio", .data = &sysctl_overcommit_ratio, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = overcommit_ratio_handler},
    {.procname = "overcommit_kbytes", .data = &sysctl_overcommit_kbytes, .maxlen = sizeof(unsigned long),
     .mode = 0644, .proc_handler = overcommit_kbytes_handler},
    MINMAX_ENTRY("page-cluster", page_cluster, 0644, &zero, nullptr),
    {.procname = "dirty_background_ratio", .data = &dirty_background_ratio, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = dirty_background_ratio_handler, .extra1 = &zero, .extra2 = &one_hundred},
    {.procname = "dirty_background_bytes", .data = &dirty_background_bytes, .maxlen = sizeof(unsigned long),
     .mode = 0644, .proc_handler = dirty_background_bytes_handler, .extra1 = &one_ul},
    {.procname = "dirty_ratio", .data = &vm_dirty_ratio, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = dirty_ratio_handler, .extra1 = &zero, .extra2 = &one_hundred},
    {.procname = "dirty_bytes", .data = &vm_dirty_bytes, .maxlen = sizeof(unsigned long), .mode = 0644,
     .proc_handler = dirty_bytes_handler, .extra1 = &dirty_bytes_min},
    {.procname = "dirty_writeback_centisecs", .data = &dirty_writeback_interval, .maxlen = sizeof(unsigned int),
     .mode = 0644, .proc_handler = dirty_writeback_centisecs_handler},
    MINMAX_ENTRY("dirty_expire_centisecs", dirty_expire_interval, 0644, &zero, nullptr),
    {.procname = "dirtytime_expire_seconds", .data = &dirtytime_expire_interval, .maxlen = sizeof(unsigned int),
     .mode = 0644, .proc_handler = dirtytime_interval_handler, .extra1 = &zero},
    {.procname = "nr_pdflush_threads", .mode = 0444, .proc_handler = pdflush_proc_obsolete},
    MINMAX_ENTRY("swappiness", vm_swappiness, 0644, &zero, &one_hundred),
    {.procname = "lowmem_reserve_ratio", .data = &sysctl_lowmem_reserve_ratio, .maxlen = sizeof(sysctl_lowmem_reserve_ratio),
     .mode = 0644, .proc_handler = lowmem_reserve_ratio_sysctl_handler},
    {.procname = "drop_caches", .data = &sysctl_drop_caches, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = drop_caches_sysctl_handler, .extra1 = &one, .extra2 = &four},
    {.procname = "min_free_kbytes", .data = &min_free_kbytes, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = min_free_kbytes_sysctl_handler, .extra1 = &zero},
    {.procname = "watermark_scale_factor", .data = &watermark_scale_factor, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = watermark_scale_factor_sysctl_handler, .extra1 = &one, .extra2 = &one_thousand},
    {.procname = "percpu_pagelist_fraction", .data = &percpu_pagelist_fraction, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = percpu_pagelist_fraction_sysctl_handler, .extra1 = &zero},
    MINMAX_ENTRY("max_map_count", sysctl_max_map_count, 0644, &zero, nullptr),
    {.procname = "laptop_mode", .data = &laptop_mode, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_jiffies},
    INT_ENTRY("block_dump", block_dump, 0644),
    INT_ENTRY("vfs_cache_pressure", sysctl_vfs_cache_pressure, 0644),
    INT_ENTRY("legacy_va_layout", sysctl_legacy_va_layout, 0644),
    {.procname = "stat_interval", .data = &sysctl_stat_interval, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_jiffies},
    {.procname = "stat_refresh", .mode = 0600, .proc_handler = vmstat_refresh},
    {.procname = "mmap_min_addr", .data = &dac_mmap_min_addr, .maxlen = sizeof(unsigned long), .mode = 0644,
     .proc_handler = mmap_min_addr_handler},
    ULONG_ENTRY("user_reserve_kbytes", sysctl_user_reserve_kbytes, 0644, nullptr, nullptr),
    ULONG_ENTRY("admin_reserve_kbytes", sysctl_admin_reserve_kbytes, 0644, nullptr, nullptr),
    {},
};

// inode-nr and inode-state share inodes_stat and show two and seven longs of it. Both protected_*
// entries are mode 0600 and take 0 or 1. suid_dumpable goes through the coredump handler, so a
// change can raise the relative-path warning. pipe-max-size gives its handler only a lower bound
// of 4096.
struct ctl_table fs_table[] = {
    {.procname = "inode-nr", .data = inodes_stat, .maxlen = 2 * sizeof(long), .mode = 0444,
     .proc_handler = proc_nr_inodes},
    {.procname = "inode-state", .data = inodes_stat, .maxlen = 7 * sizeof(long), .mode = 0444,
     .proc_handler = proc_nr_inodes},
    {.procname = "file-nr", .data = &files_stat, .maxlen = sizeof(files_stat), .mode = 0444,
     .proc_handler = proc_nr_files},
    ULONG_ENTRY("file-max", files_stat.max_files, 0644, nullptr, nullptr),
    MINMAX_ENTRY("nr_open", sysctl_nr_open, 0644, &sysctl_nr_open_min, &sysctl_nr_open_max),
    {.procname = "dentry-state", .data = &dentry_stat, .maxlen = 6 * sizeof(long), .mode = 0444,
     .proc_handler = proc_nr_dentry},
    MINMAX_ENTRY("overflowuid", fs_overflowuid, 0644, &minolduid, &maxolduid),
    MINMAX_ENTRY("overflowgid", fs_overflowgid, 0644, &minolduid, &maxolduid),
    INT_ENTRY("leases-enable", leases_enable, 0644),
    INT_ENTRY("dir-notify-enable", dir_notify_enable, 0644),
    INT_ENTRY("lease-break-time", lease_break_time, 0644),
    ULONG_ENTRY("aio-nr", aio_nr, 0444, nullptr, nullptr),
    ULONG_ENTRY("aio-max-nr", aio_max_nr, 0644, nullptr, nullptr),
    DIR_ENTRY("inotify", inotify_table),
    DIR_ENTRY("epoll", epoll_table),
    MINMAX_ENTRY("protected_symlinks", sysctl_protected_symlinks, 0600, &zero, &one),
    MINMAX_ENTRY("protected_hardlinks", sysctl_protected_hardlinks, 0600, &zero, &one),
    {.procname = "suid_dumpable", .data = &suid_dumpable, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax_coredump, .extra1 = &zero, .extra2 = &two},
    {.procname = "pipe-max-size", .data = &pipe_max_size, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = pipe_proc_fn, .extra1 = &pipe_min_size},
    ULONG_ENTRY("pipe-user-pages-hard", pipe_user_pages_hard, 0644, nullptr, nullptr),
    ULONG_ENTRY("pipe-user-pages-soft", pipe_user_pages_soft, 0644, nullptr, nullptr),
    {},
};

struct ctl_table debug_table[] = {
    INT_ENTRY("exception-trace", show_unhandled_signals, 0644),
    {},
};

struct ctl_table dev_table[] = {
    {},
};

// The root tree registered by sysctl_init: five directories, each pointing at one of the tables
// above.
struct ctl_table sysctl_base_table[] = {
    DIR_ENTRY("kernel", kern_table),
    DIR_ENTRY("vm", vm_table),
    DIR_ENTRY("fs", fs_table),
    DIR_ENTRY("debug", debug_table),
    DIR_ENTRY("dev", dev_table),
    {},
};

// Each count includes the empty entry that ends the table, so adding or removing an entry means
// changing the count here.
static_assert(sizeof(kern_table) / sizeof(kern_table[0]) == 42, "kernel holds 41 entries");
static_assert(sizeof(vm_table) / sizeof(vm_table[0]) == 32, "vm holds 31 entries");
static_assert(sizeof(fs_table) / sizeof(fs_table[0]) == 22, "fs holds 21 entries");
static_assert(sizeof(debug_table) / sizeof(debug_table[0]) == 2, "debug holds 1 entry");

// The text goes through the string rules into a scratch copy; the log code takes it or refuses
// it (an unknown word, or anything after the word but its newline), keeping the old setting.
int devkmsg_sysctl_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos) {
  // A write is parsed into a scratch buffer seeded with the current text, so in strict mode a
  // write at a non-zero position continues the existing word. devkmsg_log_str itself is left to
  // devkmsg_sysctl_set_loglvl, which gets the scratch word and the write's length.
  if (!write) return proc_dostring(table, write, buffer, lenp, ppos);
  char word[sizeof(devkmsg_log_str)];
  memcpy(word, devkmsg_log_str, sizeof(word));
  struct ctl_table t = *table;
  t.data = word;
  t.maxlen = sizeof(word);
  int err = proc_dostring(&t, write, buffer, lenp, ppos);
  if (err) return err;
  return devkmsg_sysctl_set_loglvl(word, *lenp);
}

// After a change of either, warn when set-id programs would dump to a relative path.
void validate_coredump_safety() {
  // Setting 2 together with a core_pattern that starts with neither '/' nor '|' only warns;
  // neither value is changed or refused.
  if (suid_dumpable == 2 && core_pattern[0] != '/' && core_pattern[0] != '|')
    printk(KERN_WARNING
           "Unsafe core_pattern used with suid_dumpable=2. Pipe handler or fully qualified core dump path "
           "required.\n");
}

}  // namespace

// The warning check follows any successful parse, on reads as well as writes; the core_pattern
// handler below does the same.
int proc_dointvec_minmax_coredump(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos) {
  int error = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
  if (!error) validate_coredump_safety();
  return error;
}

int proc_dostring_coredump(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos) {
  int error = proc_dostring(table, write, buffer, lenp, ppos);
  if (!error) validate_coredump_safety();
  return error;
}

// Reads need no capability. A write without CAP_SYS_ADMIN is refused before parsing, leaving the
// value unchanged.
int proc_dointvec_minmax_sysadmin(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos) {
  if (write && !capable(CAP_SYS_ADMIN)) return -EPERM;
  return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
}

// Taint flags can be added from here, never cleared.
int proc_taint(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos) {
  if (write && !capable(CAP_SYS_ADMIN)) return -EPERM;
  // The parse targets a snapshot of tainted_mask. Each of the low 32 bits set in the written
  // number goes to add_taint, so writing 5 adds flags 0 and 2 and writing 0 adds nothing. Bits
  // that are already set are simply added again.
  unsigned long tmptaint = tainted_mask;
  struct ctl_table t = *table;
  t.data = &tmptaint;
  t.maxlen = sizeof(unsigned long);
  int err = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
  if (err < 0) return err;
  if (write) {
    for (unsigned int i = 0; i < 32; i++)
      if ((tmptaint >> i) & 1) add_taint(i, LOCKDEP_STILL_OK);
  }
  return err;
}

int proc_do_cad_pid(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos) {
  // A read shows cad_pid's number as seen from the caller's pid namespace. A write looks the
  // number up, and an unknown number gives -ESRCH and keeps the old pid. The reference from
  // find_get_pid replaces cad_pid with local interrupts off, and the old reference is dropped only
  // after the swap.
  pid_t tmp = pid_vnr(cad_pid);
  struct ctl_table t = *table;
  t.data = &tmp;
  t.maxlen = sizeof(tmp);
  int r = proc_dointvec(&t, write, buffer, lenp, ppos);
  if (r || !write) return r;
  struct pid *new_pid = find_get_pid(tmp);
  if (!new_pid) return -ESRCH;
  unsigned long flags;
  local_irq_save(flags);
  struct pid *old = cad_pid;
  cad_pid = new_pid;
  local_irq_restore(flags);
  put_pid(old);
  return 0;
}

int sysrq_sysctl_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos) {
  // proc_dointvec stores into __sysrq_enabled first; only a successful write then passes the new
  // value on.
  int error = proc_dointvec(table, write, buffer, lenp, ppos);
  if (error) return error;
  if (write) sysrq_toggle_support(__sysrq_enabled);
  return 0;
}

int __init sysctl_init() {
  // One call registers all five top-level directories with their subtrees.
  struct ctl_table_header *hdr = register_sysctl_table(sysctl_base_table);
  // The tables are ours: a fault in them is a build mistake worth stopping for.
  if (!hdr) panic("sysctl: the base tables could not be registered\n");
  return 0;
}
