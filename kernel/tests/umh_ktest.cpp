// The user-mode helper on the running system: real programs (busybox's shell from the built-in
// tree) started by the kernel, the wait modes, the killable wait, the refusing states and the
// read lock, and the module requests' limits.
#include <vorex/async.h>
#include <vorex/completion.h>
#include <vorex/cred.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/fs.h>
#include <vorex/init.h>
#include <vorex/jiffies.h>
#include <vorex/kernel.h>
#include <vorex/kmod.h>
#include <vorex/kstrtox.h>
#include <vorex/ktest.h>
#include <vorex/kthread.h>
#include <vorex/open.h>
#include <vorex/pid.h>
#include <vorex/reboot.h>
#include <vorex/rcupdate.h>
#include <vorex/sched.h>
#include <vorex/signal.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <vorex/syscalls.h>
#include <vorex/sysctl.h>

#include "log_scan.h"
#include "module_requests.h"
#include "wait_until.h"

namespace {

// The file's text into buf (NUL-terminated): its length, or a negative errno.
long read_file(const char *path, char *buf, size_t size) {
  struct file *f = filp_open(path, O_RDONLY, 0);
  if (IS_ERR(f)) return PTR_ERR(f);
  int n = kernel_read(f, 0, buf, size - 1);
  filp_close(f, nullptr);
  if (n < 0) return n;
  buf[n] = '\0';
  return n;
}

// The argument vector of "sh -c script", in a slot of its own: requests that do not wait still
// read theirs after the call returned.
char **sh(const char *script) {
  static char *argv[8][4];
  static int next;
  char **v = argv[next++ % 8];
  v[0] = const_cast<char *>("/bin/sh");
  v[1] = const_cast<char *>("-c");
  v[2] = const_cast<char *>(script);
  v[3] = nullptr;
  return v;
}
char *helper_env[] = {const_cast<char *>("HOME=/"), const_cast<char *>("PATH=/sbin:/bin:/usr/sbin:/usr/bin"), nullptr};

int cleanups;
void count_cleanup(struct subprocess_info *) { __atomic_add_fetch(&cleanups, 1, __ATOMIC_SEQ_CST); }
int cleanups_now() { return __atomic_load_n(&cleanups, __ATOMIC_SEQ_CST); }

struct subprocess_info *setup(const char *path, char **argv,
                              int (*init)(struct subprocess_info *, struct cred *) = nullptr) {
  return call_usermodehelper_setup(path, argv, helper_env, GFP_KERNEL, init, count_cleanup, nullptr);
}

// The pid in the file the program wrote, once it is there (0 when it never came).
int pid_in(const char *path) {
  char buf[32];
  if (!KWAIT_WITHIN(3000, read_file(path, buf, sizeof(buf)) > 0 && strchr(buf, '\n'))) return 0;
  return (int)simple_strtol(buf, nullptr, 10);
}

bool is_worker(int pid) {
  rcu_read_lock();
  struct task_struct *t = find_task_by_vpid(pid);
  bool worker = t && strncmp(t->comm, "kworker", 7) == 0;
  rcu_read_unlock();
  return worker;
}

}  // namespace

// The modes' results, and who the program's parent is: a worker that waits for it, or kthreadd
// (which reaps it) when nobody waits for the end.
KTEST_LATE(umh, wait_modes_results_and_parents) {
  sys_unlink("/tmp/umh-p1");
  sys_unlink("/tmp/umh-p2");
  struct Case {
    const char *path, *script;
    int wait, result;
  } cases[] = {
      {"/bin/sh", "echo $PPID > /tmp/umh-p2; exit 3", UMH_WAIT_PROC, 0x300},
      {"/bin/sh", "echo $PPID > /tmp/umh-p1", UMH_WAIT_EXEC, 0},
      {"/bin/sh", "exit 0", UMH_WAIT_PROC | UMH_KILLABLE, 0},
      {"/sbin/no-such-helper", "", UMH_WAIT_EXEC, -ENOENT},
      {"/sbin/no-such-helper", "", UMH_WAIT_PROC, -ENOENT},
  };
  for (const auto &c : cases) {
    int before = cleanups_now();
    KEXPECT_EQ(c.result, call_usermodehelper_exec(setup(c.path, sh(c.script)), c.wait));
    KEXPECT_EQ(before + 1, cleanups_now());
  }
  KEXPECT_TRUE(is_worker(pid_in("/tmp/umh-p2")));
  KEXPECT_EQ(2, pid_in("/tmp/umh-p1"));
}

