// Benchmarks ("ktest=bench_vfs", make bench) of /proc/<pid> as process tools use it, in emulated
// instructions (Count runs at half the instruction rate): one "ps" over 200 processes (the root
// listing and each process's stat), open and whole read of /proc/self/stat and of
// /proc/self/status, and a listing of /proc/self/fd holding 100 descriptors.
#include <asm/mipsregs.h>
#include <vorex/completion.h>
#include <vorex/exit.h>
#include <vorex/dcache.h>
#include <vorex/fcntl.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/ktest.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/signal.h>
#include <vorex/sprintf.h>
#include <vorex/syscalls.h>

#include "fs/proc/tests/proc_fixture.h"
#include "fs/tests/exec_fixture.h"

namespace {

// kRuns sets the timed repetitions: the ps benchmark makes kRuns/4 = 5 passes, each file read runs
// kRuns*5 = 100 times, and the fd listing runs kRuns = 20 times.
constexpr u32 kRuns = 20;
// Shared read buffer; proc_test_read NUL-terminates it, so at most 8191 bytes of text are kept per
// read.
char text[8192];

// n counts every entry a listing reports, while pids keeps up to 512 names that parse as numbers.
struct bench_listing {
  struct dir_context ctx;
  int n;
  int pids[512];
  int npids;
};

// A name starting with 1-9 is parsed as decimal, e.g. "204" gives (2*10+0)*10+4 = 204; ".", "..",
// "self" and other names only raise n. Returning 0 keeps the listing going.
int note(struct dir_context *ctx, const char *name, int len, loff_t, u64, unsigned int) {
  auto *l = reinterpret_cast<struct bench_listing *>(ctx);
  l->n++;
  if (name[0] >= '1' && name[0] <= '9' && l->npids < 512) {
    int v = 0;
    for (int i = 0; i < len; i++) v = v * 10 + (name[i] - '0');
    l->pids[l->npids++] = v;
  }
  return 0;
}

// Both the context position and the file position are reset, so each call lists the directory from
// its start rather than resuming after the previous pass.
int list(struct file *file, struct bench_listing *l) {
  l->ctx.actor = note;
  l->ctx.pos = 0;
  l->n = l->npids = 0;
  file->f_pos = 0;
  return iterate_dir(file, &l->ctx);
}

// The sleepers block here so they stay alive as /proc entries while timed; complete_all releases
// them all at once.
struct completion sleepers_go;
int sleeper(void *) {
  wait_for_completion(&sleepers_go);
  return 0;
}

// One untimed read checks that the file gives text and warms caches first. Ticks are doubled into
// instructions, e.g. 50000 ticks over 100 runs give 1000 per operation, and unsigned subtraction
// copes with a Count wrap.
void bench_read(struct ktest_ctx *ctx, const char *name) {
  u32 failures = 0;
  KASSERT_TRUE(proc_test_read(name, text, sizeof(text)) > 0);
  u32 c0 = read_c0_count();
  for (u32 i = 0; i < kRuns * 5; i++)
    if (proc_test_read(name, text, sizeof(text)) <= 0) failures++;
  u32 per_op = (read_c0_count() - c0) * 2 / (kRuns * 5);
  KEXPECT_EQ(0u, failures);
  printk("ktest: bench open, read and close of /proc/%s %u instructions per operation\n", name, per_op);
}

// Shared by the ps and fd benchmarks; each list call resets its counts.
struct bench_listing big;

}  // namespace

KTEST_ALONE(bench_vfs, proc_ps_over_200_processes) {
  init_completion(&sleepers_go);
  int started = 0;
  for (int i = 0; i < 200; i++)
    if (kernel_thread(sleeper, nullptr, SIGCHLD) > 0) started++;
  KEXPECT_EQ(200, started);
  struct file root = {};
  KASSERT_EQ(0, testfs_open(proc_test_mnt(), proc_test_mnt()->mnt_root, &root, FM_READ));
  list(&root, &big);  // caches warm
  u32 failures = 0, c0 = read_c0_count();
  // Each pass lists the root anew and reads the stat of every listed pid, including processes
  // other than the 200 sleepers.
  for (u32 r = 0; r < kRuns / 4; r++) {
    list(&root, &big);
    for (int i = 0; i < big.npids; i++) {
      char name[24];
      snprintf(name, sizeof(name), "%d/stat", big.pids[i]);
      if (proc_test_read(name, text, sizeof(text)) <= 0) failures++;
    }
  }
  u32 per_ps = (read_c0_count() - c0) * 2 / (kRuns / 4);
  KEXPECT_EQ(0u, failures);
  KEXPECT_TRUE(big.npids >= 200);
  testfs_close(&root);
  complete_all(&sleepers_go);
  int status;
  // Waiting on -1 takes any child, so one wait per started sleeper reaps them all.
  for (int i = 0; i < started; i++) sys_wait4(-1, &status, 0, nullptr);
  printk("ktest: bench ps over %d processes %u instructions per listing and stat reads (%u per process)\n",
         big.npids, per_ps, big.npids ? per_ps / (u32)big.npids : 0u);
}

KTEST_ALONE(bench_vfs, proc_self_stat_open_read_close) { bench_read(ctx, "self/stat"); }

KTEST_ALONE(bench_vfs, proc_self_status_open_read_close) { bench_read(ctx, "self/status"); }

KTEST_ALONE(bench_vfs, proc_self_fd_listing_of_100_descriptors) {
  exec_fs fs;
  KASSERT_EQ(0, fs.make("f", "x"));
  int fds[100];
  int opened = 0;
  for (int &fd : fds) {
    fd = (int)sys_open("/f", O_RDONLY, 0);
    if (fd >= 0) opened++;
  }
  KASSERT_EQ(100, opened);
  struct file dir = {};
  KASSERT_EQ(0, proc_test_open("self/fd", &dir));
  list(&dir, &big);
  u32 c0 = read_c0_count();
  for (u32 r = 0; r < kRuns; r++) list(&dir, &big);
  u32 per_listing = (read_c0_count() - c0) * 2 / kRuns;
  // The 100 descriptors plus "." and ".." make 102; descriptors the task already held may add
  // more.
  KEXPECT_TRUE(big.n >= 102);
  // The listing caches a dentry and inode per descriptor: gone with the descriptors.
  struct dentry *fd_dir = dget(dir.f_path.dentry);
  testfs_close(&dir);
  for (int fd : fds) sys_close((unsigned int)fd);
  // Closed files may be put later, so the delayed puts are flushed before the per-descriptor
  // entries are shrunk from the still-referenced fd directory.
  flush_delayed_fput();
  shrink_dcache_parent(fd_dir);
  dput(fd_dir);
  printk("ktest: bench listing of /proc/self/fd with 100 descriptors %u instructions per listing\n", per_listing);
}
