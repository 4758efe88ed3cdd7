// The character-device range registry, shared by its table code and the device half.
#pragma once

#include <vorex/fs.h>
#include <vorex/mutex.h>

struct cdev;

// One claimed range of minors of one major.
struct char_device_struct {
  struct char_device_struct *next;  // on chain major % CHRDEV_MAJOR_HASH_SIZE, by (major, baseminor)
  unsigned int major;
  unsigned int baseminor;
  int minorct;
  char name[64];
  struct cdev *cdev;  // the device __register_chrdev made, or null
};

// Guards the chains and is the lock of the device-number map.
extern struct mutex chrdevs_lock;

// Claims [baseminor, baseminor + minorct) of `major` (0: the first free dynamic major): the new
// record, or an ERR_PTR (-EBUSY on an overlap or when no major is free, -ENOMEM).
struct char_device_struct *__register_chrdev_region(unsigned int major, unsigned int baseminor, int minorct,
                                                   const char *name);
// Unlinks the record of exactly (major, baseminor, minorct) and returns it for the caller to
// free, or null.
struct char_device_struct *__unregister_chrdev_region(unsigned major, unsigned baseminor, int minorct);
