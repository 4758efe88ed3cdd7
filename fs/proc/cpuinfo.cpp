// /proc/cpuinfo: the architecture's description of each CPU.
#include <vorex/fs.h>
#include <vorex/init.h>
#include <vorex/proc_fs.h>
#include <vorex/seq_file.h>

#include <asm/processor.h>

namespace {

// cpuinfo_op comes from the architecture's processor header, which does all the iterating and
// formatting.
int cpuinfo_open(struct inode *, struct file *file) { return seq_open(file, &cpuinfo_op); }

constinit const struct file_operations proc_cpuinfo_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = cpuinfo_open,
    .release = seq_release,
};

// A null parent puts the entry directly under /proc.
int __init proc_cpuinfo_init() {
  proc_create("cpuinfo", 0, nullptr, &proc_cpuinfo_operations);
  return 0;
}

}  // namespace

fs_initcall(proc_cpuinfo_init);
