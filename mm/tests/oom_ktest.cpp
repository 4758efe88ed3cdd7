// The out-of-memory killer on real processes (the hogs of oom_hog.h): which one it chooses, what
// it kills and prints, how the reaper empties a victim's space, and the requests that must not
// kill.
#include <vorex/completion.h>
#include <vorex/errno.h>
#include <vorex/exit.h>
#include <vorex/fault_point.h>
#include <vorex/gfp.h>
#include <vorex/kthread.h>
#include <vorex/ktest.h>
#include <vorex/mm.h>
#include <vorex/mman.h>
#include <vorex/notifier.h>
#include <vorex/oom.h>
#include <vorex/printk.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/sched_mm.h>
#include <vorex/sched_signal.h>
#include <vorex/signal.h>
#include <vorex/string.h>
#include <vorex/sys.h>
#include <vorex/sysctl.h>
#include <vorex/timer.h>
#include <vorex/uaccess.h>

#include "adopt_mm.h"
#include "log_scan.h"
#include "mm/oom_internal.h"
#include "oom_hog.h"
#include "wait_until.h"

using namespace oomtest;


// Selection: equal top scores go to the later process; a chosen parent loses its child with a
// space of its own, never one sharing its space; a victim still alive makes the next OOM kill
// nothing.
KTEST_LATE(oom, selection_and_sacrifice) {
  {
    struct hog a = {.name = "hog-a", .pages = 64}, b = {.name = "hog-b", .pages = 64};
    start_hog(&a);
    start_hog(&b);
    // Busy, the victim's space cannot be reaped: it stays a live, unreaped victim.
    KASSERT_TRUE(b.mm != nullptr);
    down_write(&b.mm->mmap_sem);
    u64 from = log_seq_now();
    KEXPECT_TRUE(oom());
    KEXPECT_TRUE(killed_line(from, b.pid));
    KEXPECT_TRUE(!killed_line(from, a.pid));
    u64 second = log_seq_now();
    KEXPECT_TRUE(oom());
    KEXPECT_EQ(0, log_count(second, "Killed process"));
    up_write(&b.mm->mmap_sem);
    // The reaper's next attempt empties it and lets it go.
    KEXPECT_WITHIN(1000, oom_mm_flag(b.mm, MMFLAG_REAPED) && !victim(&b));
    KEXPECT_EQ(SIGKILL, end_hog(&b) & 0x7f);
    KEXPECT_EQ(0, end_hog(&a));
  }
  {
    struct hog kid = {.name = "hog-kid", .pages = 16};
    struct hog parent = {.name = "hog-parent", .pages = 128, .child = &kid};
    struct hog other = {.name = "hog-small", .pages = 8};
    start_hog(&parent);
    start_hog(&other);
    u64 from = log_seq_now();
    KEXPECT_TRUE(oom());
    char text[64];
    snprintf(text, sizeof(text), "Kill process %d (hog-parent)", parent.pid);
    KEXPECT_TRUE(log_has(from, text));
    KEXPECT_TRUE(killed_line(from, kid.pid));
    KEXPECT_TRUE(!(killed_line(from, parent.pid)));
    complete_all(&kid.release);
    KEXPECT_EQ(0, end_hog(&parent));
    KEXPECT_EQ(0, end_hog(&other));
  }
  {
    // A child on the parent's space is never the sacrifice: the parent itself goes, and the
    // child with it.
    // The parent scores higher than the child on the same space only by its adjustment.
    struct hog thread = {.name = "hog-vm", .vm_child = true};
    struct hog parent = {.name = "hog-vmparent", .pages = 128, .adj = 500, .child = &thread};
    start_hog(&parent);
    u64 from = log_seq_now();
    KEXPECT_TRUE(oom());
    KEXPECT_TRUE(killed_line(from, parent.pid));
    KEXPECT_TRUE(!(killed_line(from, thread.pid)));
    complete_all(&thread.release);
    KEXPECT_EQ(SIGKILL, end_hog(&parent) & 0x7f);
  }
}

namespace {
int frees_ten(struct notifier_block *, unsigned long, void *data) {
  *(unsigned long *)data += 10;
  return NOTIFY_OK;
}
}  // namespace

