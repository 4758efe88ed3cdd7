// Stand-ins for the VFS, which is not built yet: there is no /dev/console, no file to access and
// no program to execute. Each goes when its real definition lands.
#include <vorex/binfmts.h>
#include <vorex/errno.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/init.h>
#include <vorex/printk.h>
#include <vorex/proc_ns.h>
#include <vorex/standin.h>
#include <vorex/syscalls.h>

VX_STANDIN_STEP(fs, vfs_caches_init_early)
VX_STANDIN_STEP(fs, buffer_init)
VX_STANDIN_STEP(fs, vfs_caches_init)
VX_STANDIN_STEP(fs, nsfs_init)
VX_STANDIN_STEP(fs, flush_delayed_fput)

VX_STANDIN(fs) int sys_open(const char *filename, int, unsigned short) {
  printk(KERN_DEBUG "STANDIN: sys_open %s\n", filename);
  return -ENOENT;
}
VX_STANDIN(fs) int sys_access(const char *filename, int) {
  printk(KERN_DEBUG "STANDIN: sys_access %s\n", filename);
  return -ENOENT;
}
VX_STANDIN(fs) int do_execve(const char *filename, const char *const *, const char *const *) {
  printk(KERN_DEBUG "STANDIN: do_execve %s\n", filename);
  return -ENOENT;
}

VX_STANDIN_SETUP(fs, "dhash_entries=", standin_dhash_entries);
VX_STANDIN_SETUP(fs, "ihash_entries=", standin_ihash_entries);
VX_STANDIN_SETUP(fs, "mphash_entries=", standin_mphash_entries);
VX_STANDIN_SETUP(fs, "mhash_entries=", standin_mhash_entries);
