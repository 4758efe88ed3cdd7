// Stand-ins for the parts of the proc file system that are not built yet: /proc/net.
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/proc_fs.h>
#include <vorex/standin.h>

#include "internal.h"

// /proc/net is not built: its start-up step creates nothing.
VX_STANDIN(fs/proc) int proc_net_init() { return 0; }

// The per-process "net" row answers as an empty directory.
#include <vorex/libfs.h>
#include <vorex/seq_file.h>

namespace {
struct dentry *standin_no_lookup(struct inode *, struct dentry *, unsigned int) { return ERR_PTR(-ENOENT); }
int standin_dots_only(struct file *file, struct dir_context *ctx) {
  dir_emit_dots(file, ctx);
  return 0;
}
constexpr struct inode_operations kEmptyDirInode = {.lookup = standin_no_lookup};
constexpr struct file_operations kEmptyDir = {
    .llseek = generic_file_llseek, .read = generic_read_dir, .iterate_shared = standin_dots_only};
}  // namespace

extern VX_STANDIN(fs/proc) constinit const struct inode_operations proc_net_inode_operations = kEmptyDirInode;
extern VX_STANDIN(fs/proc) constinit const struct file_operations proc_net_operations = kEmptyDir;
