// The four system-wide quality-of-service classes: their requests (plain and timed), change
// notifiers, one misc device per class through which a user-space program holds a request while
// it keeps the device open, and the debugfs view.
#include <vorex/debugfs.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/init.h>
#include <vorex/jiffies.h>
#include <vorex/libfs.h>
#include <vorex/miscdevice.h>
#include <vorex/notifier.h>
#include <vorex/pm_qos.h>
#include <vorex/printk.h>
#include <vorex/seq_file.h>
#include <vorex/slab.h>
#include <vorex/string.h>
#include <vorex/uaccess.h>
#include <vorex/workqueue.h>

// Joins one class's request list to its misc device. The name is used both for the device and for
// the debugfs file.
struct pm_qos_object {
  struct pm_qos_constraints *constraints;
  struct miscdevice pm_qos_power_miscdev;
  const char *name;
};

// One chain per class. pm_qos_update_target calls it with the new aggregate only when that
// aggregate changes.
static BLOCKING_NOTIFIER_HEAD(cpu_dma_lat_notifier);
static BLOCKING_NOTIFIER_HEAD(network_lat_notifier);
static BLOCKING_NOTIFIER_HEAD(network_throughput_notifier);
static BLOCKING_NOTIFIER_HEAD(memory_bandwidth_notifier);

// The list starts empty and every value field starts at the class default. This class aggregates
// to the smallest request.
static struct pm_qos_constraints cpu_dma_constraints = {
    PLIST_HEAD_INIT(cpu_dma_constraints.list), PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE, PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE,
    PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE,          PM_QOS_MIN,                       &cpu_dma_lat_notifier,
};
static struct pm_qos_constraints network_lat_constraints = {
    PLIST_HEAD_INIT(network_lat_constraints.list), PM_QOS_NETWORK_LAT_DEFAULT_VALUE, PM_QOS_NETWORK_LAT_DEFAULT_VALUE,
    PM_QOS_NETWORK_LAT_DEFAULT_VALUE,              PM_QOS_MIN,                       &network_lat_notifier,
};
// Throughput aggregates to the largest request.
static struct pm_qos_constraints network_tput_constraints = {
    PLIST_HEAD_INIT(network_tput_constraints.list),
    PM_QOS_NETWORK_THROUGHPUT_DEFAULT_VALUE,
    PM_QOS_NETWORK_THROUGHPUT_DEFAULT_VALUE,
    PM_QOS_NETWORK_THROUGHPUT_DEFAULT_VALUE,
    PM_QOS_MAX,
    &network_throughput_notifier,
};
// Bandwidth aggregates to the sum of all requests.
static struct pm_qos_constraints memory_bw_constraints = {
    PLIST_HEAD_INIT(memory_bw_constraints.list),
    PM_QOS_MEMORY_BANDWIDTH_DEFAULT_VALUE,
    PM_QOS_MEMORY_BANDWIDTH_DEFAULT_VALUE,
    PM_QOS_MEMORY_BANDWIDTH_DEFAULT_VALUE,
    PM_QOS_SUM,
    &memory_bandwidth_notifier,
};

// Fills slot 0, the reserved class, so array indexes equal class numbers. It has no constraints
// and never gets a device, because every loop starts at PM_QOS_CPU_DMA_LATENCY.
static struct pm_qos_object null_pm_qos;
static struct pm_qos_object cpu_dma_pm_qos = {&cpu_dma_constraints, {}, "cpu_dma_latency"};
static struct pm_qos_object network_lat_pm_qos = {&network_lat_constraints, {}, "network_latency"};
static struct pm_qos_object network_throughput_pm_qos = {&network_tput_constraints, {}, "network_throughput"};
static struct pm_qos_object memory_bandwidth_pm_qos = {&memory_bw_constraints, {}, "memory_bandwidth"};

static struct pm_qos_object *pm_qos_array[PM_QOS_NUM_CLASSES] = {
    &null_pm_qos, &cpu_dma_pm_qos, &network_lat_pm_qos, &network_throughput_pm_qos, &memory_bandwidth_pm_qos,
};

// Gives nullptr for the reserved class and for anything at or above PM_QOS_NUM_CLASSES.
struct pm_qos_object *pm_qos_class_object(int pm_qos_class) {
  if (pm_qos_class <= PM_QOS_RESERVED || pm_qos_class >= PM_QOS_NUM_CLASSES) return nullptr;
  return pm_qos_array[pm_qos_class];
}

