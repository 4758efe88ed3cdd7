// Asynchronous calls on the running kernel: cookies from 1, calls in unbound workers, waits by
// cookie and by domain, exclusive domains, the synchronous fallback and unregistering a busy
// domain.
#include <vorex/async.h>
#include <vorex/completion.h>
#include <vorex/jiffies.h>
#include <vorex/kernel.h>
#include <vorex/fault_point.h>
#include <vorex/ktest.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/string.h>
#include <vorex/timer.h>

#include "../async_internal.h"
#include "log_scan.h"

namespace {

void sleep_jiffies(long j) { schedule_timeout_uninterruptible(j); }

struct job {
  void (*fn)(struct job *);
  async_cookie_t cookie;
  struct async_domain *domain;
  struct completion started, done;
};
int job_thread(void *p) {
  struct job *j = static_cast<struct job *>(p);
  complete(&j->started);
  j->fn(j);
  complete(&j->done);
  ktest_park();
}
bool start_job(struct job *j, void (*fn)(struct job *), async_cookie_t cookie, struct async_domain *domain) {
  j->fn = fn;
  j->cookie = cookie;
  j->domain = domain;
  init_completion(&j->started);
  init_completion(&j->done);
  if (kernel_thread(job_thread, j, 0) <= 0) return false;
  wait_for_completion(&j->started);
  return true;
}
void sync_cookie_job(struct job *j) { async_synchronize_cookie_domain(j->cookie, j->domain); }


// What a call saw when it ran.
struct call_record {
  volatile bool ran;
  async_cookie_t cookie;
  struct task_struct *task;
  bool is_async;
  char comm[16];
};
void record_call(void *data, async_cookie_t cookie) {
  struct call_record *r = static_cast<struct call_record *>(data);
  r->cookie = cookie;
  r->task = current;
  r->is_async = current_is_async();
  memcpy(r->comm, current->comm, sizeof(r->comm));
  WRITE_ONCE(r->ran, true);
}

// A call that stays pending until its gate opens.
struct gated_call {
  struct completion entered, gate;
};
void gated(void *data, async_cookie_t) {
  struct gated_call *g = static_cast<struct gated_call *>(data);
  complete(&g->entered);
  wait_for_completion(&g->gate);
}
void gated_init(struct gated_call *g) {
  init_completion(&g->entered);
  init_completion(&g->gate);
}

}  // namespace

// With nothing pending every wait returns without sleeping.
KTEST_LATE(async, waits_with_nothing_pending_do_not_sleep) {
  async_synchronize_full();
  unsigned long before = current->nvcsw;
  async_synchronize_cookie(ASYNC_COOKIE_MAX);
  async_synchronize_full();
  async_synchronize_full_domain(&async_dfl_domain);
  KEXPECT_EQ(before, current->nvcsw);
}

// An entry that cannot be allocated: the call runs in the caller before async_schedule returns,
// and its cookie is spent all the same.
KTEST_LATE(async, failed_allocation_runs_the_call_at_once) {
  static struct call_record r1, r2, r3;
  async_cookie_t c1 = async_schedule(record_call, &r1);
  // The next allocation only fails.
  static atomic_t refusals;
  atomic_set(&refusals, 1);
  fault_point_scope refuse("async.alloc_entry", [](void *, void *, long *) { return atomic_dec_return(&refusals) >= 0; },
                           nullptr);
  KASSERT_EQ(0, refuse.error());
  async_cookie_t c2 = async_schedule(record_call, &r2);
  KEXPECT_TRUE(r2.ran);
  KEXPECT_TRUE(r2.task == current);
  KEXPECT_TRUE(!r2.is_async);
  KEXPECT_EQ(c1 + 1, c2);
  KEXPECT_EQ(c2, r2.cookie);
  async_cookie_t c3 = async_schedule(record_call, &r3);
  KEXPECT_EQ(c2 + 1, c3);
  async_synchronize_full();
  KEXPECT_TRUE(r1.ran && r3.ran);
  KEXPECT_TRUE(atomic_read(&refusals) < 0);
}

