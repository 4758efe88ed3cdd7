// Binding drivers to devices: probing, attaching from either side, unbinding, and deferred
// probing, which parks a device whose driver asked to be tried later and retries it each time
// another device binds.
//
// Lock order: parent device lock, device lock, deferred_probe_mutex; the mutex is never held
// across a probe.
#include <vorex/async.h>
#include <vorex/atomic.h>
#include <vorex/bug.h>
#include <vorex/device.h>
#include <vorex/errno.h>
#include <vorex/init.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/wait.h>
#include <vorex/workqueue.h>

#include "base.h"

// Guards both deferred lists and each device's deferred_probe link. It is taken only around list
// changes and never held while a probe runs.
static DEFINE_MUTEX(deferred_probe_mutex);
// Holds devices parked since the last trigger. They wait here until something binds or probing is
// unblocked.
static LIST_HEAD(deferred_probe_pending_list);
// Holds the devices a trigger has handed to the worker. The worker empties it one device at a
// time.
static LIST_HEAD(deferred_probe_active_list);
// Counts triggers, so really_probe can tell whether a binding happened while its own probe ran.
static atomic_t deferred_trigger_count = ATOMIC_INIT(0);
// An ordered workqueue, so at most one retry pass runs at a time.
static struct workqueue_struct *deferred_wq;
// Stays false until the late initcall. Until then triggers do nothing and parked devices pile up
// on the pending list.
static bool driver_deferred_probe_enable;
// While set, really_probe parks every device instead of probing it.
static bool defer_all_probes;

// Counts probes that have passed the blocking check and not yet finished; wait_for_device_probe
// sleeps until it reaches 0.
static atomic_t probe_count = ATOMIC_INIT(0);
static DECLARE_WAIT_QUEUE_HEAD(probe_waitqueue);

// ---- Deferred probe ----

static void deferred_probe_work_func(struct work_struct *) {
  mutex_lock(&deferred_probe_mutex);
  // The list is re-read on each turn because a probe inside the loop can bind a device, and the
  // trigger that follows splices more devices in.
  while (!list_empty(&deferred_probe_active_list)) {
    struct device_private *priv = list_first_entry(&deferred_probe_active_list, struct device_private, deferred_probe);
    // The reference keeps the device alive once the mutex is dropped. The mutex must be dropped
    // because the probe path parks and triggers, and both take this same mutex.
    struct device *dev = get_device(priv->device);
    // Emptying the link lets driver_deferred_probe_add park the device again if this retry defers
    // once more.
    list_del_init(&priv->deferred_probe);
    mutex_unlock(&deferred_probe_mutex);
    device_pm_move_last(dev);
    bus_probe_device(dev);
    mutex_lock(&deferred_probe_mutex);
    put_device(dev);
  }
  mutex_unlock(&deferred_probe_mutex);
}
static DECLARE_WORK(deferred_probe_work, deferred_probe_work_func);

static void driver_deferred_probe_add(struct device *dev) {
  mutex_guard g(&deferred_probe_mutex);
  // An empty link means the device is on neither list, so a device already parked is never queued
  // twice.
  if (list_empty(&dev->p->deferred_probe)) list_add_tail(&dev->p->deferred_probe, &deferred_probe_pending_list);
}

void driver_deferred_probe_del(struct device *dev) {
  // Without private data the device has no link and so cannot be parked.
  if (!dev->p) return;
  mutex_guard g(&deferred_probe_mutex);
  list_del_init(&dev->p->deferred_probe);
}

void driver_deferred_probe_trigger() {
  // Before the initcall runs this returns early; the initcall's own trigger picks up everything
  // parked so far.
  if (!__atomic_load_n(&driver_deferred_probe_enable, __ATOMIC_ACQUIRE)) return;
  {
    mutex_guard g(&deferred_probe_mutex);
    // The count is raised under the same mutex as the splice. A probe that sees the new count
    // therefore knows its device will be covered by a later pass.
    atomic_inc(&deferred_trigger_count);
    list_splice_tail_init(&deferred_probe_pending_list, &deferred_probe_active_list);
  }
  // Queuing work that is already pending adds nothing. The running worker loops until the active
  // list is empty, so freshly spliced devices are still retried.
  queue_work(deferred_wq, &deferred_probe_work);
}

void device_block_probing() {
  // The flag is set before waiting, so new probes park while those already running finish.
  __atomic_store_n(&defer_all_probes, true, __ATOMIC_RELEASE);
  wait_for_device_probe();
}

void device_unblock_probing() {
  __atomic_store_n(&defer_all_probes, false, __ATOMIC_RELEASE);
  // Devices parked while probing was blocked are retried at once.
  driver_deferred_probe_trigger();
}

