// The system's identification strings (uname), kept per UTS namespace.
#pragma once

#include <vorex/atomic.h>
#include <vorex/nsproxy.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>

#define __NEW_UTS_LEN 64

struct new_utsname {
  char sysname[__NEW_UTS_LEN + 1];
  char nodename[__NEW_UTS_LEN + 1];
  char release[__NEW_UTS_LEN + 1];
  char version[__NEW_UTS_LEN + 1];
  char machine[__NEW_UTS_LEN + 1];
  char domainname[__NEW_UTS_LEN + 1];
};
static_assert(sizeof(struct new_utsname) == 390, "uname's record is six 65-byte strings");
static_assert(__builtin_offsetof(struct new_utsname, domainname) == 325);

struct user_namespace;

// The version banner printed at start-up.
extern const char vorex_banner[];

struct uts_namespace {
  atomic_t count;
  struct new_utsname name;
  struct user_namespace *user_ns;
};

// The boot namespace, shared by every task until namespaces can be created.
extern struct uts_namespace init_uts_ns;
// Serialises every read and write of the identification strings.
extern struct rw_semaphore uts_sem;

// Entries of /proc/sys/kernel that show the strings, in table order.
enum uts_proc {
  UTS_PROC_OSTYPE,
  UTS_PROC_OSRELEASE,
  UTS_PROC_VERSION,
  UTS_PROC_HOSTNAME,
  UTS_PROC_DOMAINNAME,
};
// Tells the pollers of an entry that its string changed (after sethostname/setdomainname).
void uts_proc_notify(enum uts_proc proc);

// The calling task's strings.
static inline struct new_utsname *utsname() { return &current->nsproxy->uts_ns->name; }

// The entries' handler: the field of the caller's namespace under uts_sem; a write wakes the
// entry's pollers afterwards.
struct ctl_table;
struct ctl_table_poll;
int proc_do_uts_string(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
extern struct ctl_table uts_kern_table[];
extern struct ctl_table_poll hostname_poll, domainname_poll;
