// Doubles for the neighbours of task creation, natively.
#include "task_fixture.h"

#include <cstdlib>
#include <cstring>
#include <set>

#include <gtest/gtest.h>

#include "kernel_fixture.h"
#include <vorex/capability.h>
#include <vorex/cgroup.h>
#include <vorex/completion.h>
#include <vorex/cred.h>
#include <vorex/errno.h>
#include <vorex/fdtable.h>
#include <vorex/fs_struct.h>
#include <vorex/gfp.h>
#include <vorex/iocontext.h>
#include <vorex/ipc_task.h>
#include <vorex/key.h>
#include <vorex/mm.h>
#include <vorex/nsproxy.h>
#include <vorex/pid.h>
#include <vorex/ptrace.h>
#include <vorex/sched_mm.h>
#include <vorex/sched_signal.h>
#include <vorex/signal.h>
#include <vorex/slab.h>

namespace task_fixture {
int copy_thread_result;
int sched_fork_result;
int cgroup_can_fork_result;
bool pending_signal;
int exit_thread_calls;
static struct task_struct *g_current = &init_task;
static long g_pages;
static long g_pages_left = -1;
// Pages handed out after the first boot, released with the test's other records.
static bool g_pages_scoped;
static std::set<void *> g_scoped_pages;
void set_current(struct task_struct *t) { g_current = t; }
long live_pages() { return g_pages; }
void fail_pages_after(long n) { g_pages_left = n; }
}  // namespace task_fixture

using namespace task_fixture;

struct task_struct *get_current() { return g_current; }

// The boot task's stack: thread_info at its base.
alignas(8192) unsigned char init_thread_union[8192];

// Pages: aligned host blocks, counted; failure injection of their own.
unsigned long __get_free_pages(gfp_t, unsigned int order) {
  if (g_pages_left == 0) return 0;
  if (g_pages_left > 0) g_pages_left--;
  void *p = aligned_alloc(PAGE_SIZE << order, PAGE_SIZE << order);
  if (p) g_pages++;
  if (p && g_pages_scoped) g_scoped_pages.insert(p);
  return (unsigned long)p;
}
void free_pages(unsigned long addr, unsigned int) {
  if (!addr) return;
  g_pages--;
  g_scoped_pages.erase((void *)addr);
  free((void *)addr);
}
unsigned long totalram_pages = 16384;
static struct hlist_head pid_hash_table[4096];
void *alloc_large_system_hash(const char *, unsigned long, unsigned long, int, int, unsigned int *shift,
                              unsigned int *, unsigned long, unsigned long) {
  *shift = 11;
  return pid_hash_table;
}
unsigned int possible_cpu_bits() { return 3; }

// The scheduler and the architecture.
int sched_fork(unsigned long, struct task_struct *p) {
  p->state = TASK_RUNNING;
  return sched_fork_result;
}
void wake_up_new_task(struct task_struct *) {}
void init_idle(struct task_struct *, int) {}
int arch_dup_task_struct(struct task_struct *dst, struct task_struct *src) {
  memcpy(dst, src, sizeof(*dst));
  return 0;
}
int copy_thread(unsigned long, unsigned long, unsigned long, struct task_struct *) { return copy_thread_result; }
void exit_thread(struct task_struct *) { exit_thread_calls++; }
int tsk_fork_get_node(struct task_struct *) { return -1; }
int wait_for_completion_killable(struct completion *x) { return x->done ? 0 : -ERESTARTSYS; }
void complete(struct completion *x) { x->done++; }

// Control groups, namespaces, IPC, keys, I/O contexts.
void cgroup_fork(struct task_struct *) {}
int cgroup_can_fork(struct task_struct *) { return cgroup_can_fork_result; }
void cgroup_cancel_fork(struct task_struct *) {}
void cgroup_post_fork(struct task_struct *) {}
void cgroup_free(struct task_struct *) {}
void cgroup_threadgroup_change_begin(struct task_struct *) {}
void cgroup_threadgroup_change_end(struct task_struct *) {}
int copy_semundo(unsigned long, struct task_struct *) { return 0; }
void exit_sem(struct task_struct *) {}
void exit_shm(struct task_struct *) {}
struct key *key_get(struct key *k) { return k; }
void key_put(struct key *) {}
int install_thread_keyring_to_cred(struct cred *) { return 0; }
void key_fsuid_changed(struct task_struct *) {}
void key_fsgid_changed(struct task_struct *) {}
struct io_context *get_task_io_context(struct task_struct *, gfp_t, int) { return nullptr; }
void put_io_context(struct io_context *) {}
void exit_io_context(struct task_struct *t) { t->io_context = nullptr; }

