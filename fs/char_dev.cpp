// Character devices: the device-number map that finds a cdev, attaching inodes to their device,
// and the open that hands a device node over to its driver.
#include <vorex/cdev.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/kmod.h>
#include <vorex/kobj_map.h>
#include <vorex/module.h>
#include <vorex/root_dev.h>
#include <vorex/slab.h>
#include <vorex/spinlock.h>
#include <vorex/string.h>

#include "char_dev.h"

static struct kobj_map *cdev_map;
// Every i_cdev and i_devices change and every device's inode list.
static DEFINE_SPINLOCK(cdev_lock);

// A reference for an open: the owner module, then the kobject; null when the module is going.
static struct kobject *cdev_get(struct cdev *p) {
  struct module *owner = p->owner;
  if (owner && !try_module_get(owner)) return nullptr;
  struct kobject *kobj = kobject_get(&p->kobj);
  if (!kobj) module_put(owner);
  return kobj;
}

void cdev_put(struct cdev *p) {
  if (!p) return;
  struct module *owner = p->owner;
  kobject_put(&p->kobj);
  module_put(owner);
}

// Numbers nobody serves: ask for a driver by device number, then by major.
static struct kobject *base_probe(dev_t dev, int *, void *) {
  if (request_module("char-major-%d-%d", MAJOR(dev), MINOR(dev)) > 0)
    request_module("char-major-%d", MAJOR(dev));
  return nullptr;
}

static struct kobject *exact_match(dev_t, int *, void *data) { return &static_cast<struct cdev *>(data)->kobj; }

static int exact_lock(dev_t, void *data) { return cdev_get(static_cast<struct cdev *>(data)) ? 0 : -1; }

int chrdev_open(struct inode *inode, struct file *filp) {
  struct cdev *p, *new_p = nullptr;
  spin_lock(&cdev_lock);
  p = inode->i_cdev;
  if (!p) {
    // The lookup may sleep to load a driver: never under cdev_lock.
    spin_unlock(&cdev_lock);
    int idx;
    struct kobject *kobj = kobj_lookup(cdev_map, inode->i_rdev, &idx);
    if (!kobj) return -ENXIO;
    new_p = container_of(kobj, struct cdev, kobj);
    spin_lock(&cdev_lock);
    // Another open may have attached a device meanwhile.
    p = inode->i_cdev;
    if (!p) {
      inode->i_cdev = p = new_p;
      list_add(&inode->i_devices, &p->list);
      new_p = nullptr;
    } else if (!cdev_get(p)) {
      p = nullptr;
    }
  } else if (!cdev_get(p)) {
    p = nullptr;
  }
  spin_unlock(&cdev_lock);
  cdev_put(new_p);
  if (!p) return -ENXIO;

  const struct file_operations *fops = p->ops;
  if (!fops || (fops->owner && !try_module_get(fops->owner))) {
    cdev_put(p);
    return -ENXIO;
  }
  if (filp->f_op) module_put(filp->f_op->owner);
  filp->f_op = fops;
  if (fops->open) {
    int ret = fops->open(inode, filp);
    if (ret) {
      cdev_put(p);
      return ret;
    }
  }
  return 0;
}

void cd_forget(struct inode *inode) {
  spin_lock(&cdev_lock);
  list_del_init(&inode->i_devices);
  inode->i_cdev = nullptr;
  spin_unlock(&cdev_lock);
}

// The last reference is gone: no inode may keep pointing at the device.
static void cdev_purge(struct cdev *cdev) {
  spin_lock(&cdev_lock);
  while (!list_empty(&cdev->list)) {
    struct inode *inode = container_of(cdev->list.next, struct inode, i_devices);
    list_del_init(&inode->i_devices);
    inode->i_cdev = nullptr;
  }
  spin_unlock(&cdev_lock);
}

static void cdev_default_release(struct kobject *kobj) {
  struct cdev *p = container_of(kobj, struct cdev, kobj);
  struct kobject *parent = kobj->parent;
  cdev_purge(p);
  kobject_put(parent);
}

static void cdev_dynamic_release(struct kobject *kobj) {
  struct cdev *p = container_of(kobj, struct cdev, kobj);
  struct kobject *parent = kobj->parent;
  cdev_purge(p);
  kfree(p);
  kobject_put(parent);
}

static const struct kobj_type ktype_cdev_default = {cdev_default_release};
static const struct kobj_type ktype_cdev_dynamic = {cdev_dynamic_release};

struct cdev *cdev_alloc() {
  auto *p = static_cast<struct cdev *>(kzalloc(sizeof(struct cdev), GFP_KERNEL));
  if (p) {
    INIT_LIST_HEAD(&p->list);
    kobject_init(&p->kobj, &ktype_cdev_dynamic);
  }
  return p;
}

void cdev_init(struct cdev *cdev, const struct file_operations *fops) {
  memset(cdev, 0, sizeof(*cdev));
  INIT_LIST_HEAD(&cdev->list);
  kobject_init(&cdev->kobj, &ktype_cdev_default);
  cdev->ops = fops;
}

int cdev_add(struct cdev *p, dev_t dev, unsigned count) {
  p->dev = dev;
  p->count = count;
  int error = kobj_map(cdev_map, dev, count, nullptr, exact_match, exact_lock, p);
  if (error) return error;
  kobject_get(p->kobj.parent);
  return 0;
}

void cdev_del(struct cdev *p) {
  kobj_unmap(cdev_map, p->dev, p->count);
  kobject_put(&p->kobj);
}

int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name,
                      const struct file_operations *fops) {
  struct char_device_struct *cd = __register_chrdev_region(major, baseminor, (int)count, name);
  if (IS_ERR(cd)) return (int)PTR_ERR(cd);
  int err = -ENOMEM;
  struct cdev *cdev = cdev_alloc();
  if (!cdev) goto out2;
  cdev->owner = fops->owner;
  cdev->ops = fops;
  err = kobject_set_name(&cdev->kobj, "%s", name);
  if (err) goto out;
  err = cdev_add(cdev, MKDEV(cd->major, baseminor), count);
  if (err) goto out;
  cd->cdev = cdev;
  return major ? 0 : (int)cd->major;
out:
  kobject_put(&cdev->kobj);
out2:
  kfree(__unregister_chrdev_region(cd->major, baseminor, (int)count));
  return err;
}

void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *) {
  struct char_device_struct *cd = __unregister_chrdev_region(major, baseminor, (int)count);
  if (cd && cd->cdev) cdev_del(cd->cdev);
  kfree(cd);
}

// Every character-device inode opens through here (init_special_inode).
constinit const struct file_operations def_chr_fops = {
    .llseek = noop_llseek,
    .open = chrdev_open,
};

void chrdev_init() { cdev_map = kobj_map_init(base_probe, &chrdevs_lock); }
