// Start-up of the LRU drain workqueue, the writeback limits and the background reclaim thread,
// and the drain of every CPU's LRU vectors that needs the workqueue.
#include <vorex/bug.h>
#include <vorex/cpu.h>
#include <vorex/cpumask.h>
#include <vorex/errno.h>
#include <vorex/gfp.h>
#include <vorex/init.h>
#include <vorex/kernel.h>
#include <vorex/mm.h>
#include <vorex/mutex.h>
#include <vorex/notifier.h>
#include <vorex/percpu.h>
#include <vorex/printk.h>
#include <vorex/swap.h>
#include <vorex/workqueue.h>
#include <vorex/writeback.h>

struct workqueue_struct *lru_add_drain_wq;

// Reclaim may wait on a drain: the workqueue keeps a rescuer so that a drain never waits for an
// allocation.
int __init lru_init() {
  lru_add_drain_wq = alloc_workqueue("lru-add-drain", WQ_MEM_RECLAIM, 0);
  if (WARN(!lru_add_drain_wq, "Failed to create workqueue lru_add_drain_wq")) return -ENOMEM;
  return 0;
}
early_initcall(lru_init);

static DEFINE_PER_CPU(struct work_struct, lru_add_drain_work);

static void lru_add_drain_per_cpu(struct work_struct *) { lru_add_drain(); }

void lru_add_drain_all() {
  static DEFINE_MUTEX(lock);
  static struct cpumask has_work;
  // Only possible once lru_init has run.
  VX_ASSERT(lru_add_drain_wq);

  mutex_guard guard(&lock);
  get_online_cpus();
  cpumask_clear(&has_work);
  int cpu;
  for_each_online_cpu(cpu) {
    if (!lru_vectors_pending(cpu)) continue;
    struct work_struct *work = per_cpu_ptr(&lru_add_drain_work, cpu);
    INIT_WORK(work, lru_add_drain_per_cpu);
    queue_work_on(cpu, lru_add_drain_wq, work);
    cpumask_set_cpu((unsigned int)cpu, &has_work);
  }
  for_each_cpu(cpu, &has_work) flush_work(per_cpu_ptr(&lru_add_drain_work, cpu));
  put_online_cpus();
}

static struct notifier_block ratelimit_nb = {ratelimit_handler, nullptr, 0};

void __init page_writeback_init() {
  // The global domain is needed by every dirtying task: without it the system cannot run.
  BUG_ON(wb_domain_init(&global_wb_domain, GFP_KERNEL));
  writeback_set_ratelimit();
  register_cpu_notifier(&ratelimit_nb);
}

static struct notifier_block kswapd_cpu_nb = {kswapd_cpu_callback, nullptr, 0};

int __init kswapd_init() {
  swap_setup();
  kswapd_run(0);
  register_cpu_notifier(&kswapd_cpu_nb);
  return 0;
}
device_initcall(kswapd_init);
