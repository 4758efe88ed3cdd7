// The table of claimed character-device number ranges: 255 chains by major, each sorted by
// (major, first minor), with dynamic majors handed out from 254 down.
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/printk.h>
#include <vorex/root_dev.h>
#include <vorex/seq_file.h>
#include <vorex/slab.h>
#include <vorex/string.h>

#include "char_dev.h"

DEFINE_MUTEX(chrdevs_lock);
// Under chrdevs_lock (a mutex, which the lock analysis does not follow).
static struct char_device_struct *chrdevs[CHRDEV_MAJOR_HASH_SIZE];

// The normal dynamic range is 234 to 254; below it the majors may belong to fixed drivers.
#define CHRDEV_DYNAMIC_LOW 234

static inline unsigned int major_to_index(unsigned int major) { return major % CHRDEV_MAJOR_HASH_SIZE; }

void chrdev_show(struct seq_file *f, off_t offset) {
  if (offset < 0 || offset >= CHRDEV_MAJOR_HASH_SIZE) return;
  mutex_lock(&chrdevs_lock);
  for (struct char_device_struct *cd = chrdevs[offset]; cd; cd = cd->next)
    seq_printf(f, "%3d %s\n", cd->major, cd->name);
  mutex_unlock(&chrdevs_lock);
}

struct char_device_struct *__register_chrdev_region(unsigned int major, unsigned int baseminor, int minorct,
                                                   const char *name) {
  auto *cd = static_cast<struct char_device_struct *>(kzalloc(sizeof(struct char_device_struct), GFP_KERNEL));
  if (!cd) return ERR_PTR(-ENOMEM);
  int ret = 0;
  struct char_device_struct **cp;
  mutex_lock(&chrdevs_lock);
  if (major == 0) {
    unsigned int i;
    for (i = CHRDEV_MAJOR_HASH_SIZE - 1; i > 0; i--)
      if (chrdevs[i] == nullptr) break;
    if (i < CHRDEV_DYNAMIC_LOW)
      printk(KERN_WARNING "CHRDEV \"%s\" major number %d goes below the dynamic allocation range\n", name, i);
    if (i == 0) {
      ret = -EBUSY;
      goto out;
    }
    major = i;
  }
  cd->major = major;
  cd->baseminor = baseminor;
  cd->minorct = minorct;
  strscpy(cd->name, name, sizeof(cd->name));

  // The first range at or after ours; ranges of one major never overlap, so only it can clash.
  for (cp = &chrdevs[major_to_index(major)]; *cp; cp = &(*cp)->next) {
    struct char_device_struct *c = *cp;
    if (c->major > major ||
        (c->major == major && (c->baseminor >= baseminor || c->baseminor + (unsigned)c->minorct > baseminor)))
      break;
  }
  if (*cp && (*cp)->major == major) {
    unsigned int old_min = (*cp)->baseminor, old_max = old_min + (unsigned)(*cp)->minorct - 1;
    unsigned int new_min = baseminor, new_max = baseminor + (unsigned)minorct - 1;
    if (new_min <= old_max && old_min <= new_max) {
      ret = -EBUSY;
      goto out;
    }
  }
  cd->next = *cp;
  *cp = cd;
  mutex_unlock(&chrdevs_lock);
  return cd;
out:
  mutex_unlock(&chrdevs_lock);
  kfree(cd);
  return ERR_PTR(ret);
}

struct char_device_struct *__unregister_chrdev_region(unsigned major, unsigned baseminor, int minorct) {
  struct char_device_struct *cd = nullptr, **cp;
  mutex_lock(&chrdevs_lock);
  for (cp = &chrdevs[major_to_index(major)]; *cp; cp = &(*cp)->next)
    if ((*cp)->major == major && (*cp)->baseminor == baseminor && (*cp)->minorct == minorct) break;
  if (*cp) {
    cd = *cp;
    *cp = cd->next;
  }
  mutex_unlock(&chrdevs_lock);
  return cd;
}

// The end of the piece of [n, to) under n's major.
static dev_t piece_end(dev_t n, dev_t to) {
  dev_t next = MKDEV(MAJOR(n) + 1, 0);
  return next > to || next <= n ? to : next;
}

int register_chrdev_region(dev_t from, unsigned count, const char *name) {
  // No range, or one that runs past the last 32-bit device number.
  if (count == 0 || (u64)from + count >= (1ull << 32)) return -EINVAL;
  dev_t to = from + count;
  dev_t n, next;
  for (n = from; n < to; n = next) {
    next = piece_end(n, to);
    struct char_device_struct *cd = __register_chrdev_region(MAJOR(n), MINOR(n), (int)(next - n), name);
    if (IS_ERR(cd)) {
      // Give back the pieces claimed before this one.
      to = n;
      for (n = from; n < to; n = next) {
        next = piece_end(n, to);
        kfree(__unregister_chrdev_region(MAJOR(n), MINOR(n), (int)(next - n)));
      }
      return (int)PTR_ERR(cd);
    }
  }
  return 0;
}

int alloc_chrdev_region(dev_t *dev, unsigned baseminor, unsigned count, const char *name) {
  struct char_device_struct *cd = __register_chrdev_region(0, baseminor, (int)count, name);
  if (IS_ERR(cd)) return (int)PTR_ERR(cd);
  *dev = MKDEV(cd->major, cd->baseminor);
  return 0;
}

void unregister_chrdev_region(dev_t from, unsigned count) {
  if ((u64)from + count >= (1ull << 32)) return;
  dev_t to = from + count;
  for (dev_t n = from, next; n < to; n = next) {
    next = piece_end(n, to);
    kfree(__unregister_chrdev_region(MAJOR(n), MINOR(n), (int)(next - n)));
  }
}
