// Character devices: a range of device numbers served by one set of file operations.
#pragma once

#include <vorex/list.h>
#include <vorex/types.h>

struct file_operations;
struct module;

struct cdev {
  struct module *owner;
  const struct file_operations *ops;
  struct list_head list;
  dev_t dev;
  unsigned int count;
};

struct cdev *cdev_alloc();
void cdev_init(struct cdev *cdev, const struct file_operations *fops);
int cdev_add(struct cdev *cdev, dev_t dev, unsigned count);
void cdev_del(struct cdev *cdev);
// The operations of the character device that serves `dev`, or null (what an open of a node
// with that number would reach).
const struct file_operations *cdev_lookup_fops(dev_t dev);

struct inode;
// Detaches an inode that is going away from its character device.
void cd_forget(struct inode *inode);
// Drops the reference an open file holds on its character device.
void cdev_put(struct cdev *p);