// Reads the cached target without taking pm_qos_lock. pm_qos_update_target stores that target at
// the end of every change.
int pm_qos_request(int pm_qos_class) { return pm_qos_read_value(pm_qos_array[pm_qos_class]->constraints); }

// Class 0 means inactive. Requests must therefore start zeroed, and pm_qos_remove_request zeroes
// them again.
bool pm_qos_request_active(struct pm_qos_request *req) { return req->pm_qos_class != 0; }

static void __pm_qos_update_request(struct pm_qos_request *req, s32 new_value) {
  // An equal value changes nothing, so the list is untouched and no notifier runs.
  if (new_value != req->node.priority)
    pm_qos_update_target(pm_qos_array[req->pm_qos_class]->constraints, &req->node, PM_QOS_UPDATE_REQ, new_value);
}

// The timed reset: back to the class default.
static void pm_qos_work_fn(struct work_struct *work) {
  // The request is recovered from its embedded delayed work.
  struct pm_qos_request *req = container_of(to_delayed_work(work), struct pm_qos_request, work);
  __pm_qos_update_request(req, PM_QOS_DEFAULT_VALUE);
}

void pm_qos_add_request(struct pm_qos_request *req, int pm_qos_class, s32 value) {
  if (!req) return;
  if (pm_qos_request_active(req)) {
    WARN(1, "pm_qos_add_request() called for already added request\n");
    return;
  }
  // The class is set before the node is added, so the request reads as active from here on.
  req->pm_qos_class = pm_qos_class;
  INIT_DELAYED_WORK(&req->work, pm_qos_work_fn);
  pm_qos_update_target(pm_qos_array[pm_qos_class]->constraints, &req->node, PM_QOS_ADD_REQ, value);
}

void pm_qos_update_request(struct pm_qos_request *req, s32 new_value) {
  if (!req) return;
  if (!pm_qos_request_active(req)) {
    WARN(1, "pm_qos_update_request() called for unknown object\n");
    return;
  }
  // Early in boot there is no workqueue, and so no timed reset to cancel.
  if (system_wq) cancel_delayed_work_sync(&req->work);
  __pm_qos_update_request(req, new_value);
}

void pm_qos_update_request_timeout(struct pm_qos_request *req, s32 new_value, unsigned long timeout_us) {
  if (!req) return;
  if (!pm_qos_request_active(req)) {
    WARN(1, "%s called for unknown object.", "pm_qos_update_request_timeout");
    return;
  }
  cancel_delayed_work_sync(&req->work);
  __pm_qos_update_request(req, new_value);
  // For example, timeout_us=2000 resets the request to the class default about 2 ms later, unless
  // an update or removal cancels the reset first.
  queue_delayed_work(system_wq, &req->work, __usecs_to_jiffies((unsigned int)timeout_us));
}

void pm_qos_remove_request(struct pm_qos_request *req) {
  if (!req) return;
  if (!pm_qos_request_active(req)) {
    WARN(1, "pm_qos_remove_request() called for unknown object\n");
    return;
  }
  // The reset is cancelled before the node leaves the list. The struct is then zeroed, so it can
  // be added again.
  cancel_delayed_work_sync(&req->work);
  pm_qos_update_target(pm_qos_array[req->pm_qos_class]->constraints, &req->node, PM_QOS_REMOVE_REQ,
                       PM_QOS_DEFAULT_VALUE);
  memset(req, 0, sizeof(*req));
}

int pm_qos_add_notifier(int pm_qos_class, struct notifier_block *notifier) {
  return blocking_notifier_chain_register(pm_qos_array[pm_qos_class]->constraints->notifiers, notifier);
}

int pm_qos_remove_notifier(int pm_qos_class, struct notifier_block *notifier) {
  return blocking_notifier_chain_unregister(pm_qos_array[pm_qos_class]->constraints->notifiers, notifier);
}

// ---- the class devices ----

static int find_pm_qos_object_by_minor(int minor) {
  // Returns the class whose device owns this minor, or -1 if none does.
  for (int i = PM_QOS_CPU_DMA_LATENCY; i < PM_QOS_NUM_CLASSES; i++)
    if (minor == pm_qos_array[i]->pm_qos_power_miscdev.minor) return i;
  return -1;
}