// Signals: the pending flag a test sets.
void recalc_sigpending() {}
int signal_pending(struct task_struct *) { return pending_signal; }
int fatal_signal_pending(struct task_struct *) { return 0; }
// No task of these tests is traced: the trace links and events of fork are never reached.
void __ptrace_link(struct task_struct *, struct task_struct *) { ADD_FAILURE() << "trace link"; }
bool task_set_jobctl_pending(struct task_struct *, unsigned long) { return false; }
bool ptrace_event_enabled(const struct task_struct *, int) { return false; }
void ptrace_event_pid(int, struct pid *) { ADD_FAILURE() << "trace event"; }

// Address spaces: kernel threads have none.
size_t mm_struct_size() { return 64; }
size_t vm_area_struct_size() { return 32; }
void mmap_init() {}
void account_kernel_stack(void *, int) {}
int copy_mm(unsigned long, struct task_struct *tsk) {
  tsk->mm = tsk->active_mm = nullptr;
  return current->mm ? -ENOMEM : 0;
}
void mmput(struct mm_struct *) {}

// Mounts: set-id bits count everywhere.
bool mnt_may_suid(struct vfsmount *) { return true; }

// The VFS records: empty tables counted in their caches.
struct fs_struct init_fs = {1, {{0}}, {0}, 022, 0, {}, {}};
struct files_struct init_files = [] {
  struct files_struct f = {};
  atomic_set(&f.count, 1);
  return f;
}();
struct fs_struct *copy_fs_struct(struct fs_struct *old) {
  auto *fs = (struct fs_struct *)kmem_cache_alloc(fs_cachep, GFP_KERNEL);
  if (!fs) return nullptr;
  *fs = {1, {{0}}, {0}, old->umask, 0, {}, {}};
  return fs;
}
void free_fs_struct(struct fs_struct *fs) { kmem_cache_free(fs_cachep, fs); }
void exit_fs(struct task_struct *tsk) {
  struct fs_struct *fs = tsk->fs;
  tsk->fs = nullptr;
  if (fs && !--fs->users) free_fs_struct(fs);
}
struct files_struct *dup_fd(struct files_struct *, int *err) {
  auto *f = (struct files_struct *)kmem_cache_alloc(files_cachep, GFP_KERNEL);
  if (!f) {
    *err = -ENOMEM;
    return nullptr;
  }
  atomic_set(&f->count, 1);
  return f;
}
void put_files_struct(struct files_struct *f) {
  if (atomic_dec_and_test(&f->count)) kmem_cache_free(files_cachep, f);
}
void exit_files(struct task_struct *tsk) {
  struct files_struct *f = tsk->files;
  tsk->files = nullptr;
  if (f) put_files_struct(f);
}

bool current_is_single_threaded() { return true; }

// The user hash of kernel/user.cpp (its 128 chains), emptied between tests.
#define UIDHASH_SZ 128
extern struct hlist_head uidhash_table[UIDHASH_SZ];