// Wait 0 returns at once; the helper frees the request itself once the program started.
KTEST_LATE(umh, no_wait_frees_in_the_helper) {
  sys_unlink("/tmp/umh-nw");
  int before = cleanups_now();
  KEXPECT_EQ(0, call_usermodehelper_exec(setup("/bin/sh", sh("echo 1 > /tmp/umh-nw")), UMH_NO_WAIT));
  KEXPECT_WITHIN(3000, cleanups_now() == before + 1);
  KEXPECT_EQ(1, pid_in("/tmp/umh-nw"));
  KEXPECT_EQ(0, call_usermodehelper("/sbin/no-such-helper", sh(""), helper_env, UMH_NO_WAIT));
}

namespace {
kernel_cap_t seen_bset, seen_inh;
kuid_t seen_uid;
int refuse_start(struct subprocess_info *, struct cred *new_cred) {
  seen_bset = new_cred->cap_bset;
  seen_inh = new_cred->cap_inheritable;
  seen_uid = new_cred->uid;
  return -EPERM;
}
}  // namespace

// The init callback sees the credentials the program would get; its error stops the exec (the
// program would have exited 7).
KTEST_LATE(umh, init_callback_and_credentials) {
  int before = cleanups_now();
  KEXPECT_EQ(-EPERM, call_usermodehelper_exec(setup("/bin/sh", sh("exit 7"), refuse_start), UMH_WAIT_PROC));
  KEXPECT_EQ(before + 1, cleanups_now());
  KEXPECT_TRUE(uid_eq(GLOBAL_ROOT_UID, seen_uid));
  KEXPECT_EQ(0xffffffffu, seen_bset.cap[0]);
  KEXPECT_EQ(0x3fu, seen_bset.cap[1]);
  // The kernel's own inheritable set is empty, and the mask cannot add to it.
  KEXPECT_EQ(0u, seen_inh.cap[0] | seen_inh.cap[1]);
}

// Bad requests and refusing states: the request is consumed, its cleanup runs once.
KTEST_LATE(umh, refused_requests) {
  int before = cleanups_now();
  KEXPECT_EQ(-EINVAL, call_usermodehelper_exec(setup(nullptr, sh("exit 0")), UMH_WAIT_EXEC));
  KEXPECT_EQ(before + 1, cleanups_now());
  static const enum umh_disable_depth refusing[] = {UMH_FREEZING, UMH_DISABLED};
  for (enum umh_disable_depth depth : refusing) {
    __usermodehelper_set_disable_depth(depth);
    KEXPECT_EQ(-EBUSY, call_usermodehelper_exec(setup("/bin/sh", sh("exit 0")), UMH_WAIT_PROC));
    __usermodehelper_set_disable_depth(UMH_ENABLED);
  }
  KEXPECT_EQ(before + 3, cleanups_now());
  KEXPECT_EQ(-EINVAL, __usermodehelper_disable(UMH_ENABLED));
}

// The read lock: refused while disabled, a bounded wait that gives up without the lock, and a
// zero budget that never leaves the lock held behind a 0.
KTEST_LATE(umh, read_lock) {
  KEXPECT_EQ(-EINVAL, usermodehelper_read_lock_wait(-1));
  KASSERT_EQ(0, usermodehelper_read_trylock());
  usermodehelper_read_unlock();
  KASSERT_EQ(100, usermodehelper_read_lock_wait(100));
  usermodehelper_read_unlock();
  KEXPECT_EQ(0, usermodehelper_read_lock_wait(0));

  __usermodehelper_set_disable_depth(UMH_DISABLED);  // would hang here on a leaked read hold
  KEXPECT_EQ(-EAGAIN, usermodehelper_read_trylock());
  unsigned long start = jiffies;
  KEXPECT_EQ(0, usermodehelper_read_lock_wait(100));
  KEXPECT_TRUE((long)(jiffies - start) >= 100);
  __usermodehelper_set_disable_depth(UMH_ENABLED);  // and here when the time-out kept it
}

