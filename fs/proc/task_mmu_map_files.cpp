// /proc/<pid>/map_files: one link per file-backed mapping, named "start-end" in hexadecimal.
// Reading a link gives the mapped file's path; following it opens that file, which only an
// administrator may do (the file may be one the process could not open by name).
#include <vorex/capability.h>
#include <vorex/dcache.h>
#include <vorex/delayed_call.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/libfs.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/namei.h>
#include <vorex/path.h>
#include <vorex/ptrace.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/sched_mm.h>
#include <vorex/slab.h>
#include <vorex/sprintf.h>
#include <vorex/stat.h>

#include "internal.h"

namespace {

// "%lx-%lx": at most eight digits each, a dash, nothing else.
constexpr unsigned int kMapFilesNameMax = 17;
// The size each link reports.
constexpr loff_t kMapFilesLinkSize = 64;

// One hexadecimal number of name[*i..len) up to `stop`: true with *value, false when empty or
// longer than an address. Leading zeros are allowed and do not count.
bool parse_hex(const char *name, unsigned int len, unsigned int *i, char stop, unsigned long *value) {
  unsigned long v = 0;
  unsigned int digits = 0, significant = 0;
  for (; *i < len && name[*i] != stop; (*i)++, digits++) {
    char c = name[*i];
    unsigned int d;
    if (c >= '0' && c <= '9')
      d = (unsigned int)(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = (unsigned int)(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = (unsigned int)(c - 'A' + 10);
    else
      return false;
    if (significant || d) significant++;
    if (significant > 2 * sizeof(unsigned long)) return false;
    v = v << 4 | d;
  }
  *value = v;
  return digits > 0;
}

// The range a map_files name stands for: 0, or -EINVAL for anything but two numbers.
int dname_to_vma_addr(const struct dentry *dentry, unsigned long *start, unsigned long *end) {
  const char *name = reinterpret_cast<const char *>(dentry->d_name.name);
  unsigned int len = dentry->d_name.len, i = 0;
  if (!parse_hex(name, len, &i, '-', start) || i >= len) return -EINVAL;
  i++;
  if (!parse_hex(name, len, &i, 0, end) || i != len) return -EINVAL;
  return 0;
}

// The mapping of exactly [start, end), or null. Caller holds the map's semaphore.
struct vm_area_struct *find_exact_vma(struct mm_struct *mm, unsigned long start, unsigned long end) {
  struct vm_area_struct *vma = find_vma(mm, start);
  if (vma && (vma->vm_start != start || vma->vm_end != end)) return nullptr;
  return vma;
}

int map_files_d_revalidate(struct dentry *dentry, unsigned int flags) {
  if (flags & LK_RCU) return -ECHILD;
  struct inode *inode = dentry->d_inode;
  struct task_struct *task = get_proc_task(inode);
  if (!task) return 0;
  bool exists = false;
  struct mm_struct *mm = mm_access(task, PTRACE_MODE_READ_FSCREDS);
  if (!IS_ERR_OR_NULL(mm)) {
    unsigned long start, end;
    if (!dname_to_vma_addr(dentry, &start, &end)) {
      down_read(&mm->mmap_sem);
      exists = find_exact_vma(mm, start, end) != nullptr;
      up_read(&mm->mmap_sem);
    }
    mmput(mm);
  }
  if (exists) task_dump_owner(task, 0, &inode->i_uid, &inode->i_gid);
  put_task_struct(task);
  return exists ? 1 : 0;
}

constinit const struct dentry_operations tid_map_files_dentry_operations = {
    .d_revalidate = map_files_d_revalidate,
    .d_delete = pid_delete_dentry,
};

int map_files_get_link(struct dentry *dentry, struct path *path) {
  unsigned long start, end;
  if (dname_to_vma_addr(dentry, &start, &end)) return -EINVAL;
  struct task_struct *task = get_proc_task(dentry->d_inode);
  if (!task) return -ENOENT;
  struct mm_struct *mm = get_task_mm(task);
  put_task_struct(task);
  if (!mm) return -ENOENT;
  int rc = -ENOENT;
  down_read(&mm->mmap_sem);
  struct vm_area_struct *vma = find_exact_vma(mm, start, end);
  if (vma && vma->vm_file) {
    *path = vma->vm_file->f_path;
    path_get(path);
    rc = 0;
  }
  up_read(&mm->mmap_sem);
  mmput(mm);
  return rc;
}

const char *proc_map_files_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done) {
  if (!capable(CAP_SYS_ADMIN)) return ERR_PTR(-EPERM);
  return proc_pid_get_link(dentry, inode, done);
}

constinit const struct inode_operations proc_map_files_link_inode_operations = {
    .get_link = proc_map_files_get_link,
    .readlink = proc_pid_readlink,
    .setattr = proc_setattr,
};

// ptr: the mapped file's open mode (fmode_t).
int proc_map_files_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task, const void *ptr) {
  fmode_t mode = *static_cast<const fmode_t *>(ptr);
  struct inode *inode = proc_pid_make_inode(
      dir->i_sb, task, (umode_t)(S_IFLNK | ((mode & FM_READ) ? 0400 : 0) | ((mode & FM_WRITE) ? 0200 : 0)));
  if (!inode) return -ENOENT;
  inode->i_op = &proc_map_files_link_inode_operations;
  inode->i_size = kMapFilesLinkSize;
  PROC_I(inode)->op.proc_get_link = map_files_get_link;
  return proc_finish_instantiate(dentry, inode, &tid_map_files_dentry_operations);
}

struct dentry *proc_map_files_lookup(struct inode *dir, struct dentry *dentry, unsigned int) {
  struct task_struct *task = get_proc_task(dir);
  if (!task) return ERR_PTR(-ENOENT);
  int result = -EACCES;
  unsigned long start, end;
  struct mm_struct *mm;
  if (!ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS)) goto out_put_task;
  result = -ENOENT;
  if (dname_to_vma_addr(dentry, &start, &end)) goto out_put_task;
  mm = get_task_mm(task);
  if (!mm) goto out_put_task;
  {
    down_read(&mm->mmap_sem);
    struct vm_area_struct *vma = find_exact_vma(mm, start, end);
    fmode_t mode = vma && vma->vm_file ? vma->vm_file->f_mode : 0;
    up_read(&mm->mmap_sem);
    // The instantiation revalidates, which takes the semaphore again.
    if (vma && vma->vm_file) result = proc_map_files_instantiate(dir, dentry, task, &mode);
  }
  mmput(mm);
out_put_task:
  put_task_struct(task);
  return proc_lookup_result(result);
}

