// /proc/cmdline: the command line the kernel was booted with.
#include <vorex/init.h>
#include <vorex/proc_fs.h>

#include "single_file.h"

namespace {

int cmdline_proc_show(struct seq_file *m, void *) {
  seq_printf(m, "%s\n", saved_command_line);
  return 0;
}
PROC_SINGLE_FILE(cmdline, cmdline_proc_show);

int __init proc_cmdline_init() {
  proc_create("cmdline", 0, nullptr, &cmdline_proc_fops);
  return 0;
}

}  // namespace

fs_initcall(proc_cmdline_init);