namespace {
struct killable_call {
  struct completion done;
  int result;
};
int killable_caller(void *data) {
  auto *k = static_cast<killable_call *>(data);
  kernel_sigaction(SIGKILL, SIG_DFL);
  k->result = call_usermodehelper_exec(setup("/bin/sh", sh("sleep 1; echo 1 > /tmp/umh-k")),
                                       UMH_WAIT_PROC | UMH_KILLABLE);
  complete(&k->done);
  return 0;
}
}  // namespace

// A killed waiter leaves at once; the program runs on and the helper frees the request.
KTEST_LATE(umh, killable_waiter_leaves) {
  sys_unlink("/tmp/umh-k");
  static killable_call k;
  init_completion(&k.done);
  int before = cleanups_now();
  struct task_struct *t = kthread_create(killable_caller, &k, "umh-killable");
  KASSERT_TRUE(!IS_ERR(t));
  get_task_struct(t);
  wake_up_process(t);
  schedule_timeout_uninterruptible(300);  // the program is in its sleep
  send_sig(SIGKILL, t, 1);
  KEXPECT_TRUE(wait_for_completion_timeout(&k.done, 100) != 0);
  put_task_struct(t);
  KEXPECT_EQ(-ERESTARTSYS, k.result);
  KEXPECT_EQ(before, cleanups_now());
  KEXPECT_EQ(1, pid_in("/tmp/umh-k"));
  KEXPECT_WITHIN(1000, cleanups_now() == before + 1);
}

namespace {
struct held_helper {
  const char *script;
  struct completion done;
  int result;
};
int hold_helper(void *data) {
  auto *h = static_cast<held_helper *>(data);
  h->result = call_usermodehelper(const_cast<char *>("/bin/sh"), sh(h->script), helper_env, UMH_WAIT_PROC);
  complete(&h->done);
  return 0;
}
}  // namespace

// A disabler waits up to 5 s for the helpers in flight: a longer one makes it give up (and
// enable again), a shorter one is waited for.
KTEST_LATE(umh, disable_waits_for_running_helpers) {
  struct Case {
    const char *script;
    int result;
    long min_jiffies, max_jiffies;
  } cases[] = {{"sleep 6", -EAGAIN, 5000, 5500}, {"sleep 1", 0, 900, 2000}};
  for (const auto &c : cases) {
    static held_helper h;
    h.script = c.script;
    init_completion(&h.done);
    struct task_struct *t = kthread_run(hold_helper, &h, "umh-holder");
    KASSERT_TRUE(!IS_ERR(t));
    schedule_timeout_uninterruptible(50);  // the holder is inside the exec
    unsigned long start = jiffies;
    KEXPECT_EQ(c.result, __usermodehelper_disable(UMH_DISABLED));
    long took = (long)(jiffies - start);
    KEXPECT_TRUE(took >= c.min_jiffies && took <= c.max_jiffies);
    // Enabled again after the time-out; after a successful disable, by the case.
    if (c.result == 0) {
      KEXPECT_EQ(-EAGAIN, usermodehelper_read_trylock());
      __usermodehelper_set_disable_depth(UMH_ENABLED);
    }
    KEXPECT_EQ(0, usermodehelper_read_trylock());
    usermodehelper_read_unlock();
    wait_for_completion(&h.done);
    KEXPECT_EQ(0, h.result);
  }
}

namespace {
void async_request(void *, async_cookie_t) { request_module("umh-async-%d", 1); }
}  // namespace

