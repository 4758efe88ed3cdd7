// In-kernel checks of the quality-of-service classes: holders and notifications, timed requests
// on the system workqueue, warnings for requests that are not added, and the debug text.
#include <vorex/errno.h>
#include <vorex/ktest.h>
#include <vorex/notifier.h>
#include <vorex/pm_qos.h>
#include <vorex/seq_file.h>
#include <vorex/string.h>

#include "log_scan.h"
#include "freezer_support.h"
#include "wait_until.h"

namespace {

// Embeds the notifier block so that count() can get back to its Counter with container_of; the
// fields are volatile so each check rereads values written by the callback, which for a timed
// reset runs from the workqueue.
struct Counter {
  struct notifier_block nb;
  volatile int calls;
  volatile long last;
};

// Counts each notification and keeps the class's new aggregate value, which the chain passes as
// `value`; NOTIFY_OK lets the chain go on to later notifiers.
int count(struct notifier_block *nb, unsigned long value, void *) {
  Counter *c = container_of(nb, Counter, nb);
  c->calls = c->calls + 1;
  c->last = (long)value;
  return NOTIFY_OK;
}

const char *debug_text(int pm_qos_class) {
  static char buf[512];
  struct seq_file m = {};
  m.buf = buf;
  m.size = sizeof(buf) - 1;
  m.priv = pm_qos_class_object(pm_qos_class);
  pm_qos_debug_show(&m, nullptr);
  buf[m.count] = '\0';
  return buf;
}

}  // namespace

// CPU DMA latency takes the minimum of its requests; with none it reports its default of
// 2000000000.
KTEST_LATE(pm_qos, holders_and_notifications) {
  Counter c = {};
  c.nb.notifier_call = count;
  KASSERT_EQ(0, pm_qos_add_notifier(PM_QOS_CPU_DMA_LATENCY, &c.nb));
  KEXPECT_EQ(2000000000, pm_qos_request(PM_QOS_CPU_DMA_LATENCY));
  KEXPECT_STR("Empty!\n", debug_text(PM_QOS_CPU_DMA_LATENCY));

  static struct pm_qos_request a, b;
  pm_qos_add_request(&a, PM_QOS_CPU_DMA_LATENCY, 0x100);
  pm_qos_add_request(&b, PM_QOS_CPU_DMA_LATENCY, 0x20);
  KEXPECT_TRUE(pm_qos_request_active(&a));
  // min(0x100, 0x20) is 0x20; the debug text shows the values in decimal (32, 256), smallest
  // first.
  KEXPECT_EQ(0x20, pm_qos_request(PM_QOS_CPU_DMA_LATENCY));
  KEXPECT_STR("1: 32: Active\n2: 256: Active\nType=Minimum, Value=32, Requests: active=2 / total=2\n",
                debug_text(PM_QOS_CPU_DMA_LATENCY));
  // The value a request already holds: no list operation, no notification.
  int calls = c.calls;
  pm_qos_update_request(&b, 0x20);
  KEXPECT_EQ(calls, c.calls);

  // With b gone only a remains, so the aggregate rises to 0x100 and the notifier fires exactly
  // once with that value.
  pm_qos_remove_request(&b);
  KEXPECT_EQ(0x100, pm_qos_request(PM_QOS_CPU_DMA_LATENCY));
  KEXPECT_EQ(calls + 1, c.calls);
  KEXPECT_EQ(0x100, c.last);
  KEXPECT_TRUE(!(pm_qos_request_active(&b)));

  // A second remove warns and changes nothing.
  u64 from = log_seq_now();
  pm_qos_remove_request(&b);
  bool warned = false;
  // Scans only the records logged after `from`, and looks for the warning within each record's own
  // length.
  log_each_since(from, [&](const char *text, size_t len) {
    if (len >= 16 && strnstr(text, "pm_qos_remove_request() called for unknown object", len)) warned = true;
  });
  KEXPECT_TRUE(warned);
  KEXPECT_EQ(0x100, pm_qos_request(PM_QOS_CPU_DMA_LATENCY));
  KEXPECT_EQ(calls + 1, c.calls);

  // Once the last request is gone, the class falls back to its default.
  pm_qos_remove_request(&a);
  KEXPECT_EQ(2000000000, pm_qos_request(PM_QOS_CPU_DMA_LATENCY));
  KEXPECT_EQ(0, pm_qos_remove_notifier(PM_QOS_CPU_DMA_LATENCY, &c.nb));
}