// The requests that do not kill: a notifier that freed pages, a request without __GFP_FS (which
// must not count as progress either), an unkillable process; and the one that kills the caller.
KTEST_LATE(oom, requests_that_do_not_kill) {
  struct hog h = {.name = "hog-nokill", .pages = 32};
  start_hog(&h);
  u64 from = log_seq_now();
  struct notifier_block nb = {frees_ten, nullptr, 0};
  KEXPECT_EQ(0, register_oom_notifier(&nb));
  KEXPECT_TRUE(oom());
  KEXPECT_EQ(0, unregister_oom_notifier(&nb));
  // Without __GFP_FS nothing is killed and nothing counts as progress; with __GFP_NOFAIL it kills.
  KEXPECT_TRUE(!(oom(GFP_NOFS)));
  KEXPECT_TRUE(!(oom(GFP_NOIO)));
  KEXPECT_EQ(0, log_count(from, "Killed process"));
  KEXPECT_TRUE(oom(GFP_NOFS | __GFP_NOFAIL));
  KEXPECT_TRUE(killed_line(from, h.pid));
  KEXPECT_EQ(SIGKILL, end_hog(&h) & 0x7f);

  // -1000 is never chosen; a SysRq request without any candidate just returns.
  struct hog never = {.name = "hog-never", .pages = 256, .adj = OOM_ADJ_NEVER_KILL};
  struct hog small = {.name = "hog-small", .pages = 4};
  start_hog(&never);
  start_hog(&small);
  from = log_seq_now();
  KEXPECT_TRUE(oom());
  KEXPECT_TRUE(killed_line(from, small.pid));
  KEXPECT_EQ(SIGKILL, end_hog(&small) & 0x7f);
  from = log_seq_now();
  KEXPECT_TRUE(oom(GFP_KERNEL, -1));
  KEXPECT_EQ(0, log_count(from, "Killed process"));
  KEXPECT_EQ(0, end_hog(&never));

  // "oom_kill_allocating_task": the caller goes, however small.
  struct hog big = {.name = "hog-big", .pages = 256};
  struct hog caller = {.name = "hog-caller", .pages = 4, .call_oom = true};
  start_hog(&big);
  sysctl_oom_kill_allocating_task = 1;
  from = log_seq_now();
  start_hog(&caller);
  sysctl_oom_kill_allocating_task = 0;
  KEXPECT_TRUE(caller.oom_result);
  KEXPECT_TRUE(log_has(from, "Out of memory (oom_kill_allocating_task): Kill process"));
  KEXPECT_TRUE(killed_line(from, caller.pid));
  KEXPECT_TRUE(!(killed_line(from, big.pid)));
  KEXPECT_EQ(SIGKILL, end_hog(&caller) & 0x7f);
  KEXPECT_EQ(0, end_hog(&big));
}

