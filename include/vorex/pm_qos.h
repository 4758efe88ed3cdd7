// Power-management quality of service: per class of requirement (latency, throughput,
// bandwidth), the requests kernel users and user-space holders keep, and the aggregate that
// power-saving code must respect.
#pragma once

#include <vorex/list.h>
#include <vorex/plist.h>
#include <vorex/types.h>
#include <vorex/workqueue.h>

struct notifier_block;
struct blocking_notifier_head;
struct seq_file;

// The system-wide classes; 0 is no class (a request not added).
enum {
  PM_QOS_RESERVED = 0,
  PM_QOS_CPU_DMA_LATENCY,
  PM_QOS_NETWORK_LATENCY,
  PM_QOS_NETWORK_THROUGHPUT,
  PM_QOS_MEMORY_BANDWIDTH,
  PM_QOS_NUM_CLASSES,
};
static_assert(PM_QOS_CPU_DMA_LATENCY == 1 && PM_QOS_NETWORK_LATENCY == 2 && PM_QOS_NETWORK_THROUGHPUT == 3 &&
              PM_QOS_MEMORY_BANDWIDTH == 4 && PM_QOS_NUM_CLASSES == 5);

// How a list's requests combine. The underlying type is fixed, so a list set up with any other
// value is still valid to show (as "Unknown").
enum pm_qos_type : int { PM_QOS_UNITIALIZED = 0, PM_QOS_MAX = 1, PM_QOS_MIN = 2, PM_QOS_SUM = 3 };
static_assert(PM_QOS_MAX == 1 && PM_QOS_MIN == 2 && PM_QOS_SUM == 3);

// What a list operation does.
enum pm_qos_req_action { PM_QOS_ADD_REQ = 0, PM_QOS_UPDATE_REQ = 1, PM_QOS_REMOVE_REQ = 2 };
static_assert(PM_QOS_ADD_REQ == 0 && PM_QOS_UPDATE_REQ == 1 && PM_QOS_REMOVE_REQ == 2);

// A request value standing for the class default.
#define PM_QOS_DEFAULT_VALUE (-1)
// Defaults: 2000 s in microseconds for the latencies, 0 for throughput and bandwidth.
#define PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE (2000 * 1000 * 1000)
#define PM_QOS_NETWORK_LAT_DEFAULT_VALUE (2000 * 1000 * 1000)
#define PM_QOS_NETWORK_THROUGHPUT_DEFAULT_VALUE 0
#define PM_QOS_MEMORY_BANDWIDTH_DEFAULT_VALUE 0
static_assert(PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE == 2000000000 && PM_QOS_NETWORK_LAT_DEFAULT_VALUE == 2000000000 &&
              PM_QOS_NETWORK_THROUGHPUT_DEFAULT_VALUE == 0 && PM_QOS_MEMORY_BANDWIDTH_DEFAULT_VALUE == 0);

// One list of requests and its aggregate.
struct pm_qos_constraints {
  struct plist_head list;  // by ascending value
  s32 target_value;        // the aggregate, read without the lock
  s32 default_value;       // what a request of -1 stands for
  s32 no_constraint_value; // the aggregate of an empty list
  enum pm_qos_type type;
  struct blocking_notifier_head *notifiers;  // may be null
};

// A request, owned by its user; all zero before it is added and after it is removed.
struct pm_qos_request {
  struct plist_node node;  // priority: the requested value
  int pm_qos_class;        // 0: not added
  struct delayed_work work;  // the timed reset
};

// A list of flag requests and the OR of their flags.
struct pm_qos_flags_request {
  struct list_head node;
  s32 flags;
};
struct pm_qos_flags {
  struct list_head list;
  s32 effective_flags;
};

void pm_qos_add_request(struct pm_qos_request *req, int pm_qos_class, s32 value);
void pm_qos_update_request(struct pm_qos_request *req, s32 new_value);
// As update, then back to the default after timeout_us microseconds.
void pm_qos_update_request_timeout(struct pm_qos_request *req, s32 new_value, unsigned long timeout_us);
void pm_qos_remove_request(struct pm_qos_request *req);
bool pm_qos_request_active(struct pm_qos_request *req);
// The class's aggregate (without the lock).
int pm_qos_request(int pm_qos_class);
int pm_qos_add_notifier(int pm_qos_class, struct notifier_block *notifier);
int pm_qos_remove_notifier(int pm_qos_class, struct notifier_block *notifier);

// The list operation on any constraint list: 1 when the aggregate changed (and the notifiers were
// called with it), else 0. May sleep (the notifiers do).
int pm_qos_update_target(struct pm_qos_constraints *c, struct plist_node *node, enum pm_qos_req_action action,
                         int value);
s32 pm_qos_read_value(struct pm_qos_constraints *c);
// The flags operation: whether the effective flags changed.
bool pm_qos_update_flags(struct pm_qos_flags *pqf, struct pm_qos_flags_request *req, enum pm_qos_req_action action,
                         s32 val);

// The aggregate of a list, computed under the lock.
s32 pm_qos_get_value(struct pm_qos_constraints *c);
// A holder's write to a class device: 4 bytes are a binary value, anything else base-16 text.
// 0 and the value, or a negative errno.
int pm_qos_parse_write(const char *buf, size_t count, s32 *value);
// The debugfs text of one list.
int pm_qos_constraints_show(struct seq_file *s, struct pm_qos_constraints *c);
// The debugfs text of one class (the seq_file's private data is its class object).
int pm_qos_debug_show(struct seq_file *s, void *unused);

// The class objects: the list, the misc device and the name.
struct pm_qos_object;
struct pm_qos_object *pm_qos_class_object(int pm_qos_class);