// A timed request holds its value until the timeout, after which the value returns to the default;
// that is two notifications, one for 50 and one for the reset.
KTEST_LATE(pm_qos, timed_request_returns_to_the_default) {
  Counter c = {};
  c.nb.notifier_call = count;
  KASSERT_EQ(0, pm_qos_add_notifier(PM_QOS_NETWORK_LATENCY, &c.nb));
  static struct pm_qos_request r;
  // Added at the default value, the aggregate does not change, so no notification is sent.
  pm_qos_add_request(&r, PM_QOS_NETWORK_LATENCY, PM_QOS_DEFAULT_VALUE);
  KEXPECT_EQ(0, c.calls);
  pm_qos_update_request_timeout(&r, 50, 100);
  KEXPECT_EQ(50, pm_qos_request(PM_QOS_NETWORK_LATENCY));
  KEXPECT_WITHIN(20, pm_qos_request(PM_QOS_NETWORK_LATENCY) == 2000000000);
  KEXPECT_EQ(2, c.calls);
  KEXPECT_EQ(2000000000, c.last);
  // An update cancels a pending reset: the new value stays.
  pm_qos_update_request_timeout(&r, 60, 1000 * 1000);
  pm_qos_update_request(&r, 70);
  schedule_timeout_uninterruptible(5);
  KEXPECT_EQ(70, pm_qos_request(PM_QOS_NETWORK_LATENCY));
  pm_qos_remove_request(&r);
  KEXPECT_EQ(0, pm_qos_remove_notifier(PM_QOS_NETWORK_LATENCY, &c.nb));
}

// Memory bandwidth sums its requests: the default request adds 0 and is listed as Default, not
// active, so the sum is 7. Network throughput takes the largest value.
KTEST_LATE(pm_qos, sum_and_maximum_classes) {
  static struct pm_qos_request bw1, bw2, tp;
  pm_qos_add_request(&bw1, PM_QOS_MEMORY_BANDWIDTH, PM_QOS_DEFAULT_VALUE);
  pm_qos_add_request(&bw2, PM_QOS_MEMORY_BANDWIDTH, 7);
  KEXPECT_EQ(7, pm_qos_request(PM_QOS_MEMORY_BANDWIDTH));
  KEXPECT_STR("1: 0: Default\n2: 7: Active\nType=Sum, Value=7, Requests: active=1 / total=2\n",
                debug_text(PM_QOS_MEMORY_BANDWIDTH));
  pm_qos_add_request(&tp, PM_QOS_NETWORK_THROUGHPUT, 300);
  KEXPECT_EQ(300, pm_qos_request(PM_QOS_NETWORK_THROUGHPUT));
  // Adding twice warns and leaves the request as it was.
  pm_qos_add_request(&tp, PM_QOS_NETWORK_THROUGHPUT, 5);
  KEXPECT_EQ(300, pm_qos_request(PM_QOS_NETWORK_THROUGHPUT));
  pm_qos_remove_request(&bw1);
  pm_qos_remove_request(&bw2);
  pm_qos_remove_request(&tp);
  // Once emptied, these two classes report 0, while CPU DMA latency reports 2000000000.
  KEXPECT_EQ(0, pm_qos_request(PM_QOS_MEMORY_BANDWIDTH));
  KEXPECT_EQ(0, pm_qos_request(PM_QOS_NETWORK_THROUGHPUT));
  // Null requests do nothing.
  pm_qos_add_request(nullptr, PM_QOS_CPU_DMA_LATENCY, 1);
  pm_qos_update_request(nullptr, 1);
  pm_qos_remove_request(nullptr);
  KEXPECT_EQ(2000000000, pm_qos_request(PM_QOS_CPU_DMA_LATENCY));
}