// The reaper empties a victim that cannot run, but leaves its locked pages; it never waits on
// mmap_sem: busy twice, it gives up and the next OOM chooses another process.
KTEST_LATE(oom, reaper) {
  KASSERT_TRUE(oom_reaper_th != nullptr);
  {
    struct hog h = {.name = "hog-reap", .pages = 64, .locked = 4};
    start_hog(&h);
    u64 from = log_seq_now();
    KEXPECT_TRUE(oom());
    KEXPECT_WITHIN(1000, oom_mm_flag(h.mm, MMFLAG_REAPED));
    char text[96];
    snprintf(text, sizeof(text), "oom_reaper: reaped process %d (hog-reap), now anon-rss:16kB, file-rss:0kB", h.pid);
    KEXPECT_TRUE(log_has(from, text));
    // The reaper took the mark away whether or not the victim exited.
    KEXPECT_TRUE(!(victim(&h)));
    KEXPECT_EQ(SIGKILL, end_hog(&h) & 0x7f);
  }
  {
    struct hog h = {.name = "hog-busy", .pages = 128}, other = {.name = "hog-other", .pages = 32};
    start_hog(&h);
    start_hog(&other);
    down_write(&h.mm->mmap_sem);
    u64 from = log_seq_now();
    KEXPECT_TRUE(oom());
    KEXPECT_TRUE(killed_line(from, h.pid));
    // Ten attempts 100 ms apart.
    KEXPECT_WITHIN(2000, log_has(from, "oom_reaper: unable to reap pid:") && !victim(&h));
    KEXPECT_TRUE(!(oom_mm_flag(h.mm, MMFLAG_REAPED)));
    // Still the largest: chosen again, and, dying already, marked and queued without a second
    // kill; the second failure gives up on it.
    u64 second = log_seq_now();
    KEXPECT_TRUE(oom());
    KEXPECT_TRUE(victim(&h));
    KEXPECT_EQ(0, log_count(second, "Killed process"));
    KEXPECT_WITHIN(2000, log_has(second, "oom_reaper: giving up pid:") && !victim(&h));
    KEXPECT_TRUE(oom_mm_flag(h.mm, MMFLAG_REAPED));
    u64 third = log_seq_now();
    KEXPECT_TRUE(oom());
    KEXPECT_TRUE(killed_line(third, other.pid));
    up_write(&h.mm->mmap_sem);
    KEXPECT_EQ(SIGKILL, end_hog(&other) & 0x7f);
    KEXPECT_EQ(SIGKILL, end_hog(&h) & 0x7f);
  }
  {
    // A victim queued again while it waits as the last entry stays queued once: no loop in the
    // list, no second reference. The hogs never touch their pages again, so reaping them
    // unkilled is harmless.
    struct hog busy = {.name = "hog-q-busy", .pages = 4};
    struct hog x = {.name = "hog-q-x", .pages = 4}, y = {.name = "hog-q-y", .pages = 4};
    start_hog(&busy);
    start_hog(&x);
    start_hog(&y);
    struct task_struct *tb = hold_task(busy.pid), *tx = hold_task(x.pid), *ty = hold_task(y.pid);
    KASSERT_TRUE(tb && tx && ty);
    // The reaper takes the busy one off the list and keeps retrying it meanwhile.
    down_write(&busy.mm->mmap_sem);
    wake_oom_reaper(tb);
    KEXPECT_WITHIN(100, oom_reaper_queue_length(8) == 0);
    int refs = atomic_read(&tx->usage);
    wake_oom_reaper(tx);
    wake_oom_reaper(ty);
    wake_oom_reaper(tx);  // last entry now
    wake_oom_reaper(ty);  // head
    KEXPECT_EQ(2u, oom_reaper_queue_length(8));
    KEXPECT_EQ(refs + 1, atomic_read(&tx->usage));
    up_write(&busy.mm->mmap_sem);
    KEXPECT_WITHIN(2000, oom_mm_flag(x.mm, MMFLAG_REAPED) && oom_mm_flag(y.mm, MMFLAG_REAPED) &&
                             oom_reaper_queue_length(8) == 0);
    KEXPECT_WITHIN(100, atomic_read(&tx->usage) == refs);
    put_task_struct(tb);
    put_task_struct(tx);
    put_task_struct(ty);
    KEXPECT_EQ(0, end_hog(&busy));
    KEXPECT_EQ(0, end_hog(&x));
    KEXPECT_EQ(0, end_hog(&y));
  }
}

namespace {
struct borrower {
  struct mm_struct *mm;
  volatile int adopted;
  volatile int done;
};
int borrow_space(void *arg) {
  struct borrower *b = (struct borrower *)arg;
  {
    adopt_mm as(b->mm);
    b->adopted = 1;
    while (!READ_ONCE(b->done)) schedule_timeout_uninterruptible(1);
  }
  b->adopted = 0;
  return 0;
}
}  // namespace

// A kernel thread using the victim's space pins it: killed, not reaped, and hidden from later
// scans.
KTEST_LATE(oom, pinned_space_is_not_reaped) {
  struct hog h = {.name = "hog-pinned", .pages = 64};
  start_hog(&h);
  struct borrower b = {h.mm, 0, 0};
  struct task_struct *k = kthread_run(borrow_space, &b, "oom-borrower");
  KASSERT_TRUE(!IS_ERR(k));
  while (!READ_ONCE(b.adopted)) schedule_timeout_uninterruptible(1);
  u64 from = log_seq_now();
  KEXPECT_TRUE(oom());
  char text[80];
  snprintf(text, sizeof(text), "oom killer %d (hog-pinned) has mm pinned by %d (oom-borrower)", h.pid, k->pid);
  KEXPECT_TRUE(log_has(from, text));
  KEXPECT_TRUE(oom_mm_flag(h.mm, MMFLAG_REAPED));
  schedule_timeout_uninterruptible(300);
  KEXPECT_TRUE(!(log_has(from, "oom_reaper: reaped process")));
  KEXPECT_TRUE(victim(&h));
  b.done = 1;
  KEXPECT_WITHIN(100, !READ_ONCE(b.adopted));
  KEXPECT_EQ(SIGKILL, end_hog(&h) & 0x7f);
}