// Everything deferred during start-up is retried before start-up goes on.
static int __init deferred_probe_initcall() {
  // The queue must exist before the enable flag is set, because any trigger after that point
  // queues work on it.
  deferred_wq = alloc_ordered_workqueue("deferwq", WQ_MEM_RECLAIM);
  if (WARN_ON(!deferred_wq)) return -ENOMEM;
  __atomic_store_n(&driver_deferred_probe_enable, true, __ATOMIC_RELEASE);
  driver_deferred_probe_trigger();
  // Waits for the retry pass, so start-up goes on only after it has run.
  flush_workqueue(deferred_wq);
  return 0;
}
late_initcall(deferred_probe_initcall);

// ---- Binding ----

bool device_is_bound(struct device *dev) { return dev->p && klist_node_attached(&dev->p->knode_driver); }

static void driver_bound(struct device *dev) {
  if (device_is_bound(dev)) {
    printk(KERN_WARNING "%s: device %s already bound\n", "driver_bound", kobject_name(&dev->kobj));
    return;
  }
  // Each binding is appended, so the tail of the driver's list is its newest device; driver_detach
  // relies on this.
  klist_add_tail(&dev->p->knode_driver, &dev->driver->p->klist_devices);
  driver_deferred_probe_del(dev);
  // Another device bound: whatever waited for it may probe now.
  driver_deferred_probe_trigger();
  bus_notify(dev, BUS_NOTIFY_BOUND_DRIVER);
}

static int driver_sysfs_add(struct device *dev) {
  bus_notify(dev, BUS_NOTIFY_BIND_DRIVER);
  int ret = sysfs_create_link(&dev->driver->p->kobj, &dev->kobj, kobject_name(&dev->kobj));
  if (ret == 0) {
    ret = sysfs_create_link(&dev->kobj, &dev->driver->p->kobj, "driver");
    // The first link is removed again if the second fails, so no half-linked state is left.
    if (ret) sysfs_remove_link(&dev->driver->p->kobj, kobject_name(&dev->kobj));
  }
  return ret;
}

static void driver_sysfs_remove(struct device *dev) {
  struct device_driver *drv = dev->driver;
  if (drv) {
    sysfs_remove_link(&drv->p->kobj, kobject_name(&dev->kobj));
    sysfs_remove_link(&dev->kobj, "driver");
  }
}

// Expects dev->driver to be set already; it only adds the links and marks the device bound, with
// no probe.
int device_bind_driver(struct device *dev) {
  int ret = driver_sysfs_add(dev);
  if (!ret)
    driver_bound(dev);
  else
    bus_notify(dev, BUS_NOTIFY_DRIVER_NOT_BOUND);
  return ret;
}

static int really_probe(struct device *dev, struct device_driver *drv) {
  int ret;
  // Snapshot before the probe. For example, the count is 5 here and another device binds
  // mid-probe, making it 6. If this probe then defers, 5 != 6 triggers a retry; without it the
  // device would wait for some later binding.
  int local_trigger_count = atomic_read(&deferred_trigger_count);
  if (__atomic_load_n(&defer_all_probes, __ATOMIC_ACQUIRE)) {
    // Probing is blocked (system sleep): the device waits for the unblock.
    driver_deferred_probe_add(dev);
    return -EPROBE_DEFER;
  }
  // Raised only after the block check, so a parked device never holds up wait_for_device_probe.
  atomic_inc(&probe_count);
  WARN_ON(!list_empty(&dev->devres_head));
  dev->driver = drv;
  // A link failure unwinds through probe_failed and is reported as not bound (0).
  if (driver_sysfs_add(dev)) {
    printk(KERN_ERR "%s: driver_sysfs_add(%s) failed\n", "really_probe", dev_name(dev));
    ret = 0;
    goto probe_failed;
  }
  if (dev->pm_domain && dev->pm_domain->activate) {
    ret = dev->pm_domain->activate(dev);
    if (ret) goto probe_failed;
  }
  // A parent stays ahead of the children its probe creates.
  devices_kset_move_last(dev);
  // A bus probe takes precedence over the driver's. With neither, the device binds with no probe
  // call.
  if (dev->bus->probe)
    ret = dev->bus->probe(dev);
  else if (drv->probe)
    ret = drv->probe(dev);
  else
    ret = 0;
  if (ret) goto probe_failed;
  if (dev->pm_domain && dev->pm_domain->sync) dev->pm_domain->sync(dev);
  driver_bound(dev);
  // 1 means bound. Every failure below returns 0; -EPROBE_DEFER is returned only by the blocking
  // path above.
  ret = 1;
  goto done;

probe_failed:
  bus_notify(dev, BUS_NOTIFY_DRIVER_NOT_BOUND);
  // Managed resources the failed probe acquired are released before the driver pointer is cleared.
  devres_release_all(dev);
  driver_sysfs_remove(dev);
  dev->driver = nullptr;
  dev_set_drvdata(dev, nullptr);
  if (dev->pm_domain && dev->pm_domain->dismiss) dev->pm_domain->dismiss(dev);
  pm_runtime_reinit(dev);
  switch (ret) {
  case -EPROBE_DEFER:
    driver_deferred_probe_add(dev);
    // A binding during this probe may have been what it waited for: retry now.
    if (local_trigger_count != atomic_read(&deferred_trigger_count)) driver_deferred_probe_trigger();
    break;
  // A driver that finds no device of its kind fails quietly.
  case -ENODEV:
  case -ENXIO:
    break;
  default:
    printk(KERN_WARNING "%s: probe of %s failed with error %d\n", drv->name, dev_name(dev), ret);
  }
  ret = 0;
done:
  atomic_dec(&probe_count);
  // Every finished probe wakes all waiters; each waiter checks the count again.
  wake_up_all(&probe_waitqueue);
  return ret;
}

