// /proc/self and /proc/thread-self: links whose target is computed from the task following them,
// numbered in the pid namespace of the proc instance.
#include <vorex/dcache.h>
#include <vorex/delayed_call.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/pid.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/slab.h>
#include <vorex/timekeeping.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <vorex/uaccess.h>

#include "internal.h"

// Inode numbers for the two links, shared by every proc super block and set once at start-up.
unsigned int self_inum;
unsigned int thread_self_inum;

namespace {

// Fits the delayed_call signature so the link text is freed once the walk has finished with it.
void kfree_link(void *p) { kfree(p); }

// The target text into buf: its length, or -ENOENT for a caller with no number in `ns`.
int self_target(struct pid_namespace *ns, bool thread, char *buf, size_t size) {
  // Zero when current has no number in ns, which makes both links fail with -ENOENT.
  pid_t tgid = task_tgid_nr_ns(current, ns);
  if (!tgid) return -ENOENT;
  // Returns the snprintf length; for example tgid 1234 and thread id 1240 give "1234" and
  // "1234/task/1240".
  if (!thread) return snprintf(buf, size, "%d", tgid);
  pid_t pid = __task_pid_nr_ns(current, PIDTYPE_PID, ns);
  if (!pid) return -ENOENT;
  return snprintf(buf, size, "%d/task/%d", tgid, pid);
}

// The text is built on the stack and then copied to the heap, because the result must outlive this
// call; done frees it later.
const char *get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done, bool thread) {
  auto *ns = static_cast<struct pid_namespace *>(inode->i_sb->s_fs_info);
  char tmp[32];
  int len = self_target(ns, thread, tmp, sizeof(tmp));
  if (len < 0) return ERR_PTR(len);
  // Without a dentry this is a walk under RCU, which must not sleep: it is retried in ref mode.
  char *name = static_cast<char *>(kmalloc((size_t)len + 1, dentry ? GFP_KERNEL : GFP_ATOMIC));
  // Under RCU the failure is -ECHILD, which asks for a retry in ref mode rather than an error.
  if (!name) return ERR_PTR(dentry ? -ENOMEM : -ECHILD);
  // len + 1 also copies the closing NUL.
  memcpy(name, tmp, (size_t)len + 1);
  set_delayed_call(done, kfree_link, name);
  return name;
}

int readlink(struct dentry *dentry, char *buffer, int buflen, bool thread) {
  auto *ns = static_cast<struct pid_namespace *>(dentry->d_sb->s_fs_info);
  char tmp[32];
  int len = self_target(ns, thread, tmp, sizeof(tmp));
  if (len < 0) return len;
  // No NUL is copied and the text is cut to buflen: buflen 3 with "1234" copies "123" and returns
  // 3.
  if (len > buflen) len = buflen;
  return copy_to_user(buffer, tmp, (unsigned long)len) ? -EFAULT : len;
}

const char *proc_self_get_link(struct dentry *d, struct inode *i, struct delayed_call *done) {
  return get_link(d, i, done, false);
}
int proc_self_readlink(struct dentry *d, char *buf, int len) { return readlink(d, buf, len, false); }
const char *proc_thread_self_get_link(struct dentry *d, struct inode *i, struct delayed_call *done) {
  return get_link(d, i, done, true);
}
int proc_thread_self_readlink(struct dentry *d, char *buf, int len) { return readlink(d, buf, len, true); }

// Makes the link `name` in the root of s: the dentry, or null.
struct dentry *setup_link(struct super_block *s, const char *name, unsigned int ino,
                          const struct inode_operations *iops) {
  struct inode *root_inode = s->s_root->d_inode;
  // Held across allocation and d_add so no other lookup can add the same name in between.
  inode_lock(root_inode);
  struct dentry *link = d_alloc_name(s->s_root, name);
  if (link) {
    struct inode *inode = new_inode_pseudo(s);
    if (inode) {
      inode->i_ino = ino;
      inode->i_mtime = inode->i_atime = inode->i_ctime = __current_kernel_time();
      inode->i_mode = S_IFLNK | 0777;
      inode->i_uid = kuid_t{0};
      inode->i_gid = kgid_t{0};
      inode->i_op = iops;
      // The dentry reference from d_alloc_name is the one later kept in the namespace and dropped
      // by proc_kill_sb.
      d_add(link, inode);
    } else {
      // Without an inode the unused dentry is dropped and null returned.
      dput(link);
      link = nullptr;
    }
  }
  inode_unlock(root_inode);
  return link;
}

}  // namespace

constinit const struct inode_operations proc_self_inode_operations = {
    .get_link = proc_self_get_link,
    .readlink = proc_self_readlink,
};

constinit const struct inode_operations proc_thread_self_inode_operations = {
    .get_link = proc_thread_self_get_link,
    .readlink = proc_thread_self_readlink,
};

int proc_setup_self(struct super_block *s) {
  auto *ns = static_cast<struct pid_namespace *>(s->s_fs_info);
  // Needs s->s_root, so it runs only after proc_fill_super has made the root dentry.
  struct dentry *self = setup_link(s, "self", self_inum, &proc_self_inode_operations);
  if (!self) {
    pr_err("proc_fill_super: can't allocate /proc/self\n");
    return -ENOMEM;
  }
  ns->proc_self = self;
  return 0;
}

int proc_setup_thread_self(struct super_block *s) {
  auto *ns = static_cast<struct pid_namespace *>(s->s_fs_info);
  struct dentry *thread_self = setup_link(s, "thread-self", thread_self_inum, &proc_thread_self_inode_operations);
  if (!thread_self) {
    pr_err("proc_fill_super: can't allocate /proc/thread_self\n");
    return -ENOMEM;
  }
  ns->proc_thread_self = thread_self;
  return 0;
}

void __init proc_self_init() { (void)proc_alloc_inum(&self_inum); }

void __init proc_thread_self_init() { (void)proc_alloc_inum(&thread_self_inum); }
