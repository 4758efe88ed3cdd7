// /proc/sys/kernel entries for the identification strings. Each entry names a field of the boot
// namespace; the handler redirects it to the same field of the caller's namespace.
#include <vorex/init.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/sysctl.h>
#include <vorex/utsname.h>

DECLARE_RWSEM(uts_sem);

// The same field in the current task's namespace.
static void *get_uts(struct ctl_table *table) {
  char *which = static_cast<char *>(table->data);
  struct uts_namespace *uts_ns = current->nsproxy->uts_ns;
  return which - reinterpret_cast<char *>(&init_uts_ns) + reinterpret_cast<char *>(uts_ns);
}

int proc_do_uts_string(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos) {
  struct ctl_table uts_table = *table;
  uts_table.data = get_uts(table);
  int r;
  if (write) {
    down_write(&uts_sem);
    r = proc_dostring(&uts_table, write, buffer, lenp, ppos);
    up_write(&uts_sem);
    // Outside the semaphore: a woken poller reads the new name at once.
    proc_sys_poll_notify(table->poll);
  } else {
    down_read(&uts_sem);
    r = proc_dostring(&uts_table, write, buffer, lenp, ppos);
    up_read(&uts_sem);
  }
  return r;
}

DEFINE_CTL_TABLE_POLL(hostname_poll);
DEFINE_CTL_TABLE_POLL(domainname_poll);

struct ctl_table uts_kern_table[] = {
    {"ostype", init_uts_ns.name.sysname, sizeof(init_uts_ns.name.sysname), 0444, nullptr, proc_do_uts_string,
     nullptr, nullptr, nullptr},
    {"osrelease", init_uts_ns.name.release, sizeof(init_uts_ns.name.release), 0444, nullptr, proc_do_uts_string,
     nullptr, nullptr, nullptr},
    {"version", init_uts_ns.name.version, sizeof(init_uts_ns.name.version), 0444, nullptr, proc_do_uts_string,
     nullptr, nullptr, nullptr},
    {"hostname", init_uts_ns.name.nodename, sizeof(init_uts_ns.name.nodename), 0644, nullptr, proc_do_uts_string,
     &hostname_poll, nullptr, nullptr},
    {"domainname", init_uts_ns.name.domainname, sizeof(init_uts_ns.name.domainname), 0644, nullptr,
     proc_do_uts_string, &domainname_poll, nullptr, nullptr},
    {},
};
static_assert(sizeof(init_uts_ns.name.nodename) == 65);

static struct ctl_table uts_root_table[] = {
    {"kernel", nullptr, 0, 0555, uts_kern_table, nullptr, nullptr, nullptr, nullptr},
    {},
};

void uts_proc_notify(enum uts_proc proc) { proc_sys_poll_notify(uts_kern_table[proc].poll); }

// A failed registration leaves the strings reachable through uname; nothing else depends on it.
static int utsname_sysctl_init() {
  register_sysctl_table(uts_root_table);
  return 0;
}
device_initcall(utsname_sysctl_init);
