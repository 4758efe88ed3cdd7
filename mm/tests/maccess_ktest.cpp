// In-kernel checks of the fault-safe kernel-memory accesses: bad addresses answer -EFAULT without
// an oops and leave the task's address limit and fault-disable count as they were; the string
// copy's count and terminator rules; and the workqueue dump of a task whose worker pointers are
// garbage.
#include <asm/thread_info.h>
#include <vorex/completion.h>
#include <vorex/errno.h>
#include <vorex/err.h>
#include <vorex/kernel.h>
#include <vorex/kthread.h>
#include <vorex/timer.h>
#include <vorex/ktest.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/string.h>
#include <vorex/uaccess.h>
#include <vorex/workqueue.h>

#include "log_scan.h"

namespace {

// Mapped by nobody: kseg2 above the vmalloc area's start is walked by the TLB refill and faults.
char *const kUnmapped = (char *)0xE8000000ul;

}  // namespace

KTEST_LATE(maccess, bad_addresses_fail_cleanly) {
  unsigned long saved = current_thread_info()->addr_limit;
  int disabled = current->pagefault_disabled;
  u64 log_from = log_seq_now();
  // Under the user limit too, so a limit not put back would show.
  static const unsigned long limits[] = {KERNEL_DS, USER_DS};
  for (unsigned long limit : limits) {
    current_thread_info()->addr_limit = limit;
    u32 word = 0x5a5a5a5a;
    KEXPECT_EQ(-EFAULT, probe_kernel_read(&word, kUnmapped, sizeof(word)));
    KEXPECT_EQ(-EFAULT, probe_kernel_write(kUnmapped, &word, sizeof(word)));
    KEXPECT_EQ(limit, current_thread_info()->addr_limit);
    KEXPECT_EQ(disabled, current->pagefault_disabled);

    // Good kernel addresses work under either limit.
    static u32 target = 7;
    u32 value = 0;
    KEXPECT_EQ(0L, probe_kernel_read(&value, &target, sizeof(value)));
    KEXPECT_EQ(7u, value);
    value = 9;
    KEXPECT_EQ(0L, probe_kernel_write(&target, &value, sizeof(value)));
    KEXPECT_EQ(9u, target);
    target = 7;
  }
  current_thread_info()->addr_limit = saved;
  KEXPECT_TRUE(!log_has(log_from, "Oops"));
  KEXPECT_TRUE(!log_has(log_from, "Unable to handle kernel"));
}

KTEST_LATE(maccess, strncpy_from_unsafe_counts_and_terminates) {
  static const struct {
    const void *src;
    long count;
    long ret;
    const char *stored;  // nullptr: dst untouched
  } cases[] = {
      {"abc", 10, 4, "abc"},
      {"abcdef", 3, 3, "ab"},
      {"abc", 4, 4, "abc"},
      {"", 5, 1, ""},
      {kUnmapped, 10, -EFAULT, ""},
      {"abc", 0, 0, nullptr},
      {kUnmapped, -1, 0, nullptr},
  };
  for (const auto &c : cases) {
    char dst[16];
    memset(dst, 'x', sizeof(dst));
    KEXPECT_EQ(c.ret, strncpy_from_unsafe(dst, c.src, c.count));
    if (c.stored) {
      KEXPECT_EQ(0, strcmp(c.stored, dst));
      // Nothing past the terminator was written.
      KEXPECT_EQ('x', dst[strlen(c.stored) + 1]);
    } else {
      KEXPECT_EQ('x', dst[0]);
    }
  }
  // A string that runs into unmapped memory: what was read, terminated, and -EFAULT.
  char dst[8];
  KEXPECT_EQ(-EFAULT, strncpy_from_unsafe(dst, kUnmapped - 2, 8));
  KEXPECT_EQ(-EFAULT, strncpy_from_unsafe(dst, kUnmapped, 8));
  KEXPECT_EQ(0, dst[0]);
}

namespace {

struct dump_work {
  struct work_struct work;
  u64 log_from;
};

void dump_myself(struct work_struct *work) {
  auto *d = container_of(work, struct dump_work, work);
  d->log_from = log_seq_now();
  print_worker_info(KERN_INFO, current);
}

// A kernel thread (no worker) whose data word points at unmapped memory; it waits to be stopped.
int idle_until_stopped(void *) {
  while (!kthread_should_stop()) schedule_timeout_interruptible(1);
  return 0;
}

}  // namespace

KTEST_LATE(maccess, worker_dump_reads_garbage_safely) {
  // A real worker describes itself: the workqueue and the function it runs.
  static struct dump_work d;
  INIT_WORK(&d.work, dump_myself);
  queue_work(system_wq, &d.work);
  flush_work(&d.work);
  KEXPECT_TRUE(log_has(d.log_from, "Workqueue: events "));

  // Tasks that claim to be workers but whose pointers lead nowhere print nothing: the thread
  // control record itself unmapped, or a real one whose data (the worker) is unmapped.
  struct task_struct *k = kthread_run(idle_until_stopped, kUnmapped, "maccess-idle");
  KASSERT_TRUE(!IS_ERR(k));
  static struct task_struct fake;
  memset(&fake, 0, sizeof(fake));
  fake.flags = TF_WQ_WORKER;
  struct completion *vfork_dones[] = {(struct completion *)(kUnmapped + 0x100), READ_ONCE(k->vfork_done)};
  for (struct completion *vfork_done : vfork_dones) {
    fake.vfork_done = vfork_done;
    KEXPECT_TRUE(probe_kthread_data(&fake) == nullptr || probe_kthread_data(&fake) == kUnmapped);
    u64 from = log_seq_now();
    print_worker_info(KERN_INFO, &fake);
    KEXPECT_TRUE(!log_has(from, "Workqueue:"));
    KEXPECT_TRUE(!log_has(from, "Oops"));
  }
  KEXPECT_TRUE(probe_kthread_data(k) == kUnmapped);
  kthread_stop(k);
}
