// Asynchronous function calls: entries queued on the unbound workqueue, numbered by one global
// cookie counter, and the waits for older cookies or for whole domains.
#include <vorex/async.h>
#include <vorex/atomic.h>
#include <vorex/bug.h>
#include <vorex/fault_point.h>
#include <vorex/kernel.h>
#include <vorex/sched.h>
#include <vorex/slab.h>
#include <vorex/spinlock.h>
#include <vorex/wait.h>
#include <vorex/workqueue.h>

#include "async_internal.h"
#include "workqueue_internal.h"

// Beyond this many calls in flight new calls run synchronously in their callers.
#define MAX_WORK 32768

struct async_entry {
  struct list_head domain_list;  // in the domain's pending list
  struct list_head global_list;  // in the global pending list (registered domains only)
  struct work_struct work;
  async_cookie_t cookie;
  async_func_t func;
  void *data;
  struct async_domain *domain;
};

static async_cookie_t next_cookie = 1;
static LIST_HEAD(async_global_pending);
ASYNC_DOMAIN(async_dfl_domain);
// Orders cookie assignment with list insertion, so every pending list is in cookie order.
static DEFINE_SPINLOCK(async_lock);
atomic_t async_entry_count;
static DECLARE_WAIT_QUEUE_HEAD(async_done);

// The lowest cookie still pending in the domain (the registered domains together when null), or
// ASYNC_COOKIE_MAX when nothing is.
static async_cookie_t lowest_in_progress(struct async_domain *domain) {
  async_cookie_t ret = ASYNC_COOKIE_MAX;
  spin_guard_irqsave guard(&async_lock);
  if (domain) {
    if (!list_empty(&domain->pending))
      ret = list_first_entry(&domain->pending, struct async_entry, domain_list)->cookie;
  } else if (!list_empty(&async_global_pending)) {
    ret = list_first_entry(&async_global_pending, struct async_entry, global_list)->cookie;
  }
  return ret;
}

static void async_run_entry_fn(struct work_struct *work) {
  struct async_entry *entry = container_of(work, struct async_entry, work);
  entry->func(entry->data, entry->cookie);
  {
    spin_guard_irqsave guard(&async_lock);
    list_del_init(&entry->domain_list);
    list_del_init(&entry->global_list);
    kfree(entry);
    atomic_dec(&async_entry_count);
  }
  // Every waiter is non-exclusive: each wakes and checks its own cookie.
  wake_up(&async_done);
}

static struct async_entry *async_alloc_entry() {
  long refused;
  // Fault point: a test that takes over makes the allocation fail.
  if (fault_point("async.alloc_entry", nullptr, &refused)) return nullptr;
  // Callers may hold spin locks or run with interrupts off.
  return static_cast<struct async_entry *>(kzalloc(sizeof(struct async_entry), GFP_ATOMIC));
}

static async_cookie_t __async_schedule(async_func_t func, void *data, struct async_domain *domain) {
  async_cookie_t newcookie;
  struct async_entry *entry = async_alloc_entry();
  // Out of memory or too much in flight: do the work now, and still spend a cookie, so that
  // the caller's ordering stays the same.
  if (!entry || atomic_read(&async_entry_count) > MAX_WORK) {
    kfree(entry);
    {
      spin_guard_irqsave guard(&async_lock);
      newcookie = next_cookie++;
    }
    func(data, newcookie);
    return newcookie;
  }
  INIT_LIST_HEAD(&entry->domain_list);
  INIT_LIST_HEAD(&entry->global_list);
  INIT_WORK(&entry->work, async_run_entry_fn);
  entry->func = func;
  entry->data = data;
  entry->domain = domain;
  {
    spin_guard_irqsave guard(&async_lock);
    newcookie = entry->cookie = next_cookie++;
    list_add_tail(&entry->domain_list, &domain->pending);
    if (domain->registered) list_add_tail(&entry->global_list, &async_global_pending);
    atomic_inc(&async_entry_count);
  }
  // The module loader waits for the calls of a module's initialisation by this mark.
  current_flags_set(PF_USED_ASYNC);
  queue_work_on(WORK_CPU_UNBOUND, system_unbound_wq, &entry->work);
  return newcookie;
}

async_cookie_t async_schedule(async_func_t func, void *data) {
  return __async_schedule(func, data, &async_dfl_domain);
}

async_cookie_t async_schedule_domain(async_func_t func, void *data, struct async_domain *domain) {
  return __async_schedule(func, data, domain);
}

void async_synchronize_cookie_domain(async_cookie_t cookie, struct async_domain *domain) {
  if (lowest_in_progress(domain) >= cookie) return;
  DEFINE_WAIT(wait);
  for (;;) {
    prepare_to_wait(&async_done, &wait, TASK_UNINTERRUPTIBLE);
    if (lowest_in_progress(domain) >= cookie) break;
    schedule();
  }
  finish_wait(&async_done, &wait);
}

void async_synchronize_full() { async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, nullptr); }

void async_synchronize_full_domain(struct async_domain *domain) {
  async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, domain);
}

void async_synchronize_cookie(async_cookie_t cookie) { async_synchronize_cookie_domain(cookie, &async_dfl_domain); }

void async_unregister_domain(struct async_domain *domain) {
  spin_guard_irq guard(&async_lock);
  WARN_ON(!domain->registered || !list_empty(&domain->pending));
  domain->registered = 0;
}

bool current_is_async() {
  struct worker *worker = current_wq_worker();
  return worker && worker->current_func == async_run_entry_fn;
}