// Returns -EBUSY while any probe is in flight, otherwise 0.
int driver_probe_done() { return atomic_read(&probe_count) ? -EBUSY : 0; }

void wait_for_device_probe() {
  // Retries already triggered run first, since they too raise probe_count.
  if (__atomic_load_n(&driver_deferred_probe_enable, __ATOMIC_ACQUIRE)) flush_workqueue(deferred_wq);
  DEFINE_WAIT(wait);
  for (;;) {
    // Joining the queue before reading the count means a wake-up between the check and schedule()
    // is not lost.
    prepare_to_wait(&probe_waitqueue, &wait, TASK_UNINTERRUPTIBLE);
    if (atomic_read(&probe_count) == 0) break;
    schedule();
  }
  finish_wait(&probe_waitqueue, &wait);
  // Also waits for the asynchronous attach helpers.
  async_synchronize_full();
}

int driver_probe_device(struct device_driver *drv, struct device *dev) {
  // A device not yet added to sysfs is turned away with -ENODEV.
  if (!dev->kobj.state_in_sysfs) return -ENODEV;
  // Holds a usage count on the parent for the probe without resuming it.
  if (dev->parent) pm_runtime_get_noresume(dev->parent);
  int ret = really_probe(dev, drv);
  if (dev->parent) pm_runtime_put_noidle(dev->parent);
  return ret;
}

bool driver_allows_async_probing(struct device_driver *drv) {
  switch (drv->probe_type) {
  case PROBE_PREFER_ASYNCHRONOUS:
    return true;
  case PROBE_FORCE_SYNCHRONOUS:
    return false;
  default:
    // Built-in drivers of the default kind probe in order.
    return false;
  }
}

struct device_attach_data {
  struct device *dev;
  bool check_async;  // filter drivers by their asynchronous preference
  bool want_async;   // the preference wanted when filtering
  bool have_async;   // out: a matching driver prefers asynchronous probing
};

static int driver_match_device(struct device_driver *drv, struct device *dev) {
  return drv->bus->match ? drv->bus->match(dev, drv) : 1;
}

static int __device_attach_driver(struct device_driver *drv, void *_data) {
  auto *data = static_cast<struct device_attach_data *>(_data);
  struct device *dev = data->dev;
  // A driver set by an earlier step of the walk stops further matching with -EBUSY.
  if (dev->driver) return -EBUSY;
  int ret = driver_match_device(drv, dev);
  if (ret == 0) return 0;
  // A match that asks for deferral parks the device and still falls through to a probe attempt. If
  // that probe binds, driver_bound takes the device off the list again.
  if (ret == -EPROBE_DEFER) {
    // Parked, and the probe is still tried.
    driver_deferred_probe_add(dev);
  } else if (ret < 0) {
    return ret;
  }
  bool async_allowed = driver_allows_async_probing(drv);
  // Recorded even when the filter below skips the driver, so __device_attach knows an asynchronous
  // pass is needed.
  if (async_allowed) data->have_async = true;
  // With filtering on, only drivers whose preference equals want_async are probed. The synchronous
  // pass uses false, the helper uses true.
  if (data->check_async && async_allowed != data->want_async) return 0;
  return driver_probe_device(drv, dev);
}

static void __device_attach_async_helper(void *_dev, async_cookie_t) {
  auto *dev = static_cast<struct device *>(_dev);
  // Filters for drivers that prefer asynchronous probing, the ones the synchronous pass skipped.
  struct device_attach_data data = {dev, true, true, false};
  device_lock(dev);
  if (dev->parent) pm_runtime_get_noresume(dev->parent);
  bus_for_each_drv(dev->bus, nullptr, &data, __device_attach_driver);
  if (dev->parent) pm_runtime_put_noidle(dev->parent);
  device_unlock(dev);
  // Drops the reference __device_attach took before scheduling this helper.
  put_device(dev);
}