// Module requests: the name's limit, an empty loader path, and a waiting request from an
// asynchronous call (one warning, the request still made).
KTEST_LATE(umh, module_request_limits) {
  module_requests requests(0);
  KASSERT_TRUE(requests.armed());
  char last[64];
  char name[64];
  memset(name, 'm', sizeof(name));
  struct Case {
    int len, result, requests;
  } cases[] = {{59, 0, 1}, {60, -ENAMETOOLONG, 0}};
  for (const auto &c : cases) {
    int before = requests.last(last, sizeof(last));
    KEXPECT_EQ(c.result, request_module("%.*s", c.len, name));
    KEXPECT_EQ(c.requests, requests.last(last, sizeof(last)) - before);
  }
  char saved[256];
  strscpy(saved, modprobe_path, sizeof(saved));
  modprobe_path[0] = '\0';
  int before = requests.last(last, sizeof(last));
  KEXPECT_EQ(0, request_module("foo"));
  KEXPECT_EQ(0, request_module("%.*s", 60, name));
  KEXPECT_EQ(before, requests.last(last, sizeof(last)));
  strscpy(modprobe_path, saved, sizeof(modprobe_path));

  u64 from = log_seq_now();
  for (int i = 0; i < 2; i++) {
    async_schedule(async_request, nullptr);
    async_synchronize_full();
  }
  KEXPECT_EQ(1, warnings_since(from));
  KEXPECT_EQ(before + 2, requests.last(last, sizeof(last)));
  KEXPECT_EQ(0, strcmp("umh-async-1", last));
}

// The loader started for real: its exit status is the result, a missing loader gives ENOENT.
KTEST_LATE(umh, module_request_runs_the_loader) {
  char saved[256];
  strscpy(saved, modprobe_path, sizeof(saved));
  struct Case {
    const char *path;
    int wait_result, nowait_result;
  } cases[] = {{"/bin/false", 0x100, 0}, {"/bin/true", 0, 0}, {"/sbin/no-such-modprobe", -ENOENT, -ENOENT}};
  for (const auto &c : cases) {
    strscpy(modprobe_path, c.path, sizeof(modprobe_path));
    KEXPECT_EQ(c.wait_result, request_module("umh-test"));
    KEXPECT_EQ(c.nowait_result, request_module_nowait("umh-test"));
  }
  strscpy(modprobe_path, saved, sizeof(modprobe_path));
}

namespace {
// Requests held inside the request (counted among the running ones) until released; every
// other name is answered 0 there too.
struct request_gate {
  struct completion release;
  int entered, left;
};
request_gate gate;
bool gate_request(void *data, void *args, long *answer) {
  auto *g = static_cast<request_gate *>(data);
  if (!strcmp(static_cast<const char *>(args), "umh-held")) {
    __atomic_add_fetch(&g->entered, 1, __ATOMIC_SEQ_CST);
    wait_for_completion(&g->release);
  }
  *answer = 0;
  return true;
}
int hold_request(void *) {
  request_module("umh-held");
  __atomic_add_fetch(&gate.left, 1, __ATOMIC_SEQ_CST);
  return 0;
}
// Starts n more holders and waits until they are inside: false when they did not get there.
bool start_holders(int n) {
  int want = __atomic_load_n(&gate.entered, __ATOMIC_SEQ_CST) + n;
  for (int i = 0; i < n; i++)
    if (IS_ERR(kthread_run(hold_request, nullptr, "umh-hold%d", i))) return false;
  return KWAIT_WITHIN(2000, __atomic_load_n(&gate.entered, __ATOMIC_SEQ_CST) == want);
}
bool release_holders() {
  complete_all(&gate.release);
  return KWAIT_WITHIN(2000, __atomic_load_n(&gate.left, __ATOMIC_SEQ_CST) ==
                                __atomic_load_n(&gate.entered, __ATOMIC_SEQ_CST));
}
}  // namespace

