// In-kernel checks of the identification entries and the core-dump hooks.
#include <asm/thread_info.h>
#include <vorex/elfcore.h>
#include <vorex/ktest.h>
#include <vorex/nsproxy.h>
#include <vorex/sched.h>
#include <vorex/string.h>
#include <vorex/sysctl.h>
#include <vorex/utsname.h>
#include <vorex/wait.h>

namespace {

// The handlers copy to and from "user" buffers: kernel buffers pass with a zero address limit.
struct kernel_buffers {
  unsigned long saved;
  kernel_buffers() : saved(current_thread_info()->addr_limit) { current_thread_info()->addr_limit = 0; }
  ~kernel_buffers() { current_thread_info()->addr_limit = saved; }
};

// Reads an entry through its sysctl handler from position 0 and returns the byte count the handler
// left in len, or its error; for "Vorex\n" len comes back 6 and buf[6] is set to 0.
int read_entry(int index, char *buf, size_t size) {
  kernel_buffers kb;
  size_t len = size;
  loff_t pos = 0;
  int r = proc_do_uts_string(&uts_kern_table[index], 0, buf, &len, &pos);
  if (r) return r;
  // When the text fills buf, the last byte is given up for the terminator and the string is cut by
  // one.
  buf[len < size ? len : size - 1] = 0;
  return (int)len;
}

// Writes all of text, without its NUL, in write mode from position 0 and returns what the handler
// returns.
int write_entry(int index, const char *text) {
  kernel_buffers kb;
  size_t len = strlen(text);
  loff_t pos = 0;
  return proc_do_uts_string(&uts_kern_table[index], 1, const_cast<char *>(text), &len, &pos);
}

// Bumped once per wake on the host-name queue; the test sets it to 0 before its first write.
int wakes;
int count_wake(struct wait_queue_entry *, unsigned, int, void *) {
  wakes++;
  return 1;
}

}  // namespace

KTEST_LATE(utsname, entries_read_the_boot_names) {
  // Expected name and mode of the first five entries, in table order.
  static const struct { const char *name; unsigned short mode; } table[] = {
      {"ostype", 0444}, {"osrelease", 0444}, {"version", 0444}, {"hostname", 0644}, {"domainname", 0644}};
  for (int i = 0; i < 5; i++) {
    KEXPECT_EQ(0, strcmp(table[i].name, uts_kern_table[i].procname));
    KEXPECT_EQ(table[i].mode, uts_kern_table[i].mode);
    // 64 characters plus the terminator, the cut the long-name check relies on.
    KEXPECT_EQ(65, uts_kern_table[i].maxlen);
  }
  KEXPECT_TRUE(uts_kern_table[5].procname == nullptr);
  char buf[80];
  KEXPECT_EQ(6, read_entry(UTS_PROC_OSTYPE, buf, sizeof(buf)));
  KEXPECT_EQ(0, strcmp("Vorex\n", buf));
  read_entry(UTS_PROC_OSRELEASE, buf, sizeof(buf));
  KEXPECT_EQ(0, strcmp("4.8.3\n", buf));
  read_entry(UTS_PROC_VERSION, buf, sizeof(buf));
  KEXPECT_EQ(0, strncmp("#1 SMP ", buf, 7));
  KEXPECT_EQ(0, strcmp("mips", init_uts_ns.name.machine));
  read_entry(UTS_PROC_HOSTNAME, buf, sizeof(buf));
  KEXPECT_EQ(0, strcmp("(none)\n", buf));
  KEXPECT_TRUE(current->nsproxy->uts_ns == &init_uts_ns);
}

KTEST_LATE(utsname, writing_the_host_name_wakes_its_pollers_only) {
  // A queue entry with no task whose wake function only counts, so a wake shows without anyone
  // sleeping.
  struct wait_queue_entry waiter = {0, nullptr, count_wake, LIST_HEAD_INIT(waiter.task_list)};
  add_wait_queue(&hostname_poll.wait, &waiter);
  int host_events = atomic_read(&hostname_poll.event), domain_events = atomic_read(&domainname_poll.event);
  wakes = 0;

  KEXPECT_EQ(0, write_entry(UTS_PROC_HOSTNAME, "settop\n"));
  KEXPECT_EQ(0, strcmp("settop", init_uts_ns.name.nodename));
  KEXPECT_EQ(host_events + 1, atomic_read(&hostname_poll.event));
  KEXPECT_EQ(domain_events, atomic_read(&domainname_poll.event));
  KEXPECT_EQ(1, wakes);

  // The names are cut to their 64 characters.
  char longname[100];
  memset(longname, 'a', 99);
  longname[99] = 0;
  // Ninety-nine characters are written and only 64 are kept.
  KEXPECT_EQ(0, write_entry(UTS_PROC_HOSTNAME, longname));
  KEXPECT_EQ(64u, strlen(init_uts_ns.name.nodename));

  // Read-only entries have no poll record; notifying them is ignored.
  uts_proc_notify(UTS_PROC_OSTYPE);
  uts_proc_notify(UTS_PROC_DOMAINNAME);
  KEXPECT_EQ(domain_events + 1, atomic_read(&domainname_poll.event));
  // The second wake comes from the long-name write; neither notify reached the host-name queue.
  KEXPECT_EQ(2, wakes);

  remove_wait_queue(&hostname_poll.wait, &waiter);
  // Restores the boot name after the waiter left, so this write is not counted.
  KEXPECT_EQ(0, write_entry(UTS_PROC_HOSTNAME, "(none)"));
}

KTEST_LATE(utsname, a_task_sees_its_own_namespace) {
  static struct uts_namespace child;
  // The copy starts with the boot names; writes land in it and leave init_uts_ns unchanged.
  child = init_uts_ns;
  struct nsproxy ns = *current->nsproxy;
  ns.uts_ns = &child;
  struct nsproxy *saved = current->nsproxy;
  // The handler reaches the namespace through current->nsproxy, so this swap redirects the write
  // and the read; it is put back before the checks because ns lives on this stack.
  current->nsproxy = &ns;
  KEXPECT_EQ(0, write_entry(UTS_PROC_DOMAINNAME, "lab"));
  char buf[80];
  read_entry(UTS_PROC_DOMAINNAME, buf, sizeof(buf));
  current->nsproxy = saved;
  KEXPECT_EQ(0, strcmp("lab\n", buf));
  KEXPECT_EQ(0, strcmp("lab", child.name.domainname));
  KEXPECT_EQ(0, strcmp("(none)", init_uts_ns.name.domainname));
}

KTEST_LATE(utsname, core_dump_hooks_add_nothing) {
  KEXPECT_EQ(0, elf_core_extra_phdrs());
  // With a null target and a limit of 1234 the write hooks still report 1.
  KEXPECT_EQ(1, elf_core_write_extra_phdrs(nullptr, 1234));
  KEXPECT_EQ(1, elf_core_write_extra_data(nullptr));
  KEXPECT_EQ(0u, elf_core_extra_data_size());
}