namespace task_fixture {
namespace {
// The boot-time records' counts, as the first boot left them.
struct boot_counts {
  int cred, groups, user_count, user_processes, nsproxy, fs, files, sighand, pid_ns, pid, task;
  bool pid_linked[PIDTYPE_MAX];
  struct hlist_head *root_user_chain;
};
boot_counts g_boot;
std::string g_boot_log;

void take_boot_counts() {
  g_boot = {atomic_read(&init_cred.usage), atomic_read(&init_groups.usage), atomic_read(&root_user.__count),
            atomic_read(&root_user.processes), atomic_read(&init_nsproxy.count), init_fs.users,
            atomic_read(&init_files.count), atomic_read(&init_sighand.count), atomic_read(&init_pid_ns.count),
            atomic_read(&init_struct_pid.count), atomic_read(&init_task.usage), {}, nullptr};
  for (int t = 0; t < PIDTYPE_MAX; t++) g_boot.pid_linked[t] = !hlist_unhashed(&init_task.pids[t].node);
  for (int n = 0; n < UIDHASH_SZ; n++)
    if (uidhash_table[n].first == &root_user.uidhash_node) g_boot.root_user_chain = &uidhash_table[n];
}

void hlist_only(struct hlist_head *h, struct hlist_node *n) {
  h->first = n;
  n->next = nullptr;
  n->pprev = &h->first;
}

// Tasks, pids, users and credentials of the previous test are kept as a running system keeps
// them; drop every link to them from the boot records, then free them all.
void release_previous_test() {
  memset(pid_hash_table, 0, sizeof(pid_hash_table));
  for (int n = 0; n < UIDHASH_SZ; n++) INIT_HLIST_HEAD(&uidhash_table[n]);
  if (g_boot.root_user_chain) hlist_only(g_boot.root_user_chain, &root_user.uidhash_node);
  for (int t = 0; t < PIDTYPE_MAX; t++) {
    INIT_HLIST_HEAD(&init_struct_pid.tasks[t]);
    if (g_boot.pid_linked[t]) hlist_only(&init_struct_pid.tasks[t], &init_task.pids[t].node);
    init_task.pids[t].pid = &init_struct_pid;
  }
  INIT_LIST_HEAD(&init_task.thread_group);
  INIT_LIST_HEAD(&init_signals.thread_head);
  list_add(&init_task.thread_node, &init_signals.thread_head);
  for (auto &map : init_pid_ns.pidmap)
    if (map.page && g_scoped_pages.count(map.page)) {
      map.page = nullptr;
      atomic_set(&map.nr_free, BITS_PER_PAGE);
    }

  init_task.cred = init_task.real_cred = &init_cred;
  init_task.fs = &init_fs;
  init_task.files = &init_files;
  init_task.nsproxy = &init_nsproxy;
  init_task.sighand = &init_sighand;
  init_task.signal = &init_signals;
  atomic_set(&init_cred.usage, g_boot.cred);
  atomic_set(&init_groups.usage, g_boot.groups);
  atomic_set(&root_user.__count, g_boot.user_count);
  atomic_set(&root_user.processes, g_boot.user_processes);
  atomic_set(&init_nsproxy.count, g_boot.nsproxy);
  init_fs.users = g_boot.fs;
  atomic_set(&init_files.count, g_boot.files);
  atomic_set(&init_sighand.count, g_boot.sighand);
  atomic_set(&init_pid_ns.count, g_boot.pid_ns);
  atomic_set(&init_struct_pid.count, g_boot.pid);
  atomic_set(&init_task.usage, g_boot.task);

  fixture::release_scoped_allocations();
  for (void *p : g_scoped_pages) {
    free(p);
    g_pages--;
  }
  g_scoped_pages.clear();
}

// The last test's records go at the end of the run, so the leak checker sees none of them.
struct release_at_exit : testing::Environment {
  void TearDown() override {
    fixture::rcu_grace_period();
    release_previous_test();
  }
};
testing::Environment *const g_release_env = testing::AddGlobalTestEnvironment(new release_at_exit);
}  // namespace

const std::string &boot_log() { return g_boot_log; }

void boot() {
  fixture::reset();
  set_current(&init_task);
  static bool once;
  if (!once) {
    once = true;
    pidhash_init();
    pidmap_init();
    cred_init();
    fork_init();
    proc_caches_init();
    signals_init();
    uid_cache_init();
    take_boot_counts();
    g_boot_log = fixture::log();
    fixture::begin_allocation_scope();
    g_pages_scoped = true;
  } else {
    release_previous_test();
  }
  // Each test starts from a freshly booted pid map and task list.
  memset(init_pid_ns.pidmap[0].page, 0, PAGE_SIZE);
  ((u32 *)init_pid_ns.pidmap[0].page)[0] = 1;
  atomic_set(&init_pid_ns.pidmap[0].nr_free, BITS_PER_PAGE - 1);
  init_pid_ns.last_pid = 0;
  init_pid_ns.nr_hashed = PIDNS_HASH_ADDING;
  init_pid_ns.child_reaper = &init_task;
  pid_max = PID_MAX_DEFAULT;
  INIT_LIST_HEAD(&init_task.children);
  INIT_LIST_HEAD(&init_task.tasks);
  nr_threads = 0;
  init_signals.flags = 0;
  copy_thread_result = sched_fork_result = cgroup_can_fork_result = 0;
  pending_signal = false;
  g_pages_left = -1;
  fixture::fail_allocs_after(-1);
}
}  // namespace task_fixture

// Time: a clock that advances one microsecond per reading.
#include <vorex/timekeeping.h>
static ktime_t g_now = 1000000;
ktime_t ktime_get() { return g_now += 1000; }
ktime_t ktime_get_with_offset(enum tk_offsets) { return g_now += 1000; }

// User space natively: everything below the top bit of a host address, so the tests' own
// buffers pass the address check wherever the host placed them.
unsigned long current_addr_limit() { return 1ul << 63; }