// Waiting for cookie c waits for every older call of the domain, also one that is still busy
// while younger ones are done; a cookie no larger than the oldest pending one does not wait.
KTEST_LATE(async, cookie_waits_cover_every_older_call) {
  static struct gated_call g;
  static struct call_record later;
  static struct job waiter;
  gated_init(&g);
  async_cookie_t old = async_schedule(gated, &g);
  wait_for_completion(&g.entered);
  async_cookie_t young = async_schedule(record_call, &later);
  KASSERT_TRUE(young > old);

  unsigned long before = current->nvcsw;
  async_synchronize_cookie(old);
  KEXPECT_EQ(before, current->nvcsw);

  KASSERT_TRUE(start_job(&waiter, sync_cookie_job, young + 1, &async_dfl_domain));
  sleep_jiffies(10);
  KEXPECT_TRUE(later.ran);  // the younger call finished, but the older one still holds the wait
  KEXPECT_TRUE(!completion_done(&waiter.done));
  complete(&g.gate);
  wait_for_completion(&waiter.done);
  async_synchronize_full();
}

// An exclusive domain's calls are not waited for by async_synchronize_full, only by waits on
// the domain itself.
KTEST_LATE(async, exclusive_domain_is_invisible_to_full_waits) {
  static ASYNC_DOMAIN_EXCLUSIVE(excl);
  static struct gated_call g;
  static struct job waiter;
  gated_init(&g);
  async_schedule_domain(gated, &g, &excl);
  wait_for_completion(&g.entered);
  unsigned long before = current->nvcsw;
  async_synchronize_full();
  KEXPECT_EQ(before, current->nvcsw);

  KASSERT_TRUE(start_job(&waiter, sync_cookie_job, ASYNC_COOKIE_MAX, &excl));
  sleep_jiffies(10);
  KEXPECT_TRUE(!completion_done(&waiter.done));
  complete(&g.gate);
  wait_for_completion(&waiter.done);
  KEXPECT_TRUE(list_empty(&excl.pending));
}

// Unregistering a domain with a pending call warns and still clears the bit; a second
// unregister warns again.
KTEST_LATE(async, unregister_of_a_busy_domain_warns_and_clears) {
  static ASYNC_DOMAIN(dom);
  static struct gated_call g;
  gated_init(&g);
  async_schedule_domain(gated, &g, &dom);
  wait_for_completion(&g.entered);
  u64 from = log_seq_now();
  async_unregister_domain(&dom);
  KEXPECT_EQ(1, warnings_since(from));
  KEXPECT_EQ(0u, (unsigned)dom.registered);
  complete(&g.gate);
  async_synchronize_full_domain(&dom);
  from = log_seq_now();
  async_unregister_domain(&dom);
  KEXPECT_EQ(1, warnings_since(from));
  async_synchronize_full();
}

// The first call after boot gets cookie 1 (a suite of its own, so that its boot makes no other
// call first) and runs in a worker of the unbound pools, where
// current_is_async holds; it does not hold in the caller.
KTEST_LATE(async_first, call_gets_cookie_one_in_an_unbound_worker) {
  static struct call_record r;
  async_cookie_t c = async_schedule(record_call, &r);
  KEXPECT_EQ(1ull, c);
  async_synchronize_full();
  KASSERT_TRUE(r.ran);
  KEXPECT_EQ(1ull, r.cookie);
  KEXPECT_TRUE(r.is_async);
  KEXPECT_EQ(0, strncmp(r.comm, "kworker/u", 9));
  KEXPECT_TRUE(!current_is_async());
  KEXPECT_TRUE(current_flags() & PF_USED_ASYNC);
  KEXPECT_EQ(0, atomic_read(&async_entry_count));
}
