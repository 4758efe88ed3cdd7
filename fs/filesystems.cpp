// The file-system type registry: a singly linked list in registration order, searched by name
// at mount time, listed in /proc/filesystems and by sysfs(2), and extended on demand by asking
// for the module "fs-<type>".
//
// file_systems_lock is a reader-writer spin lock: registering and unregistering write, every
// look-up and listing reads. Nothing sleeps under it; module loading happens between two
// look-ups with the lock dropped. A type handed out by a look-up carries a reference on its
// module, which is what keeps it usable after the lock is gone.
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/kmod.h>
#include <vorex/module.h>
#include <vorex/printk.h>
#include <vorex/rcupdate.h>
#include <vorex/rwlock.h>
#include <vorex/seq_file.h>
#include <vorex/slab.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <vorex/uaccess.h>

namespace {

DEFINE_RWLOCK(file_systems_lock);
struct file_system_type *file_systems VX_GUARDED_BY(file_systems_lock);

// The list text stops once this much is written: a page less the slack the root-mount code
// keeps for itself.
constexpr int kListLimit = 4096 - 80;

// The link that points at the type named by the first len bytes of name, or the empty link at
// the end of the list (where a registration appends).
struct file_system_type **find_filesystem(const char *name, unsigned len) VX_REQUIRES_SHARED(file_systems_lock) {
  struct file_system_type **p;
  for (p = &file_systems; *p; p = &(*p)->next)
    if (strncmp((*p)->name, name, len) == 0 && !(*p)->name[len]) break;
  return p;
}

}  // namespace

struct file_system_type *get_filesystem(struct file_system_type *fs) {
  try_module_get(fs->owner);
  return fs;
}

void put_filesystem(struct file_system_type *fs) { module_put(fs->owner); }

int register_filesystem(struct file_system_type *fs) {
  // A dotted name could never be found: the dot would be taken for a subtype separator.
  if (WARN_ON(strchr(fs->name, '.'))) return -EINVAL;
  if (fs->next) return -EBUSY;
  write_lock(&file_systems_lock);
  struct file_system_type **p = find_filesystem(fs->name, strlen(fs->name));
  int res = 0;
  if (*p)
    res = -EBUSY;
  else
    *p = fs;
  write_unlock(&file_systems_lock);
  return res;
}

int unregister_filesystem(struct file_system_type *fs) {
  write_lock(&file_systems_lock);
  for (struct file_system_type **tmp = &file_systems; *tmp; tmp = &(*tmp)->next) {
    if (*tmp == fs) {
      *tmp = fs->next;
      fs->next = nullptr;
      write_unlock(&file_systems_lock);
      // Walkers that found the type without the lock must be done before the caller frees it.
      synchronize_sched();
      return 0;
    }
  }
  write_unlock(&file_systems_lock);
  return -EINVAL;
}

struct file_system_type *__get_fs_type(const char *name, int len) {
  read_lock(&file_systems_lock);
  struct file_system_type *fs = *find_filesystem(name, (unsigned)len);
  if (fs && !try_module_get(fs->owner)) fs = nullptr;
  read_unlock(&file_systems_lock);
  return fs;
}

struct file_system_type *get_fs_type(const char *name) {
  const char *dot = strchr(name, '.');
  int len = dot ? (int)(dot - name) : (int)strlen(name);
  struct file_system_type *fs = __get_fs_type(name, len);
  if (!fs && request_module("fs-%.*s", len, name) == 0) fs = __get_fs_type(name, len);
  if (dot && fs && !(fs->fs_flags & FS_HAS_SUBTYPE)) {
    put_filesystem(fs);
    fs = nullptr;
  }
  return fs;
}

int get_filesystem_list(char *buf) {
  int len = 0;
  read_lock(&file_systems_lock);
  for (struct file_system_type *tmp = file_systems; tmp && len < kListLimit; tmp = tmp->next)
    len += sprintf(buf + len, "%s\t%s\n", (tmp->fs_flags & FS_REQUIRES_DEV) ? "" : "nodev", tmp->name);
  read_unlock(&file_systems_lock);
  return len;
}

// /proc/filesystems: one line per type, "nodev" first for types without a device.
int filesystems_proc_show(struct seq_file *m, void *) {
  read_lock(&file_systems_lock);
  for (struct file_system_type *tmp = file_systems; tmp; tmp = tmp->next)
    seq_printf(m, "%s\t%s\n", (tmp->fs_flags & FS_REQUIRES_DEV) ? "" : "nodev", tmp->name);
  read_unlock(&file_systems_lock);
  return 0;
}

// ---- sysfs(2) ----------------------------------------------------------------------------------

namespace {

// Option 1: the 0-based position of the type named by the user string, or -EINVAL.
long fs_index(const char *uname) {
  char *name = strndup_user(uname, 4096);
  if (IS_ERR(name)) return PTR_ERR(name);
  long err = -EINVAL;
  read_lock(&file_systems_lock);
  long index = 0;
  for (struct file_system_type *tmp = file_systems; tmp; tmp = tmp->next, index++) {
    if (strcmp(tmp->name, name) == 0) {
      err = index;
      break;
    }
  }
  read_unlock(&file_systems_lock);
  kfree(name);
  return err;
}

// Option 2: the name of the type at `index`, with its terminator, into the user buffer.
long fs_name(unsigned int index, char *buf) {
  struct file_system_type *tmp;
  read_lock(&file_systems_lock);
  for (tmp = file_systems; tmp; tmp = tmp->next, index--)
    if (index == 0 && try_module_get(tmp->owner)) break;
  read_unlock(&file_systems_lock);
  if (!tmp) return -EINVAL;
  // The module reference keeps the name alive while the lock is dropped for the copy.
  long res = copy_to_user(buf, tmp->name, strlen(tmp->name) + 1) ? -EFAULT : 0;
  put_filesystem(tmp);
  return res;
}

// Option 3: how many types are registered.
long fs_maxindex() {
  long index = 0;
  read_lock(&file_systems_lock);
  for (struct file_system_type *tmp = file_systems; tmp; tmp = tmp->next) index++;
  read_unlock(&file_systems_lock);
  return index;
}

}  // namespace

extern "C" long sys_sysfs(int option, unsigned long arg1, unsigned long arg2) {
  switch (option) {
    case 1:
      return fs_index(reinterpret_cast<const char *>(arg1));
    case 2:
      return fs_name((unsigned int)arg1, reinterpret_cast<char *>(arg2));
    case 3:
      return fs_maxindex();
    default:
      return -EINVAL;
  }
}
