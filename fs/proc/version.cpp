// /proc/version: the kernel banner, filled with the reader's system identification.
#include <vorex/compile.h>
#include <vorex/init.h>
#include <vorex/proc_fs.h>
#include <vorex/utsname.h>

#include "single_file.h"

namespace {

// The sysname, release and version fields come from utsname() at each read, while the builder,
// host and compiler texts are fixed at compile time.
int version_proc_show(struct seq_file *m, void *) {
  const struct new_utsname *uts = utsname();
  seq_printf(m, "%s version %s (" VOREX_COMPILE_BY "@" VOREX_COMPILE_HOST ") (" VOREX_COMPILER ") %s\n",
             uts->sysname, uts->release, uts->version);
  return 0;
}
PROC_SINGLE_FILE(version, version_proc_show);

// Creates the entry at fs_initcall time; the result of proc_create is not checked, and the
// function always returns 0.
int __init proc_version_init() {
  proc_create("version", 0, nullptr, &version_proc_fops);
  return 0;
}

}  // namespace

fs_initcall(proc_version_init);