// At most min(threads-max / 2, 50) requests run at once; the runaway line is printed five times
// in the system's life, however often the limit is hit.
KTEST_LATE(umh, runaway_requests) {
  u64 from = log_seq_now();
  int saved_max = max_threads;
  KASSERT_TRUE(saved_max >= 200);
  // threads-max is lowered only once the holders run: it also bounds their creation.
  struct Case {
    int threads, limit;
  } cases[] = {{40, 20}, {saved_max, 50}, {2, 1}};
  for (const auto &c : cases) {
    gate = {};
    init_completion(&gate.release);
    fault_point_scope armed("kmod.request_module", gate_request, &gate);
    KASSERT_EQ(0, armed.error());
    KASSERT_TRUE(start_holders(c.limit - 1));
    max_threads = c.threads;
    KEXPECT_EQ(0, request_module("umh-probe-%d", c.limit));  // the last one allowed
    max_threads = saved_max;
    KASSERT_TRUE(start_holders(1));
    max_threads = c.threads;
    // Four refusals at the smallest limit: the line's budget runs out on the third.
    for (int i = 0; i < (c.limit == 1 ? 4 : 1); i++) KEXPECT_EQ(-ENOMEM, request_module("umh-over-%d", c.limit));
    max_threads = saved_max;
    KASSERT_TRUE(release_holders());
  }
  KEXPECT_EQ(1, log_count(from, "runaway loop modprobe umh-over-20"));
  KEXPECT_EQ(1, log_count(from, "runaway loop modprobe umh-over-50"));
  KEXPECT_EQ(5, log_count(from, "request_module: runaway loop modprobe"));
}

// An orderly power-off without force runs its command line, split at blanks, and goes on.
KTEST_LATE(umh, orderly_poweroff_runs_its_command) {
  sys_unlink("/tmp/umh-poweroff");
  char saved[256];
  strscpy(saved, poweroff_cmd, sizeof(saved));
  strscpy(poweroff_cmd, "/bin/busybox touch /tmp/umh-poweroff", sizeof(poweroff_cmd));
  enum system_states before = system_state;
  KEXPECT_EQ(0, orderly_poweroff(false));
  flush_scheduled_work();
  strscpy(poweroff_cmd, saved, sizeof(poweroff_cmd));
  char buf[8];
  KEXPECT_WITHIN(3000, read_file("/tmp/umh-poweroff", buf, sizeof(buf)) == 0);
  KEXPECT_EQ(before, system_state);
}

namespace {
// A request made in an early initcall, before the root tree is unpacked: the helper is already
// enabled, so it is the exec that fails.
int early_request_result = 1;
int __init umh_early_request() {
  early_request_result = request_module("umh-early");
  return 0;
}
core_initcall(umh_early_request);
}  // namespace

KTEST_LATE(umh, request_before_the_root_tree) { KEXPECT_EQ(-ENOENT, early_request_result); }

namespace {
// Programs named `comm` that are still around, and how many of them are zombies.
int tasks_named(const char *comm, int *zombies) {
  int n = 0;
  *zombies = 0;
  read_lock(&tasklist_lock);
  struct task_struct *p;
  for_each_process(p) {
    if (strcmp(p->comm, comm)) continue;
    n++;
    *zombies += (p->exit_state & EXIT_ZOMBIE) != 0;
  }
  read_unlock(&tasklist_lock);
  return n;
}
}  // namespace

// Nobody waits for a wait-0 program: kthreadd, its parent, reaps it when it exits.
KTEST_LATE(umh, no_wait_programs_leave_no_zombies) {
  static char *argv[] = {const_cast<char *>("/bin/true"), nullptr};
  int before = cleanups_now();
  for (int i = 0; i < 100; i++)
    KASSERT_EQ(0, call_usermodehelper_exec(setup("/bin/true", argv), UMH_NO_WAIT));
  // Every request is freed once its program started; then the programs end.
  KEXPECT_WITHIN(20000, cleanups_now() == before + 100);
  int most = 0;  // zombies seen at once
  auto gone = [&] {
    int zombies;
    int n = tasks_named("true", &zombies);
    most = max(most, zombies);
    return n == 0;
  };
  KEXPECT_WITHIN(20000, gone());
  KEXPECT_EQ(0, most);
}
