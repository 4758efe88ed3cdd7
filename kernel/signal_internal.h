// What the signal files share among themselves.
#pragma once

#include <vorex/list.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/uidgid.h>

// The next thread of p's group (the group's threads form a ring).
static inline struct task_struct *next_thread(const struct task_struct *p) {
  return list_entry(READ_ONCE(p->thread_group.next), struct task_struct, thread_group);
}
// Every live thread of p's group; the siglock or tasklist_lock is held.
#define for_each_thread(p, t) list_for_each_entry(t, &(p)->signal->thread_head, thread_node)

static inline bool same_thread_group(const struct task_struct *a, const struct task_struct *b) {
  return a->signal == b->signal;
}

// True when sig would end t's process by default (no handler, neither stop nor ignore).
bool sig_fatal(struct task_struct *t, int sig);
// A uid as a siginfo reports it (one that does not map is the overflow uid).
u32 siginfo_uid(kuid_t uid);
