// The exec suites' tree and probe handler (exec_fixture.h).
#include "fs/tests/exec_fixture.h"

#include <asm/cacheflush.h>
#include <asm/processor.h>
#include <asm/thread_info.h>
#include <vorex/cred.h>
#include <vorex/fcntl.h>
#include <vorex/fdtable.h>
#include <vorex/file.h>
#include <vorex/fs_struct.h>
#include <vorex/libfs.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mman.h>
#include <vorex/open.h>
#include <vorex/pagemap.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/signal.h>
#include <vorex/string.h>
#include <vorex/uaccess.h>

#include "fs/tests/testfs.h"

struct exec_probe probe;

// Regular files of the tree: the page-cache read and write paths, so kernel_read sees the data.
static constinit const struct file_operations exec_file_ops = {
    .llseek = generic_file_llseek,
    .read_iter = generic_file_read_iter,
    .write_iter = generic_file_write_iter,
    .mmap = generic_file_mmap,
    .open = simple_open,
};

// Copies [addr, addr + len) of mm (not the running map) into out; false when a page is missing.
static bool read_other_mm(struct mm_struct *mm, unsigned long addr, char *out, unsigned long len) {
  while (len) {
    struct page *page;
    down_read(&mm->mmap_sem);
    long got = get_user_pages_remote(current, mm, addr & PAGE_MASK, 1, 0, 1, &page, nullptr);
    up_read(&mm->mmap_sem);
    if (got != 1) return false;
    unsigned long off = addr & ~PAGE_MASK, n = PAGE_SIZE - off;
    if (n > len) n = len;
    memcpy(out, (char *)page_address(page) + off, n);
    put_page(page);
    out += n;
    addr += n;
    len -= n;
  }
  return true;
}

// lw a0, 0(sp) would give argc; the program only has to prove it runs: exit(42).
static const u32 exit42[] = {
    0x2404002a,  // addiu a0, zero, 42
    0x24020fa1,  // addiu v0, zero, 4001 (exit)
    0x0000000c,  // syscall
};
#define PROBE_CODE 0x00400000ul

static int probe_run(struct vorex_binprm *bprm) {
  int ret = flush_old_exec(bprm);
  if (ret) return ret;
  probe.pid = current->pid;
  probe.tgid = current->tgid;
  probe.nr_threads = current->signal->nr_threads;
  setup_new_exec(bprm);
  probe.dumpable = get_dumpable(current->mm);
  install_exec_creds(bprm);
  strlcpy(probe.comm, current->comm, sizeof(probe.comm));
  struct fd f = fdget((unsigned int)probe.cloexec_fd);
  probe.cloexec_closed = !f.file;
  fdput(f);
  probe.handler_reset = current->sighand->action[SIGUSR1 - 1].handler == SIG_DFL;
  ret = setup_arg_pages(bprm, TASK_SIZE, EXSTACK_DEFAULT);
  if (ret) return probe.run_error = ret;
  unsigned long code = vm_mmap(nullptr, PROBE_CODE, PAGE_SIZE, PROT_READ | PROT_WRITE | PROT_EXEC,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0);
  if (code != PROBE_CODE) return probe.run_error = -ENOMEM;
  if (copy_to_user((void *)code, exit42, sizeof(exit42))) return probe.run_error = -EFAULT;
  flush_icache_range(code, code + sizeof(exit42));
  // Room below the strings, as a loader's argument vectors would take.
  start_thread(current_pt_regs(), code, (bprm->p & ~15ul) - 64);
  return 0;
}

static int probe_load(struct vorex_binprm *bprm) {
  if (memcmp(bprm->buf, "VXT", 3) != 0) return -ENOEXEC;
  probe.calls++;
  if (probe.mode == PROBE_NEST && probe.nest > 0) {
    probe.nest--;
    return search_binary_handler(bprm);
  }
  if (probe.mode == PROBE_RUN) return probe_run(bprm);

  probe.argc = bprm->argc;
  probe.envc = bprm->envc;
  probe.interp_flags = bprm->interp_flags;
  probe.p = bprm->p;
  probe.exec = bprm->exec;
  probe.euid = bprm->cred->euid.val;
  probe.egid = bprm->cred->egid.val;
  probe.per_clear = bprm->per_clear;
  strlcpy(probe.filename, bprm->filename, sizeof(probe.filename));
  memcpy(probe.buf, bprm->buf, BINPRM_BUF_SIZE);
  unsigned long len = 0x80000000ul - bprm->p;
  if (len > sizeof(probe.strings)) len = sizeof(probe.strings);
  probe.strings_len = read_other_mm(bprm->mm, bprm->p, probe.strings, len) ? len : 0;
  return PROBE_REACHED;
}

static struct vorex_binfmt probe_format = {.load_binary = probe_load};

exec_fs::exec_fs() {
  memset(&probe, 0, sizeof(probe));
  probe.cloexec_fd = -1;
  if ((err = own_fs.err) || (err = testfs_register())) return;
  mnt = testfs_mount(nullptr);
  if (IS_ERR_OR_NULL(mnt)) {
    err = mnt ? (int)PTR_ERR(mnt) : -ENOMEM;
    mnt = nullptr;
    return;
  }
  struct path r = {mnt, mnt->mnt_root};
  set_fs_root(current->fs, &r);
  set_fs_pwd(current->fs, &r);
  insert_binfmt(&probe_format);
}

exec_fs::~exec_fs() {
  if (!mnt) return;
  unregister_binfmt(&probe_format);
  // The private context goes with own_fs; the mount goes when its last user does.
  mntput(mnt);
}

int exec_fs::make(const char *name, umode_t mode, const void *data, size_t len) {
  struct dentry *d = testfs_create(mnt->mnt_root, name, S_IFREG | mode);
  if (IS_ERR(d)) return (int)PTR_ERR(d);
  d->d_inode->i_fop = &exec_file_ops;
  dput(d);
  if (!len) return 0;
  char path[64] = "/";
  strlcat(path, name, sizeof(path));
  struct file *f = filp_open(path, O_WRONLY, 0);
  if (IS_ERR(f)) return (int)PTR_ERR(f);
  loff_t pos = 0;
  ssize_t n = __kernel_write(f, (const char *)data, len, &pos);
  // Closed now: a writer left open would keep the file from being executed.
  __fput_sync(f);
  return n == (ssize_t)len ? 0 : (n < 0 ? (int)n : -EIO);
}
