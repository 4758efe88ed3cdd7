// Anonymous inode files: modes and flags from the open flags, the shared inode, the link text,
// the release of the owner's object, and a full descriptor table.
#include <vorex/anon_inodes.h>

#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/fdtable.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/ktest.h>
#include <vorex/resource.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/string.h>
#include <vorex/syscalls.h>

#include "fs/tests/rw_fixture.h"

namespace {

// Both counters persist across tests; a test that checks them resets them first.
int releases;
void *released_priv;
// Release hook for every file made here: counts each call and records the released file's private
// data, so a test can check one release per file and which owner object it carried.
int count_release(struct inode *, struct file *file) {
  releases++;
  released_priv = file->private_data;
  return 0;
}
constinit const struct file_operations counted_fops = {.release = count_release};

KTEST_LATE(anon_inodes, modes_and_flags) {
  static const struct {
    int flags;
    fmode_t mode;  // the access and no-notify bits of f_mode
    unsigned int f_flags;
  } cases[] = {
      {O_RDONLY, FM_READ, O_RDONLY},
      {O_RDWR | O_NONBLOCK | O_APPEND, FM_READ | FM_WRITE, O_RDWR | O_NONBLOCK},
      {O_WRONLY | 0x4000000, FM_WRITE | FM_NONOTIFY, O_WRONLY},
  };
  // Only its address matters: each file's private_data must point at it.
  int tag;
  for (const auto &c : cases) {
    struct file *f = anon_inode_getfile("[x]", &counted_fops, &tag, c.flags);
    KASSERT_TRUE(!IS_ERR(f));
    // f_mode is masked so that bits outside the table's expectation are ignored.
    KEXPECT_EQ(c.mode, f->f_mode & (FM_READ | FM_WRITE | FM_NONOTIFY));
    // Per the table, O_NONBLOCK is kept in f_flags while O_APPEND is not.
    KEXPECT_EQ(c.f_flags, f->f_flags);
    KEXPECT_TRUE(f->private_data == &tag);
    KEXPECT_TRUE(f->f_inode == anon_inode_inode && f->f_mapping == anon_inode_inode->i_mapping);
    fput(f);
  }
  // Final releases may be deferred; flushing runs them here rather than during a later test.
  flush_delayed_fput();
}

KTEST_LATE(anon_inodes, shared_inode_name_and_release) {
  rw_fixture::table t;
  KASSERT_TRUE(t.ok);
  releases = 0;
  released_priv = nullptr;
  int a_obj, b_obj;
  // O_CLOEXEC sets close-on-exec on a only, as the next two checks show.
  int a = anon_inode_getfd("[x]", &counted_fops, &a_obj, O_RDWR | O_CLOEXEC);
  int b = anon_inode_getfd("[y]", &counted_fops, &b_obj, O_RDONLY);
  KASSERT_TRUE(a >= 0 && b >= 0);
  KEXPECT_TRUE(get_close_on_exec((unsigned int)a));
  KEXPECT_TRUE(!get_close_on_exec((unsigned int)b));

  // These extra references are dropped by the fput calls below, so closing each descriptor still
  // drops the last reference.
  struct file *fa = fget((unsigned int)a), *fb = fget((unsigned int)b);
  KASSERT_TRUE(fa && fb);
  KEXPECT_TRUE(fa->f_inode == fb->f_inode);
  // One shared inode, but each file has its own dentry carrying its own name.
  KEXPECT_TRUE(fa->f_path.dentry != fb->f_path.dentry);
  KEXPECT_EQ((unsigned long)ANON_INODE_FS_MAGIC, fa->f_inode->i_sb->s_magic);
  char buf[64];
  // The expected name is "anon_inode:" followed by the name passed to anon_inode_getfd.
  char *name = d_path(&fa->f_path, buf, sizeof(buf));
  KASSERT_TRUE(!IS_ERR(name));
  KEXPECT_EQ(0, strcmp(name, "anon_inode:[x]"));
  fput(fa);
  fput(fb);

  // The last reference releases the owner's object, once.
  KEXPECT_EQ(0, (int)sys_close((unsigned int)a));
  flush_delayed_fput();
  KEXPECT_EQ(1, releases);
  KEXPECT_TRUE(released_priv == &a_obj);
  KEXPECT_EQ(0, (int)sys_close((unsigned int)b));
  flush_delayed_fput();
  KEXPECT_EQ(2, releases);
}

KTEST_LATE(anon_inodes, full_table_leaves_nothing) {
  rw_fixture::table t;
  KASSERT_TRUE(t.ok);
  releases = 0;
  struct rlimit saved = current->signal->rlim[RLIMIT_NOFILE];
  // A limit of one leaves only descriptor 0 available.
  current->signal->rlim[RLIMIT_NOFILE].rlim_cur = 1;
  int first = anon_inode_getfd("[x]", &counted_fops, nullptr, O_RDWR);
  KEXPECT_EQ(0, first);
  // Every file holds the shared inode: a refused one leaves the count where it was.
  int inode_refs = atomic_read(&anon_inode_inode->i_count);
  // Descriptor 1 would exceed the limit; the refused file must not call the owner's release, as
  // the zero count below checks.
  KEXPECT_EQ(-EMFILE, anon_inode_getfd("[x]", &counted_fops, nullptr, O_RDWR));
  KEXPECT_EQ(inode_refs, atomic_read(&anon_inode_inode->i_count));
  current->signal->rlim[RLIMIT_NOFILE] = saved;
  KEXPECT_EQ(0, releases);
  KEXPECT_EQ(0, (int)sys_close(0));
  flush_delayed_fput();
  KEXPECT_EQ(1, releases);
}

}  // namespace
