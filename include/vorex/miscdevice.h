// Character major 10, shared by small drivers that each own one minor number.
#pragma once

#include <vorex/list.h>
#include <vorex/types.h>

#define MISC_MAJOR 10
// Asks misc_register for a minor from the dynamic pool (63 downwards).
#define MISC_DYNAMIC_MINOR 255
#define DYNAMIC_MINORS 64
static_assert(MISC_DYNAMIC_MINOR == 255 && DYNAMIC_MINORS == 64);

struct device;
struct file_operations;
struct attribute_group;

struct miscdevice {
  int minor;  // written with the dynamic minor, and back to MISC_DYNAMIC_MINOR on failure
  const char *name;
  const struct file_operations *fops;
  struct list_head list;
  struct device *parent;
  struct device *this_device;
  const struct attribute_group **groups;
  const char *nodename;
  umode_t mode;
};

// 0, -EBUSY (minor taken or dynamic pool exhausted) or the device-creation error.
int misc_register(struct miscdevice *misc);
void misc_deregister(struct miscdevice *misc);