// The report: the header, and the table of user processes (neither init nor kernel threads);
// "oom_dump_tasks" 0 ends it after the memory report. At most 10 full reports in 5 s, the two
// kill lines always.
KTEST_LATE(oom, report) {
  struct hog h = {.name = "hog-report", .pages = 16};
  start_hog(&h);
  ratelimit_state_init(&oom_rs, OOM_REPORT_INTERVAL_MS, OOM_REPORT_BURST);
  u64 from = log_seq_now();
  KEXPECT_TRUE(oom());
  KEXPECT_TRUE(log_has(from, " invoked oom-killer: gfp_mask=0x"));
  KEXPECT_TRUE(log_has(from, "order=0, oom_score_adj=0"));
  KEXPECT_TRUE(log_has(from, "[ pid ]   uid  tgid total_vm      rss nr_ptes nr_pmds swapents oom_score_adj name"));
  KEXPECT_EQ(1, log_count(from, " hog-report"));  // its table line
  // Neither init (pid 1) nor a kernel thread has a line.
  KEXPECT_TRUE(!(log_has(from, "[    1]")));
  KEXPECT_TRUE(!(log_has(from, "    0 oom_reaper")));
  KEXPECT_EQ(SIGKILL, end_hog(&h) & 0x7f);

  sysctl_oom_dump_tasks = 0;
  struct hog q = {.name = "hog-quiet", .pages = 16};
  start_hog(&q);
  ratelimit_state_init(&oom_rs, OOM_REPORT_INTERVAL_MS, OOM_REPORT_BURST);
  from = log_seq_now();
  KEXPECT_TRUE(oom());
  sysctl_oom_dump_tasks = 1;
  KEXPECT_TRUE(log_has(from, " invoked oom-killer"));
  KEXPECT_TRUE(!(log_has(from, "[ pid ]")));
  KEXPECT_EQ(SIGKILL, end_hog(&q) & 0x7f);

  // Counted kill by kill: eleven reports would not all stay in the log buffer.
  ratelimit_state_init(&oom_rs, OOM_REPORT_INTERVAL_MS, OOM_REPORT_BURST);
  int reports = 0, kills = 0, killed = 0;
  for (int i = 0; i < 11; i++) {
    struct hog r = {.name = "hog-rate", .pages = 8};
    start_hog(&r);
    from = log_seq_now();
    KEXPECT_TRUE(oom());
    reports += log_count(from, " invoked oom-killer");
    kills += log_count(from, "Out of memory: Kill process");
    killed += log_count(from, "Killed process");
    KEXPECT_EQ(SIGKILL, end_hog(&r) & 0x7f);
  }
  KEXPECT_EQ(10, reports);
  KEXPECT_EQ(11, kills);
  KEXPECT_EQ(11, killed);
}

// Disabling waits for the victims to be gone; a victim marked while disabled is warned about.
KTEST_LATE(oom, disable_and_enable) {
  struct hog h = {.name = "hog-disable", .pages = 16};
  start_hog(&h);
  KEXPECT_TRUE(oom());
  complete_all(&h.release);
  KEXPECT_TRUE(oom_killer_disable());
  KEXPECT_EQ(0, oom_victims_count());
  KEXPECT_TRUE(!oom());  // disabled
  u64 from = log_seq_now();
  struct hog w = {.name = "hog-warned", .pages = 4};
  start_hog(&w);
  struct task_struct *t = find_task_by_vpid(w.pid);
  KASSERT_TRUE(t != nullptr);
  mark_oom_victim(t);
  KEXPECT_EQ(1, warnings_since(from));
  exit_oom_victim(t);
  exit_oom_victim(t);  // idempotent
  KEXPECT_EQ(0, oom_victims_count());
  oom_killer_enable();
  KEXPECT_EQ(0, end_hog(&w));
  KEXPECT_EQ(SIGKILL, end_hog(&h) & 0x7f);
}

// Without the reaper (its start failed), victims are still killed.
KTEST_LATE(oom, reaper_start_failure) {
  struct task_struct *saved = oom_reaper_th;
  u64 from = log_seq_now();
  fault_point_arm("oom.start_reaper", [](void *, void *, long *answer) {
        *answer = -ENOMEM;
        return true;
      }, nullptr);
  oom_reaper_start();
  fault_point_disarm("oom.start_reaper");
  KEXPECT_TRUE(log_has(from, "Unable to start OOM reaper -12. Continuing regardless"));
  KEXPECT_TRUE(oom_reaper_th == nullptr);
  struct hog h = {.name = "hog-noreaper", .pages = 16};
  start_hog(&h);
  KEXPECT_TRUE(oom());
  KEXPECT_TRUE(killed_line(from, h.pid));
  KEXPECT_EQ(SIGKILL, end_hog(&h) & 0x7f);
  KEXPECT_TRUE(!(log_has(from, "oom_reaper: reaped process")));
  oom_reaper_th = saved;
}

