// Character devices: a range of device numbers served by one set of file operations.
#pragma once

#include <vorex/kobject.h>
#include <vorex/list.h>
#include <vorex/types.h>

struct file_operations;
struct module;

// A device found through the device-number map. Open files hold a reference on `kobj` (and on
// the owner module); inodes on `list` hold none, so the last put detaches them.
struct cdev {
  struct kobject kobj;
  struct module *owner;
  const struct file_operations *ops;
  struct list_head list;  // inodes whose i_cdev is this device, under cdev_lock
  dev_t dev;
  unsigned int count;
};

// A new device freed by its last put, or null.
struct cdev *cdev_alloc();
// Sets up an embedded device (its owner frees the record) serving `fops`.
void cdev_init(struct cdev *cdev, const struct file_operations *fops);
// Makes [dev, dev + count) reach the device: 0 or -ENOMEM.
int cdev_add(struct cdev *cdev, dev_t dev, unsigned count);
// Removes the numbers and drops the reference of cdev_init/cdev_alloc; opens already made keep
// the device until they are released.
void cdev_del(struct cdev *cdev);

struct inode;
// Detaches an inode that is going away from its character device.
void cd_forget(struct inode *inode);
// Drops the reference an open file holds on its character device.
void cdev_put(struct cdev *p);
