// /proc/filesystems: the registry's list, one type per line.
#include <vorex/fs.h>
#include <vorex/init.h>
#include <vorex/proc_fs.h>
#include <vorex/seq_file.h>

namespace {

// Each open of /proc/filesystems sets up a one-record seq_file whose show callback prints the
// whole registry under its read lock, so every read sees a snapshot taken in one pass.
int filesystems_proc_open(struct inode *, struct file *file) { return single_open(file, filesystems_proc_show, nullptr); }

// single_release frees what single_open allocated, so the open and release entries must stay
// paired.
constinit const struct file_operations filesystems_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = filesystems_proc_open,
    .release = single_release,
};

int proc_filesystems_init() {
  proc_create("filesystems", 0, nullptr, &filesystems_proc_fops);
  return 0;
}

}  // namespace

fs_initcall(proc_filesystems_init);