// A user fault answered "no memory" kills the largest process; while another CPU holds oom_lock
// it returns at once (the fault is retried) and kills nothing.
KTEST_LATE(oom, page_fault_out_of_memory) {
  struct hog big = {.name = "hog-largest", .pages = 128};
  start_hog(&big);
  u64 from = log_seq_now();
  struct hog busy = {.name = "hog-faulting", .pages = 4, .fault_oom = true};
  mutex_lock(&oom_lock);
  start_hog(&busy);
  mutex_unlock(&oom_lock);
  KEXPECT_EQ(0, log_count(from, "Killed process"));
  KEXPECT_EQ(0, end_hog(&busy));
  struct hog faulting = {.name = "hog-faulting", .pages = 4, .fault_oom = true};
  start_hog(&faulting);
  KEXPECT_TRUE(killed_line(from, big.pid));
  KEXPECT_TRUE(log_has(from, "hog-faulting invoked oom-killer: gfp_mask=0"));
  KEXPECT_EQ(0, end_hog(&faulting));
  KEXPECT_EQ(SIGKILL, end_hog(&big) & 0x7f);
}

// At exhaustion, a request that may not enter the file system runs its retries and fails with one
// report, killing nothing though a process could go; with __GFP_NOFAIL the same request kills.
KTEST_LATE(oom, nofs_allocation_at_exhaustion) {
  struct hog h = {.name = "hog-nofs", .pages = 64};
  start_hog(&h);
  LIST_HEAD(held);
  while (struct page *page = alloc_pages(GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN, 0)) list_add(&page->lru, &held);
  u64 from = log_seq_now();
  KEXPECT_TRUE(alloc_pages(GFP_NOFS, 0) == nullptr);
  KEXPECT_EQ(1, log_count(from, "page allocation failure: order:0"));
  KEXPECT_EQ(0, log_count(from, "Killed process"));
  struct page *page = alloc_pages(GFP_NOFS | __GFP_NOFAIL, 0);
  KEXPECT_TRUE(page != nullptr);
  KEXPECT_TRUE(killed_line(from, h.pid));
  if (page) __free_pages(page, 0);
  while (!list_empty(&held)) {
    struct page *p = list_first_entry(&held, struct page, lru);
    list_del(&p->lru);
    __free_pages(p, 0);
  }
  KEXPECT_EQ(SIGKILL, end_hog(&h) & 0x7f);
}

// A memory cgroup at its limit. Memory cgroups are off here, so any group stands for the root,
// which holds every task. The group's OOM kills the largest task under its own message, waits
// for a victim still alive, kills nothing (and does not panic) without a candidate, and a
// "panic_on_oom" of 1 is for system-wide shortages only.
KTEST_LATE(oom, memory_cgroup) {
  static int group_stand_in;
  struct mem_cgroup *group = reinterpret_cast<struct mem_cgroup *>(&group_stand_in);
  struct hog big = {.name = "hog-mc-big", .pages = 96}, small = {.name = "hog-mc-small", .pages = 32};
  start_hog(&small);
  start_hog(&big);
  down_write(&big.mm->mmap_sem);
  sysctl_panic_on_oom = 1;
  u64 from = log_seq_now();
  KEXPECT_TRUE(mem_cgroup_out_of_memory(group, GFP_KERNEL, 0));
  sysctl_panic_on_oom = 0;
  char text[80];
  snprintf(text, sizeof(text), "Memory cgroup out of memory: Kill process %d (hog-mc-big) score ", big.pid);
  KEXPECT_TRUE(log_has(from, text));
  KEXPECT_TRUE(killed_line(from, big.pid));
  // Alive and unreaped (its space is busy): the next one waits for it.
  u64 second = log_seq_now();
  KEXPECT_TRUE(mem_cgroup_out_of_memory(group, GFP_KERNEL, 0));
  KEXPECT_EQ(0, log_count(second, "Killed process"));
  up_write(&big.mm->mmap_sem);
  KEXPECT_WITHIN(1000, oom_mm_flag(big.mm, MMFLAG_REAPED) && !victim(&big));
  KEXPECT_EQ(SIGKILL, end_hog(&big) & 0x7f);

  {
    struct task_struct *t = hold_task(small.pid);
    KASSERT_TRUE(t != nullptr);
    t->signal->oom_score_adj = OOM_ADJ_NEVER_KILL;
    put_task_struct(t);
  }
  from = log_seq_now();
  KEXPECT_TRUE(!mem_cgroup_out_of_memory(group, GFP_KERNEL, 0));
  KEXPECT_EQ(0, log_count(from, "Killed process"));
  KEXPECT_EQ(0, end_hog(&small));
}
