// In-kernel checks of direct reclaim's throttling and of the shrinker registry against a
// reclaimer on the other hardware thread, in virtual time.
#include <vorex/err.h>
#include <vorex/fs.h>
#include <vorex/mm.h>
#include <vorex/pagemap.h>
#include <vorex/radix-tree.h>
#include <vorex/gfp.h>
#include <vorex/jiffies.h>
#include <vorex/kernel.h>
#include <vorex/kthread.h>
#include <vorex/ktest.h>
#include <vorex/mmzone.h>
#include <vorex/sched.h>
#include <vorex/shrinker.h>
#include <vorex/signal.h>
#include <vorex/string.h>
#include <vorex/swap.h>
#include <vorex/timer.h>
#include <vorex/vmstat.h>

#include "../shrinker_internal.h"
#include "cache_file_fixture.h"
#include "cpu_thread.h"
#include "wait_until.h"

namespace {

unsigned long vm_event(enum vm_event_item item) {
  static unsigned long events[NR_VM_EVENT_ITEMS];
  all_vm_events(events);
  return events[item];
}

// A reclaimer in a thread that looks like a user task (not a kernel thread) for the duration of
// one try_to_free_pages call on a node whose reserves never recover.
struct throttled {
  gfp_t gfp;
  bool as_user_task;
  unsigned long started, ended;
  unsigned long result;
  volatile bool go, done;
};

int throttled_fn(void *p) {
  auto *t = static_cast<throttled *>(p);
  while (!t->go) schedule_timeout_uninterruptible(1);
  if (t->as_user_task) current->flags &= ~TF_KTHREAD;
  t->started = jiffies;
  t->result = try_to_free_pages(&NODE_DATA(0)->node_zonelists[0], 0, t->gfp, nullptr);
  t->ended = jiffies;
  current->flags |= TF_KTHREAD;
  flush_signals(current);
  t->done = true;
  while (!kthread_should_stop()) schedule_timeout_uninterruptible(10);
  return 0;
}

// The normal zone's minimum watermark far above its free pages: the reserves look exhausted for
// as long as the guard lives.
class starved_reserves {
 public:
  starved_reserves() : zone_(&NODE_DATA(0)->node_zones[ZONE_NORMAL]), saved_(zone_->watermark[WMARK_MIN]) {
    zone_->watermark[WMARK_MIN] = 4 * zone_->managed_pages;
  }
  ~starved_reserves() { zone_->watermark[WMARK_MIN] = saved_; }

 private:
  struct zone *zone_;
  unsigned long saved_;
};

// Clean, unmapped page cache of a test mapping: what the throttle's node must have for reclaim
// to be worth waiting for.
cache_file g_cache;
void drop_cache() { truncate_inode_pages(&g_cache.mapping, 0); }

}  // namespace

// (Needs the list layer: the node must have reclaimable pages for the throttle to apply.)
KTEST_LATE(direct_reclaim, throttling) {
  struct {
    const char *what;
    gfp_t gfp;
    bool as_user_task, kill;
    long min_wait, max_wait;
    unsigned long throttles;
  } cases[] = {
      // A caller that may hold file-system locks waits at most one second, then reclaims.
      {"no-FS task resumes after a second", GFP_NOFS, true, false, HZ, HZ + HZ / 2, 1},
      // Kernel threads may be what kswapd waits for: never throttled.
      {"kernel thread never throttled", GFP_NOFS, false, false, 0, HZ / 2, 0},
      // A killed task leaves at once with 1, so the allocator does not call the OOM killer.
      {"SIGKILL while throttled", GFP_KERNEL, true, true, 0, HZ, 1},
  };
  KASSERT_TRUE(g_cache.fill(256));
  for (auto &c : cases) {
    static throttled t;
    memset(&t, 0, sizeof(t));
    t.gfp = c.gfp;
    t.as_user_task = c.as_user_task;
    unsigned long throttles = vm_event(PGSCAN_DIRECT_THROTTLE);
    // The thread exists before the reserves look exhausted: creating it allocates.
    struct task_struct *k = ktest_cpu::start_on(ktest_cpu::other_cpu(), throttled_fn, &t, "throttled");
    KASSERT_TRUE(!IS_ERR(k));
    {
      starved_reserves starve;
      t.go = true;
      if (c.kill) {
        KEXPECT_WITHIN(HZ, vm_event(PGSCAN_DIRECT_THROTTLE) > throttles);
        force_sig(SIGKILL, k);
      }
      KEXPECT_WITHIN(3 * HZ, t.done);
    }
    kthread_stop(k);
    long waited = (long)(t.ended - t.started);
    if (waited < c.min_wait || waited > c.max_wait) {
      printk("ktest: %s: waited %ld jiffies\n", c.what, waited);
      KEXPECT_TRUE(waited >= c.min_wait && waited <= c.max_wait);
    }
    KEXPECT_EQ(c.throttles, vm_event(PGSCAN_DIRECT_THROTTLE) - throttles);
    if (c.kill) KEXPECT_EQ(1ul, t.result);
  }
  drop_cache();
}

namespace {

// A shrinker that counts its calls; the other CPU keeps running passes meanwhile.
atomic_t g_scans;
volatile bool g_unregistered;
atomic_t g_calls_after;
unsigned long race_count(struct shrinker *, struct shrink_control *) { return 1000; }
unsigned long race_scan(struct shrinker *, struct shrink_control *sc) {
  atomic_inc(&g_scans);
  if (g_unregistered) atomic_inc(&g_calls_after);
  return sc->nr_to_scan;
}

int reclaimer_fn(void *) {
  while (!kthread_should_stop()) {
    shrink_slab(GFP_KERNEL, 0, nullptr, 1000, 999);
    _cond_resched();
  }
  return 0;
}

}  // namespace

// unregister_shrinker waits out every pass that may still hold the shrinker.
KTEST_LATE(direct_reclaim, shrinker_unregistered_during_reclaim) {
  static struct shrinker s;
  memset(&s, 0, sizeof(s));
  s.count_objects = race_count;
  s.scan_objects = race_scan;
  s.seeks = DEFAULT_SEEKS;
  atomic_set(&g_scans, 0);
  atomic_set(&g_calls_after, 0);
  g_unregistered = false;
  struct task_struct *k = ktest_cpu::start_on(ktest_cpu::other_cpu(), reclaimer_fn, nullptr, "reclaimer");
  KASSERT_TRUE(!IS_ERR(k));
  for (int round = 0; round < 20; round++) {
    g_unregistered = false;
    KEXPECT_EQ(0, register_shrinker(&s));
    int before = atomic_read(&g_scans);
    KEXPECT_WITHIN(HZ, atomic_read(&g_scans) > before);
    unregister_shrinker(&s);
    g_unregistered = true;
    schedule_timeout_uninterruptible(2);
  }
  kthread_stop(k);
  KEXPECT_EQ(0, atomic_read(&g_calls_after));
}