// Each open holds its own request at the class default until release. An unknown minor gives
// -EPERM.
static int pm_qos_power_open(struct inode *inode, struct file *filp) {
  int pm_qos_class = find_pm_qos_object_by_minor((int)iminor(inode));
  if (pm_qos_class < PM_QOS_CPU_DMA_LATENCY) return -EPERM;
  struct pm_qos_request *req = static_cast<struct pm_qos_request *>(kzalloc(sizeof(*req), GFP_KERNEL));
  if (!req) return -ENOMEM;
  pm_qos_add_request(req, pm_qos_class, PM_QOS_DEFAULT_VALUE);
  filp->private_data = req;
  return 0;
}

static int pm_qos_power_release(struct inode *, struct file *filp) {
  struct pm_qos_request *req = static_cast<struct pm_qos_request *>(filp->private_data);
  // Removes the holder's request before the memory is freed.
  pm_qos_remove_request(req);
  kfree(req);
  return 0;
}

static ssize_t pm_qos_power_read(struct file *filp, char *buf, size_t count, loff_t *f_pos) {
  struct pm_qos_request *req = static_cast<struct pm_qos_request *>(filp->private_data);
  if (!req || !pm_qos_request_active(req)) return -EINVAL;
  // The aggregate is computed under pm_qos_lock, not read from the cached target. It is returned
  // as four raw bytes. f_pos advances, so a second read returns 0 bytes.
  s32 value = pm_qos_get_value(pm_qos_array[req->pm_qos_class]->constraints);
  return simple_read_from_buffer(buf, count, f_pos, &value, sizeof(s32));
}

static ssize_t pm_qos_power_write(struct file *filp, const char *buf, size_t count, loff_t *) {
  char kbuf[64];
  // At most 63 bytes are copied.
  size_t n = count < sizeof(kbuf) ? count : sizeof(kbuf) - 1;
  if (copy_from_user(kbuf, buf, n)) return -EFAULT;
  s32 value;
  // A 4-byte write is taken as a binary value, so "100\n" is binary, not text. Any other length is
  // parsed as hexadecimal text: "1f\n" (3 bytes) becomes 31.
  int ret = pm_qos_parse_write(kbuf, count == sizeof(s32) ? count : n, &value);
  if (ret) return ret;
  pm_qos_update_request(static_cast<struct pm_qos_request *>(filp->private_data), value);
  // The full count is reported as written, even when only 63 bytes were used.
  return (ssize_t)count;
}

static const struct file_operations pm_qos_power_fops = {
    .llseek = noop_llseek,
    .read = pm_qos_power_read,
    .write = pm_qos_power_write,
    .open = pm_qos_power_open,
    .release = pm_qos_power_release,
};

// ---- debugfs ----

int pm_qos_debug_show(struct seq_file *s, void *) {
  // s->priv is the class object that pm_qos_power_init passed to debugfs_create_file.
  struct pm_qos_object *qos = static_cast<struct pm_qos_object *>(s->priv);
  if (!qos) {
    pr_err("%s: bad qos param!\n", __func__);
    return -EINVAL;
  }
  if (!qos->constraints) {
    pr_err("%s: Bad constraints on qos?\n", __func__);
    return -EINVAL;
  }
  return pm_qos_constraints_show(s, qos->constraints);
}

static int pm_qos_dbg_open(struct inode *inode, struct file *file) {
  return single_open(file, pm_qos_debug_show, inode->i_private);
}

static const struct file_operations pm_qos_debug_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = pm_qos_dbg_open,
    .release = single_release,
};

// For every real class, this sets up a dynamic-minor misc device and, when the directory exists, a
// debugfs file. A registration failure stops the loop. Classes already registered keep their
// devices, and later classes get none.
static int __init pm_qos_power_init() {
  struct dentry *d = debugfs_create_dir("pm_qos", nullptr);
  for (int i = PM_QOS_CPU_DMA_LATENCY; i < PM_QOS_NUM_CLASSES; i++) {
    struct pm_qos_object *qos = pm_qos_array[i];
    qos->pm_qos_power_miscdev.minor = MISC_DYNAMIC_MINOR;
    qos->pm_qos_power_miscdev.name = qos->name;
    qos->pm_qos_power_miscdev.fops = &pm_qos_power_fops;
    if (!IS_ERR_OR_NULL(d)) debugfs_create_file(qos->name, 0444, d, qos, &pm_qos_debug_fops);
    int ret = misc_register(&qos->pm_qos_power_miscdev);
    if (ret < 0) {
      pr_err("pm_qos_param: %s setup failed\n", qos->name);
      return ret;
    }
  }
  return 0;
}
late_initcall(pm_qos_power_init);
