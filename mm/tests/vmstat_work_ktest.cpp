// In-kernel checks of the background folding of the VM counters: a delta below every threshold
// left on the other CPU reaches the global counter through the shepherd and the counter work,
// and a CPU's work stays stopped while it holds no zone delta.
#include <vorex/irqflags.h>
#include <vorex/jiffies.h>
#include <vorex/ktest.h>
#include <vorex/mmzone.h>
#include <vorex/sched.h>
#include <vorex/smp.h>
#include <vorex/vmstat.h>
#include <vorex/workqueue.h>

#include "../internal.h"
#include "cpu_thread.h"
#include "wait_until.h"

namespace {

// A counter nothing else on this board moves: bounce buffers are never used.
constexpr enum zone_stat_item kItem = NR_BOUNCE;

struct delta_req {
  long delta;
  int held;  // the CPU's delta right after the change: not folded by a threshold
  volatile bool done;
};

int leave_delta(void *arg) {
  auto *r = (struct delta_req *)arg;
  unsigned long flags;
  local_irq_save(flags);
  struct zone *zone = &contig_page_data.node_zones[ZONE_NORMAL];
  __mod_zone_page_state(zone, kItem, r->delta);
  r->held = this_cpu_ptr(zone->pageset)->vm_stat_diff[kItem];
  local_irq_restore(flags);
  r->done = true;
  return 0;
}

bool work_pending_on(int cpu) { return delayed_work_pending(per_cpu_ptr(&vmstat_work, cpu)); }

}  // namespace

KTEST_LATE(vmstat_work, delta_on_the_other_cpu_is_folded) {
  KASSERT_TRUE(vmstat_wq != nullptr);
  long before = atomic_long_read(&vm_zone_stat[kItem]);
  struct delta_req up = {1, 0, false};
  KASSERT_TRUE(!IS_ERR(ktest_cpu::start_on(1, leave_delta, &up, "vmstat-delta")));
  KASSERT_WITHIN(100, up.done);
  // Below the threshold: held on CPU 1, then folded within two intervals of the shepherd.
  KASSERT_EQ(1, up.held);
  KEXPECT_WITHIN(2 * HZ, atomic_long_read(&vm_zone_stat[kItem]) == before + 1);

  struct delta_req down = {-1, 0, false};
  KASSERT_TRUE(!IS_ERR(ktest_cpu::start_on(1, leave_delta, &down, "vmstat-undo")));
  KASSERT_WITHIN(100, down.done);
  KEXPECT_EQ(-1, down.held);
  KEXPECT_WITHIN(2 * HZ, atomic_long_read(&vm_zone_stat[kItem]) == before);
}

KTEST_LATE(vmstat_work, stopped_work_waits_for_a_zone_delta) {
  KASSERT_TRUE(vmstat_wq != nullptr);
  for (int round = 0; round < 2; round++) {
    // A delta has the shepherd start the work, which folds it...
    long before = atomic_long_read(&vm_zone_stat[kItem]);
    struct delta_req up = {round ? -1 : 1, 0, false};
    KASSERT_TRUE(!IS_ERR(ktest_cpu::start_on(1, leave_delta, &up, "vmstat-delta")));
    KASSERT_WITHIN(100, up.done);
    KASSERT_EQ(up.delta, (long)up.held);
    KEXPECT_WITHIN(2 * HZ, atomic_long_read(&vm_zone_stat[kItem]) == before + up.delta);
    // ...and, once a pass finds nothing more, stops (work that requeued itself regardless would
    // be pending at every look).
    KEXPECT_WITHIN(4 * HZ, !work_pending_on(1) && !vmstat_need_update(1));
  }
}