struct map_files_info {
  fmode_t mode;
  unsigned int len;
  char name[kMapFilesNameMax + 1];
};

int proc_map_files_readdir(struct file *file, struct dir_context *ctx) {
  struct task_struct *task = get_proc_task(file_inode(file));
  if (!task) return -ENOENT;
  int ret = -EACCES;
  struct mm_struct *mm = nullptr;
  struct map_files_info *info = nullptr;
  unsigned int nr_files = 0;
  if (!ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS)) goto out_put_task;
  ret = 0;
  if (!dir_emit_dots(file, ctx)) goto out_put_task;
  mm = get_task_mm(task);
  if (!mm) goto out_put_task;
  down_read(&mm->mmap_sem);
  {
    // Positions: 0 and 1 are the dots, then one per file mapping from 2 on.
    loff_t pos = 2;
    for (struct vm_area_struct *vma = mm->vma_list; vma; vma = vma->vm_next)
      if (vma->vm_file && ++pos > ctx->pos) nr_files++;
    if (nr_files) {
      // Collected now and emitted after the semaphore goes: emitting may fault on the
      // reader's buffer.
      info = static_cast<struct map_files_info *>(kmalloc_array(nr_files, sizeof(*info), GFP_KERNEL));
      if (!info) {
        ret = -ENOMEM;
        up_read(&mm->mmap_sem);
        goto out_mmput;
      }
      unsigned int i = 0;
      pos = 2;
      for (struct vm_area_struct *vma = mm->vma_list; vma && i < nr_files; vma = vma->vm_next) {
        if (!vma->vm_file || ++pos <= ctx->pos) continue;
        info[i].mode = vma->vm_file->f_mode;
        info[i].len = (unsigned int)snprintf(info[i].name, sizeof(info[i].name), "%lx-%lx", vma->vm_start,
                                             vma->vm_end);
        i++;
      }
    }
  }
  up_read(&mm->mmap_sem);
  for (unsigned int i = 0; i < nr_files; i++) {
    if (!proc_fill_cache(file, ctx, info[i].name, (int)info[i].len, proc_map_files_instantiate, task,
                         &info[i].mode))
      break;
    ctx->pos++;
  }
  kfree(info);
out_mmput:
  mmput(mm);
out_put_task:
  put_task_struct(task);
  return ret;
}

}  // namespace

constinit const struct inode_operations proc_map_files_inode_operations = {
    .lookup = proc_map_files_lookup,
    .setattr = proc_setattr,
};

constinit const struct file_operations proc_map_files_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_map_files_readdir,
};
