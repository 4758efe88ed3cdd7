// Stand-ins for the driver core, which is not built yet.
#include <vorex/device.h>
#include <vorex/init.h>
#include <vorex/moduleparam.h>
#include <vorex/standin.h>

VX_STANDIN_STEP(drivers/base, driver_init)

VX_STANDIN_EARLY_PARAM(drivers/base, "sysfs.deprecated", standin_sysfs_deprecated);
VX_STANDIN_SETUP(drivers/base, "devtmpfs.mount=", standin_devtmpfs_mount);

VX_STANDIN(drivers/base) char param_firmware_class__path_buf[256];
static const struct param_string param_firmware_class__path_str = {256, param_firmware_class__path_buf};

VX_STANDIN_PARAM(drivers/base, "firmware_class.path", &param_ops_string, 0644, 0, &param_firmware_class__path_str);

// The platform bus: no bus or driver binding yet. Devices come from a fixed pool and each added
// one is recorded (and printed at debug level) so the platform set-up can be checked.
#include <vorex/errno.h>
#include <vorex/platform_device.h>
#include <vorex/string.h>

#define STANDIN_PDEV_MAX 48
#define STANDIN_PDEV_RES 4
#define STANDIN_PDEV_DATA 256

struct standin_pdev_slot {
  struct platform_device pdev;
  struct resource res[STANDIN_PDEV_RES];
  u64 data[STANDIN_PDEV_DATA / 8];
  bool used;
  bool added;
};
static struct standin_pdev_slot standin_pdev_pool[STANDIN_PDEV_MAX];

// Added devices in the order they were added; a test may reset the count.
VX_STANDIN(drivers/base) struct platform_device *standin_platform_devices[STANDIN_PDEV_MAX];
VX_STANDIN(drivers/base) int standin_nr_platform_devices;

static struct standin_pdev_slot *standin_slot(struct platform_device *pdev) {
  return reinterpret_cast<struct standin_pdev_slot *>(pdev);
}

VX_STANDIN(drivers/base) struct platform_device *platform_device_alloc(const char *name, int id) {
  for (auto &s : standin_pdev_pool) {
    if (s.used) continue;
    memset(&s, 0, sizeof(s));
    s.used = true;
    s.pdev.name = name;
    s.pdev.id = id;
    return &s.pdev;
  }
  return nullptr;
}

VX_STANDIN(drivers/base) int platform_device_add_resources(struct platform_device *pdev,
                                                            const struct resource *res, unsigned int num) {
  if (num > STANDIN_PDEV_RES) return -ENOMEM;
  struct standin_pdev_slot *s = standin_slot(pdev);
  memcpy(s->res, res, num * sizeof(*res));
  pdev->resource = s->res;
  pdev->num_resources = num;
  return 0;
}

VX_STANDIN(drivers/base) int platform_device_add_data(struct platform_device *pdev, const void *data,
                                                       size_t size) {
  if (size > STANDIN_PDEV_DATA) return -ENOMEM;
  struct standin_pdev_slot *s = standin_slot(pdev);
  memcpy(s->data, data, size);
  pdev->dev.platform_data = s->data;
  return 0;
}

static int standin_record(struct platform_device *pdev) {
  if (standin_nr_platform_devices == STANDIN_PDEV_MAX) return -ENOMEM;
  standin_platform_devices[standin_nr_platform_devices++] = pdev;
  printk(KERN_DEBUG "STANDIN: platform device %s.%d, %u resources\n", pdev->name, pdev->id,
         pdev->num_resources);
  return 0;
}

VX_STANDIN(drivers/base) int platform_device_add(struct platform_device *pdev) {
  int err = standin_record(pdev);
  if (!err) standin_slot(pdev)->added = true;
  return err;
}

VX_STANDIN(drivers/base) void platform_device_put(struct platform_device *pdev) {
  if (pdev && !standin_slot(pdev)->added) standin_slot(pdev)->used = false;
}

// A static device is not from the pool: it is only recorded.
VX_STANDIN(drivers/base) int platform_device_register(struct platform_device *pdev) { return standin_record(pdev); }

// Until the bus binds drivers, registering a platform driver probes the recorded devices of its
// name once, in the order they were added.
static bool standin_from_pool(struct platform_device *pdev) {
  auto *s = reinterpret_cast<struct standin_pdev_slot *>(pdev);
  return s >= standin_pdev_pool && s < standin_pdev_pool + STANDIN_PDEV_MAX;
}

VX_STANDIN(drivers/base) int platform_driver_register(struct platform_driver *drv) {
  for (int i = 0; i < standin_nr_platform_devices; i++) {
    struct platform_device *pdev = standin_platform_devices[i];
    if (drv->probe && !strcmp(pdev->name, drv->name)) drv->probe(pdev);
  }
  return 0;
}
VX_STANDIN(drivers/base) void platform_driver_unregister(struct platform_driver *) {}
VX_STANDIN(drivers/base) void platform_device_del(struct platform_device *pdev) {
  for (int i = 0; i < standin_nr_platform_devices; i++) {
    if (standin_platform_devices[i] != pdev) continue;
    memmove(&standin_platform_devices[i], &standin_platform_devices[i + 1],
            (standin_nr_platform_devices - i - 1) * sizeof(pdev));
    standin_nr_platform_devices--;
    if (standin_from_pool(pdev)) standin_slot(pdev)->added = false;
    break;
  }
}
VX_STANDIN(drivers/base) void platform_device_unregister(struct platform_device *pdev) {
  platform_device_del(pdev);
  if (standin_from_pool(pdev)) platform_device_put(pdev);
}