static int __device_attach(struct device *dev, bool allow_async) {
  int ret = 0;
  device_lock(dev);
  // A driver set in advance is bound without a probe. If that binding fails, dev->driver is
  // cleared and 0 is returned.
  if (dev->driver) {
    if (device_is_bound(dev)) {
      ret = 1;
    } else {
      ret = device_bind_driver(dev);
      if (ret == 0) {
        ret = 1;
      } else {
        dev->driver = nullptr;
        ret = 0;
      }
    }
  } else {
    // check_async follows allow_async: with it on, this pass probes only drivers that do not
    // prefer asynchronous probing.
    struct device_attach_data data = {dev, allow_async, false, false};
    if (dev->parent) pm_runtime_get_noresume(dev->parent);
    ret = bus_for_each_drv(dev->bus, nullptr, &data, __device_attach_driver);
    // Only when the walk ended with no error and no binding.
    if (!ret && allow_async && data.have_async) {
      // The preferring drivers are tried off the start-up path, with a reference of their own.
      get_device(dev);
      async_schedule(__device_attach_async_helper, dev);
    }
    if (dev->parent) pm_runtime_put_noidle(dev->parent);
  }
  device_unlock(dev);
  return ret;
}

// No filtering, so every driver is probed synchronously.
int device_attach(struct device *dev) { return __device_attach(dev, false); }

void device_initial_probe(struct device *dev) { __device_attach(dev, true); }

static int __driver_attach(struct device *dev, void *data) {
  auto *drv = static_cast<struct device_driver *>(data);
  // Matching is done before any lock is taken; only matching devices are locked.
  int ret = driver_match_device(drv, dev);
  if (ret == 0) return 0;
  if (ret == -EPROBE_DEFER) {
    driver_deferred_probe_add(dev);
  } else if (ret < 0) {
    return ret;
  }
  // Locks the parent before the device, per the file's lock order.
  if (dev->parent) device_lock(dev->parent);
  device_lock(dev);
  if (!dev->driver) driver_probe_device(drv, dev);
  device_unlock(dev);
  if (dev->parent) device_unlock(dev->parent);
  // Returns 0 whatever the probe did, so the walk goes on to every device on the bus.
  return 0;
}

int driver_attach(struct device_driver *drv) { return bus_for_each_dev(drv->bus, nullptr, drv, __driver_attach); }

// ---- Unbinding ----

static void __device_release_driver(struct device *dev) {
  struct device_driver *drv = dev->driver;
  if (!drv) return;
  // Waits for asynchronous attach work before the driver is torn down.
  if (driver_allows_async_probing(drv)) async_synchronize_full();
  pm_runtime_get_noresume(dev);
  driver_sysfs_remove(dev);
  bus_notify(dev, BUS_NOTIFY_UNBIND_DRIVER);
  pm_runtime_put_noidle(dev);
  // A bus remove takes precedence over the driver's, as in probing.
  if (dev->bus && dev->bus->remove)
    dev->bus->remove(dev);
  else if (drv->remove)
    drv->remove(dev);
  // Runs after remove, so the driver's remove can still use its managed resources.
  devres_release_all(dev);
  dev->driver = nullptr;
  dev_set_drvdata(dev, nullptr);
  if (dev->pm_domain && dev->pm_domain->dismiss) dev->pm_domain->dismiss(dev);
  pm_runtime_reinit(dev);
  // Unlinking from the driver's list last lets driver_detach's loop move on.
  klist_remove(&dev->p->knode_driver);
  bus_notify(dev, BUS_NOTIFY_UNBOUND_DRIVER);
}

void device_release_driver(struct device *dev) {
  device_lock(dev);
  __device_release_driver(dev);
  device_unlock(dev);
}

void driver_detach(struct device_driver *drv) {
  for (;;) {
    struct device *dev;
    {
      // The reference is taken under the list lock, and the lock is dropped before the sleeping
      // device locks are taken.
      spin_guard g(&drv->p->klist_devices.lock);
      if (list_empty(&drv->p->klist_devices.list)) return;
      // The most recently bound goes first.
      struct klist_node *n = list_last_entry(&drv->p->klist_devices.list, struct klist_node, link);
      dev = get_device(to_device_private_driver(n)->device);
    }
    if (dev->parent) device_lock(dev->parent);
    device_lock(dev);
    // Rechecked under the lock, since another path may have unbound the device meanwhile.
    if (dev->driver == drv) __device_release_driver(dev);
    device_unlock(dev);
    if (dev->parent) device_unlock(dev->parent);
    put_device(dev);
  }
}
