// /proc/<pid> on the running system, over real tasks: the directory rows and their order, the
// root listing of group leaders, the task directory and its resume point, the status files of
// sleeping and dead tasks, the descriptor directories, hiding, ownership and refused chmod.
#include <vorex/completion.h>
#include <vorex/cpumask.h>
#include <vorex/cred.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/exit.h>
#include <vorex/fcntl.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/ktest.h>
#include <vorex/namei.h>
#include <vorex/path.h>
#include <vorex/pid.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/signal.h>
#include <vorex/stat.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <vorex/sys.h>
#include <vorex/syscalls.h>

#include "fs/proc/internal.h"
#include "fs/proc/tests/proc_fixture.h"
#include "fs/tests/exec_fixture.h"
#include "wait_until.h"

namespace {

// ---- Listing ----------------------------------------------------------------------------------

struct listing {
  struct dir_context ctx;
  static constexpr int kMax = 256;
  char names[kMax][16];
  unsigned int types[kMax];
  int n;
  int accept;  // entries still taken; the next one is refused
};

int collect(struct dir_context *ctx, const char *name, int len, loff_t, u64, unsigned int type) {
  auto *l = reinterpret_cast<struct listing *>(ctx);
  if (l->accept == 0 || l->n == listing::kMax || len >= 16) return 1;
  l->accept--;
  memcpy(l->names[l->n], name, (size_t)len);
  l->names[l->n][len] = 0;
  l->types[l->n++] = type;
  return 0;
}

// Lists /proc/<dir> (from an open file, so a resumed listing goes on): iterate_dir's result.
int list_more(struct file *file, struct listing *l, int accept = listing::kMax) {
  l->ctx.actor = collect;
  l->accept = accept;
  return iterate_dir(file, &l->ctx);
}

// Lists /proc/<dir> ("" for the root) from its start.
int list_dir(const char *dir, struct listing *l) {
  *l = {};
  struct file file = {};
  int err = *dir ? proc_test_open(dir, &file) : testfs_open(proc_test_mnt(), proc_test_mnt()->mnt_root, &file, FM_READ);
  if (err) return err;
  err = list_more(&file, l);
  testfs_close(&file);
  return err;
}

bool listed(const struct listing &l, const char *name) {
  for (int i = 0; i < l.n; i++)
    if (!strcmp(l.names[i], name)) return true;
  return false;
}

// The /proc path of a task's entry: "<nr>" or "<nr>/<rest>".
struct pid_path {
  char text[64];
  pid_path(pid_t nr, const char *rest = nullptr) {
    if (rest)
      snprintf(text, sizeof(text), "%d/%s", nr, rest);
    else
      snprintf(text, sizeof(text), "%d", nr);
  }
};

// The mode of /proc/<path>'s inode after a walk (which revalidates it), or 0.
umode_t mode_of(const char *path) {
  struct dentry *d = proc_test_lookup(path);
  if (!d) return 0;
  umode_t mode = d->d_inode->i_mode;
  dput(d);
  return mode;
}

// ---- Children ---------------------------------------------------------------------------------

// A child process whose leader and threads sleep until told to go; each thread can be stopped
// on its own.
struct family {
  static constexpr int kThreads = 2;
  struct completion ready;
  int threads_wanted;
  pid_t tids[kThreads];
  // Each waits interruptibly, so it reads as sleeping until told to go.
  struct completion leader_go, thread_go[kThreads];
  char comm[16];
  kernel_sigset_t block;
  u32 uid;  // when not 0, the leader's ids before it starts its threads
};
struct family fam;

int thread_fn(void *arg) {
  int i = (int)(long)arg;
  fam.tids[i] = task_pid_nr(current);
  complete(&fam.ready);
  while (wait_for_completion_interruptible(&fam.thread_go[i])) {
  }
  return 0;
}

int leader_fn(void *) {
  // A session of its own: no controlling terminal.
  sys_setsid();
  if (fam.comm[0]) __set_task_comm(current, fam.comm, false);
  if (fam.uid) {
    struct cred *c = prepare_creds();
    if (!c) return 1;
    c->uid = c->euid = c->suid = c->fsuid = kuid_t{fam.uid};
    c->gid = c->egid = c->sgid = c->fsgid = kgid_t{fam.uid};
    commit_creds(c);
  }
  sigprocmask(SIG_BLOCK, &fam.block, nullptr);
  const unsigned long thread = CL_SHARE_VM | CL_SHARE_FS | CL_SHARE_FILES | CL_SHARE_SIGHAND | CL_THREAD;
  for (int i = 0; i < fam.threads_wanted; i++)
    if (kernel_thread(thread_fn, (void *)(long)i, thread) < 0) return 1;
  complete(&fam.ready);
  while (wait_for_completion_interruptible(&fam.leader_go)) {
  }
  return 7;
}

// Starts the family: the leader's pid once it and its threads are running.
pid_t start_family(int threads, const char *comm = "", const kernel_sigset_t *block = nullptr, u32 uid = 0) {
  fam = {};
  fam.uid = uid;
  init_completion(&fam.ready);
  init_completion(&fam.leader_go);
  for (auto &c : fam.thread_go) init_completion(&c);
  fam.threads_wanted = threads;
  strscpy(fam.comm, comm, sizeof(fam.comm));
  if (block) fam.block = *block;
  pid_t pid = kernel_thread(leader_fn, nullptr, SIGCHLD);
  if (pid < 0) return pid;
  for (int i = 0; i <= threads; i++) wait_for_completion(&fam.ready);
  return pid;
}

// Lets every thread and the leader end and reaps the leader.
void end_family(pid_t pid) {
  for (auto &c : fam.thread_go) complete_all(&c);
  complete_all(&fam.leader_go);
  int status;
  sys_wait4(pid, &status, 0, nullptr);
}

bool task_gone(pid_t nr) {
  rcu_read_lock();
  bool gone = !find_task_by_vpid(nr);
  rcu_read_unlock();
  return gone;
}

// Field n (from 1) of a stat line, copied into out; false when there are fewer fields. The name
// in parentheses is one field however many spaces it holds.
bool stat_field(const char *line, int n, char *out, size_t size) {
  const char *close = strrchr(line, ')');
  if (!close) return false;
  const char *p = line;
  int field = 1;
  if (n >= 3) {
    p = close + 2;
    field = 3;
  }
  for (; field < n; field++) {
    p = strchr(p, ' ');
    if (!p) return false;
    p++;
  }
  size_t len = strcspn(p, " \n");
  if (n == 2) len = (size_t)(close - p + 1);
  if (len >= size) return false;
  memcpy(out, p, len);
  out[len] = 0;
  return true;
}

int stat_fields(const char *line) {
  int n = 2;
  char field[32];
  while (stat_field(line, n + 1, field, sizeof(field))) n++;
  return n;
}

long stat_number(const char *line, int n) {
  char field[32];
  if (!stat_field(line, n, field, sizeof(field))) return -12345;
  long v = 0;
  bool neg = field[0] == '-';
  for (const char *c = field + neg; *c; c++) v = v * 10 + (*c - '0');
  return neg ? -v : v;
}

char out[4096];  // what a file read gave

}  // namespace

// ---- The directories ----------------------------------------------------------------------------

KTEST_LATE(procpid, tables_modes_and_link_counts) {
  pid_t me = task_tgid_vnr(current);
  pid_path dir(me);
  struct dentry *d = proc_test_lookup(dir.text);
  KASSERT_TRUE(d);
  KEXPECT_EQ((umode_t)(S_IFDIR | 0555), d->d_inode->i_mode);
  KEXPECT_EQ(8u, d->d_inode->i_nlink);
  KEXPECT_TRUE(d->d_inode->i_flags & S_IMMUTABLE);
  // Mode changes are refused on the directory and on every row alike.
  struct iattr chmod = {.ia_valid = ATTR_MODE, .ia_mode = S_IFDIR | 0777};
  KEXPECT_EQ(-EPERM, d->d_inode->i_op->setattr(d, &chmod));
  dput(d);

  static const char *const tgid_rows[] = {
      "task", "fd", "map_files", "fdinfo", "ns", "net", "environ", "auxv", "status", "personality", "limits",
      "comm", "syscall", "cmdline", "stat", "statm", "maps", "mem", "cwd", "root", "exe", "mounts", "mountinfo",
      "mountstats", "clear_refs", "smaps", "pagemap", "wchan", "cpuset", "cgroup", "oom_score", "oom_adj",
      "oom_score_adj", "coredump_filter", "timerslack_ns"};
  static struct listing l;
  KEXPECT_EQ(0, list_dir(dir.text, &l));
  KEXPECT_EQ(37, l.n);
  KEXPECT_TRUE(!strcmp(".", l.names[0]) && !strcmp("..", l.names[1]));
  for (int i = 0; i < 35 && i + 2 < l.n; i++) KEXPECT_EQ(0, strcmp(tgid_rows[i], l.names[i + 2]));
  // Listed entries carry their real types: the rows are instantiated on the way.
  KEXPECT_EQ(dt_type(S_IFDIR), l.types[2]);
  KEXPECT_EQ(dt_type(S_IFLNK), l.types[2 + 18]);

  const struct {
    const char *row;
    umode_t mode;
  } rows[] = {
      {"status", S_IFREG | 0444}, {"fd", S_IFDIR | 0500}, {"ns", S_IFDIR | 0511}, {"mem", S_IFREG | 0600},
      {"cwd", S_IFLNK | 0777},    {"clear_refs", S_IFREG | 0200}, {"timerslack_ns", S_IFREG | 0666},
  };
  for (const auto &r : rows) {
    pid_path p(me, r.row);
    KEXPECT_EQ(r.mode, mode_of(p.text));
  }
  pid_path status(me, "status");
  d = proc_test_lookup(status.text);
  KASSERT_TRUE(d);
  struct iattr suid = {.ia_valid = ATTR_MODE, .ia_mode = S_IFREG | 04444};
  KEXPECT_EQ(-EPERM, d->d_inode->i_op->setattr(d, &suid));
  dput(d);

  // The thread directory: its own table of 30 rows, and four directories among them.
  pid_path tid_dir(me, "task");
  char tid_text[32];
  snprintf(tid_text, sizeof(tid_text), "%d/task/%d", me, task_pid_nr(current));
  KEXPECT_EQ(0, list_dir(tid_text, &l));
  KEXPECT_EQ(32, l.n);
  KEXPECT_TRUE(!listed(l, "task") && !listed(l, "mountstats") && !listed(l, "coredump_filter"));
  d = proc_test_lookup(tid_text);
  KASSERT_TRUE(d);
  KEXPECT_EQ(6u, d->d_inode->i_nlink);
  dput(d);
  // Names that are no entry of the table.
  pid_path none(me, "stat2");
  KEXPECT_TRUE(!proc_test_exists(none.text));
}

KTEST_LATE(procpid, names_that_are_no_process) {
  static const char *const names[] = {"0", "01", "1a", "4294967296", "-1"};
  for (const char *n : names) KEXPECT_TRUE(!proc_test_exists(n));
  KEXPECT_TRUE(proc_test_exists("1"));
}

KTEST_LATE(procpid, root_lists_leaders_and_task_dir_lists_threads) {
  pid_t pid = start_family(2);
  KASSERT_TRUE(pid > 0);
  pid_t t0 = fam.tids[0], t1 = fam.tids[1];
  char name[16];

  static struct listing root;
  KEXPECT_EQ(0, list_dir("", &root));
  KEXPECT_TRUE(listed(root, "self") && listed(root, "thread-self"));
  snprintf(name, sizeof(name), "%d", pid);
  KEXPECT_TRUE(listed(root, name));
  snprintf(name, sizeof(name), "%d", t0);
  KEXPECT_TRUE(!listed(root, name));
  // Not listed, but a thread's own number resolves at the root.
  KEXPECT_TRUE(proc_test_exists(name));

  pid_path task(pid, "task");
  static struct listing l;
  KEXPECT_EQ(0, list_dir(task.text, &l));
  KEXPECT_EQ(5, l.n);
  snprintf(name, sizeof(name), "%d", t1);
  KEXPECT_TRUE(listed(l, name));
  struct dentry *d = proc_test_lookup(task.text);
  KASSERT_TRUE(d);
  struct kstat st;
  KEXPECT_EQ(0, d->d_inode->i_op->getattr(proc_test_mnt(), d, &st));
  KEXPECT_EQ(5u, st.nlink);
  dput(d);
  // A thread of another group is no entry of this task directory.
  char foreign[48];
  snprintf(foreign, sizeof(foreign), "%d/task/%d", pid, task_pid_nr(current));
  KEXPECT_TRUE(!proc_test_exists(foreign));

  // A listing stopped at t1 resumes at t1 though t0 has exited in between.
  struct file dirf;
  KASSERT_EQ(0, proc_test_open(task.text, &dirf));
  l = {};
  list_more(&dirf, &l, 4);  // ".", "..", the leader, t0
  KEXPECT_EQ(4, l.n);
  char t0_path[48];
  snprintf(t0_path, sizeof(t0_path), "%d/task/%d", pid, t0);
  struct dentry *cached = proc_test_lookup(t0_path);
  KEXPECT_TRUE(cached != nullptr);
  complete_all(&fam.thread_go[0]);
  KEXPECT_WITHIN(500, task_gone(t0));
  list_more(&dirf, &l);
  KEXPECT_EQ(5, l.n);
  snprintf(name, sizeof(name), "%d", t1);
  KEXPECT_TRUE(l.n == 5 && !strcmp(name, l.names[4]));
  testfs_close(&dirf);
  // The exited thread's cached entry went with it.
  if (cached) {
    KEXPECT_TRUE(d_unhashed(cached));
    dput(cached);
  }
  KEXPECT_TRUE(!proc_test_exists(t0_path));

  // A group of two threads has no single wait channel; the thread's own stat has one.
  pid_path stat(pid, "stat");
  KEXPECT_TRUE(proc_test_read(stat.text, out, sizeof(out)) > 0);
  KEXPECT_EQ(2, stat_number(out, 20));
  KEXPECT_EQ(0, stat_number(out, 35));
  end_family(pid);
  KEXPECT_TRUE(!proc_test_exists(stat.text));
}

// ---- Status files ------------------------------------------------------------------------------

KTEST_LATE(procpid, stat_status_and_statm_of_a_kernel_thread) {
  kernel_sigset_t block = {};
  sigaddset(&block, SIGUSR1);  // 16 here
  sigaddset(&block, SIGTERM);  // 15
  pid_t pid = start_family(0, "a\nb\\", &block);
  KASSERT_TRUE(pid > 0);
  KEXPECT_WITHIN(500, ({
                   rcu_read_lock();
                   struct task_struct *t = find_task_by_vpid(pid);
                   bool asleep = t && t->state == TASK_INTERRUPTIBLE;
                   rcu_read_unlock();
                   asleep;
                 }));
  pid_t me = task_tgid_vnr(current);

  pid_path stat(pid, "stat");
  KASSERT_TRUE(proc_test_read(stat.text, out, sizeof(out)) > 0);
  KEXPECT_EQ(52, stat_fields(out));
  char field[32];
  KEXPECT_TRUE(stat_field(out, 2, field, sizeof(field)) && !strcmp("(a\nb\\)", field));
  KEXPECT_TRUE(stat_field(out, 3, field, sizeof(field)) && !strcmp("S", field));
  KEXPECT_EQ(pid, stat_number(out, 1));
  KEXPECT_EQ(me, stat_number(out, 4));
  // Its own process group and session, and no terminal.
  KEXPECT_EQ(pid, stat_number(out, 5));
  KEXPECT_EQ(pid, stat_number(out, 6));
  KEXPECT_EQ(0, stat_number(out, 7));
  KEXPECT_EQ(-1, stat_number(out, 8));
  KEXPECT_EQ(1, stat_number(out, 20));
  // No memory map: no size, no resident pages, no code range, and the layout fields are zeros.
  static const int zero_fields[] = {23, 24, 26, 27, 28, 45, 46, 47, 48, 49, 50, 51};
  for (int n : zero_fields) KEXPECT_EQ(0, stat_number(out, n));
  // The old signal words: SIGTERM (15) and SIGUSR1 (16) blocked.
  static_assert(SIGTERM == 15 && SIGUSR1 == 16);
  KEXPECT_EQ(0xc000, stat_number(out, 32));
  KEXPECT_EQ(SIGCHLD, stat_number(out, 38));

  pid_path status(pid, "status");
  KASSERT_TRUE(proc_test_read(status.text, out, sizeof(out)) > 0);
  KEXPECT_TRUE(strstr(out, "Name:\ta\\nb\\\\\n") == out);
  KEXPECT_TRUE(strstr(out, "\nState:\tS (sleeping)\n"));
  char line[64];
  snprintf(line, sizeof(line), "\nTgid:\t%d\nNgid:\t0\nPid:\t%d\nPPid:\t%d\nTracerPid:\t0\n", pid, pid, me);
  KEXPECT_TRUE(strstr(out, line));
  KEXPECT_TRUE(strstr(out, "\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\n"));
  KEXPECT_TRUE(!strstr(out, "VmSize:"));
  KEXPECT_TRUE(strstr(out, "\nThreads:\t1\n"));
  KEXPECT_TRUE(strstr(out, "\nSigBlk:\t0000000000000000000000000000c000\n"));
  KEXPECT_TRUE(strstr(out, "\nCapEff:\t"));
  KEXPECT_TRUE(strstr(out, "\nSeccomp:\t0\n"));
  KEXPECT_TRUE(strstr(out, nr_cpu_ids > 1 ? "\nCpus_allowed_list:\t0-1\n" : "\nCpus_allowed_list:\t0\n"));
  KEXPECT_TRUE(strstr(out, "\nMems_allowed_list:\t0\nvoluntary_ctxt_switches:\t"));

  pid_path statm(pid, "statm");
  KEXPECT_TRUE(proc_test_read(statm.text, out, sizeof(out)) > 0);
  KEXPECT_EQ(0, strcmp("0 0 0 0 0 0 0\n", out));

  // Dead but unreaped: a zombie. A file opened now outlives the task and then reads ESRCH.
  struct file late;
  KASSERT_EQ(0, proc_test_open(stat.text, &late));
  complete_all(&fam.leader_go);
  KEXPECT_WITHIN(500, ({
                   rcu_read_lock();
                   struct task_struct *t = find_task_by_vpid(pid);
                   bool zombie = t && t->exit_state == EXIT_ZOMBIE;
                   rcu_read_unlock();
                   zombie;
                 }));
  KEXPECT_TRUE(proc_test_read(status.text, out, sizeof(out)) > 0);
  KEXPECT_TRUE(strstr(out, "\nState:\tZ (zombie)\n"));
  int st;
  KEXPECT_EQ((long)pid, sys_wait4(pid, &st, 0, nullptr));
  KEXPECT_EQ(-ESRCH, (long)late.f_op->read(&late, out, sizeof(out), &late.f_pos));
  testfs_close(&late);
  KEXPECT_TRUE(!proc_test_exists(status.text));
}

KTEST_LATE(procpid, own_stat_is_running) {
  pid_path stat(task_tgid_vnr(current), "stat");
  KASSERT_TRUE(proc_test_read(stat.text, out, sizeof(out)) > 0);
  char field[8];
  KEXPECT_TRUE(stat_field(out, 3, field, sizeof(field)) && !strcmp("R", field));
}

// ---- Descriptors -------------------------------------------------------------------------------

KTEST_LATE(procpid, fd_links_modes_and_fdinfo) {
  exec_fs fs;
  KASSERT_EQ(0, fs.make("data", "0123456789"));
  const struct {
    int flags;
    umode_t mode;
  } opens[] = {{O_RDONLY, S_IFLNK | 0500}, {O_WRONLY, S_IFLNK | 0300}, {O_RDWR, S_IFLNK | 0700}};
  int fds[3];
  for (int i = 0; i < 3; i++) fds[i] = (int)sys_open("/data", opens[i].flags, 0);
  pid_t me = task_tgid_vnr(current);
  char path[48];
  for (int i = 0; i < 3; i++) {
    KASSERT_TRUE(fds[i] >= 0);
    snprintf(path, sizeof(path), "%d/fd/%d", me, fds[i]);
    KEXPECT_EQ(opens[i].mode, mode_of(path));
  }

  // The link reads as the file's path and leads to the very file.
  snprintf(path, sizeof(path), "%d/fd/%d", me, fds[2]);
  struct dentry *link = proc_test_lookup(path);
  KASSERT_TRUE(link);
  char text[32] = {};
  KEXPECT_EQ(5, link->d_inode->i_op->readlink(link, text, sizeof(text)));
  KEXPECT_EQ(0, memcmp("/data", text, 5));
  KEXPECT_EQ((loff_t)PROC_FD_LINK_SIZE, link->d_inode->i_size);
  dput(link);
  struct path followed;
  KASSERT_EQ(0, vfs_path_lookup(proc_test_mnt()->mnt_root, proc_test_mnt(), path, LK_FOLLOW, &followed));
  struct file *orig = fget((unsigned int)fds[2]);
  KASSERT_TRUE(orig);
  KEXPECT_TRUE(followed.dentry == orig->f_path.dentry && followed.mnt == orig->f_path.mnt);
  fput(orig);
  path_put(&followed);

  // fdinfo: position, flags with close-on-exec, then the mount.
  int cfd = (int)sys_open("/data", O_RDWR | O_CLOEXEC, 0);
  KASSERT_TRUE(cfd >= 0);
  KEXPECT_EQ(100, sys_lseek((unsigned int)cfd, 100, 0));
  snprintf(path, sizeof(path), "%d/fdinfo/%d", me, cfd);
  KEXPECT_EQ((umode_t)(S_IFREG | 0400), mode_of(path));
  KEXPECT_TRUE(proc_test_read(path, out, sizeof(out)) > 0);
  KEXPECT_TRUE(strstr(out, "pos:\t100\nflags:\t02000002\nmnt_id:\t") == out);

  // The listing: every open descriptor; after a close that one is gone and the rest keep their
  // numbers.
  char fd_dir[24];
  snprintf(fd_dir, sizeof(fd_dir), "%d/fd", me);
  static struct listing l;
  KEXPECT_EQ(0, list_dir(fd_dir, &l));
  char name[16];
  snprintf(name, sizeof(name), "%d", fds[1]);
  KEXPECT_TRUE(listed(l, name));
  snprintf(path, sizeof(path), "%d/fd/%d", me, fds[1]);
  struct dentry *cached = proc_test_lookup(path);
  KEXPECT_EQ(0, sys_close((unsigned int)fds[1]));
  KEXPECT_TRUE(!proc_test_exists(path));
  if (cached) dput(cached);
  KEXPECT_EQ(0, list_dir(fd_dir, &l));
  KEXPECT_TRUE(!listed(l, name));
  const int still_open[] = {fds[0], fds[2], cfd};
  for (int fd : still_open) {
    snprintf(name, sizeof(name), "%d", fd);
    KEXPECT_TRUE(listed(l, name));
  }
  // Names that are no open descriptor.
  snprintf(path, sizeof(path), "%d/fd/0%d", me, fds[0]);
  KEXPECT_TRUE(!proc_test_exists(path));
  snprintf(path, sizeof(path), "%d/fdinfo/999", me);
  KEXPECT_TRUE(!proc_test_exists(path));
  for (int fd : still_open) sys_close((unsigned int)fd);
}

// ---- Hiding and ownership ------------------------------------------------------------------------

namespace {

// Runs as uid and gid 1000 without capabilities, with `group` as the one supplementary group
// when it is not -1. Both the subjective and the objective credentials change, as after a
// setuid: access checks on other tasks look at the caller's objective ones.
struct user_scope {
  struct cred *saved = nullptr;
  explicit user_scope(int group = -1) {
    saved = prepare_creds();
    struct cred *now = prepare_creds();
    // Without memory for the credentials the scope stays root, and the cases' expectations
    // of an unprivileged caller fail.
    if (!saved || !now) {
      if (now) abort_creds(now);
      return;
    }
    now->uid = now->euid = now->suid = now->fsuid = kuid_t{1000};
    now->gid = now->egid = now->sgid = now->fsgid = kgid_t{1000};
    now->cap_effective = now->cap_permitted = kernel_cap_t{};
    struct group_info *gi = groups_alloc(group >= 0 ? 1 : 0);
    if (gi) {
      if (group >= 0) GROUP_AT(gi, 0) = kgid_t{(u32)group};
      set_groups(now, gi);
      put_group_info(gi);
    }
    commit_creds(now);
  }
  ~user_scope() {
    if (saved) commit_creds(saved);
  }
};

// The error of stat on /proc/<path> (0 when it succeeds), walking as the caller.
int stat_error(const char *path) {
  struct path p;
  int err = vfs_path_lookup(proc_test_mnt()->mnt_root, proc_test_mnt(), path, 0, &p);
  if (err) return err;
  struct kstat st;
  err = p.dentry->d_inode->i_op->getattr ? p.dentry->d_inode->i_op->getattr(p.mnt, p.dentry, &st) : 0;
  path_put(&p);
  return err;
}

}  // namespace

KTEST_LATE(procpid, hide_levels_and_the_proc_group) {
  struct pid_namespace *ns = &init_pid_ns;
  int old_hide = ns->hide_pid;
  kgid_t old_gid = ns->pid_gid;
  ns->pid_gid = kgid_t{5};
  static struct listing l;
  // Pid 2 (kthreadd) is another thread group than the one running the cases.

  ns->hide_pid = 2;
  {
    user_scope user;
    KEXPECT_EQ(0, list_dir("", &l));
    KEXPECT_TRUE(!listed(l, "2"));
    KEXPECT_EQ(-ENOENT, stat_error("2"));
    // Its own processes stay in sight.
    pid_path own(task_tgid_vnr(current), "status");
    KEXPECT_EQ(0, stat_error(own.text));
  }
  {
    user_scope member(5);
    KEXPECT_EQ(0, list_dir("", &l));
    KEXPECT_TRUE(listed(l, "2"));
    KEXPECT_EQ(0, stat_error("2/stat"));
  }
  ns->hide_pid = 1;
  {
    user_scope user;
    KEXPECT_EQ(0, list_dir("", &l));
    KEXPECT_TRUE(listed(l, "2"));
    KEXPECT_EQ(0, stat_error("2"));
    KEXPECT_EQ(-EPERM, stat_error("2/stat"));
  }
  ns->hide_pid = 0;
  {
    user_scope user;
    KEXPECT_EQ(0, stat_error("2/stat"));
  }
  ns->hide_pid = old_hide;
  ns->pid_gid = old_gid;
}

KTEST_LATE(procpid, owners_of_a_task_that_is_not_dumpable) {
  // A kernel thread has no memory map, so it counts as not dumpable: its rows belong to root
  // while its directories keep the effective owner.
  pid_t pid = start_family(0, "", nullptr, 1000);
  KASSERT_TRUE(pid > 0);
  pid_path dir(pid), task_dir(pid, "task"), stat(pid, "stat");
  struct dentry *d = proc_test_lookup(stat.text);
  KEXPECT_TRUE(d && d->d_inode->i_uid.val == 0);
  if (d) dput(d);
  const u32 euid = 1000;
  d = proc_test_lookup(dir.text);
  KEXPECT_TRUE(d && d->d_inode->i_uid.val == euid);
  if (d) dput(d);
  char tid_dir[32];
  snprintf(tid_dir, sizeof(tid_dir), "%d/task/%d", pid, pid);
  d = proc_test_lookup(tid_dir);
  KEXPECT_TRUE(d && d->d_inode->i_uid.val == euid);
  if (d) dput(d);
  end_family(pid);
}

KTEST_LATE(procpid, own_fd_directory_without_dumpable_and_another_uid) {
  // This task has no memory map: its fd directory is root's 0500, which the thread group may
  // still enter; another uid may not.
  exec_fs fs;
  KASSERT_EQ(0, fs.make("data", "x"));
  int fd = (int)sys_open("/data", O_RDONLY, 0);
  KASSERT_TRUE(fd >= 0);
  char own[32];
  snprintf(own, sizeof(own), "%d/fd/%d", task_tgid_vnr(current), fd);
  KEXPECT_EQ((umode_t)(S_IFDIR | 0500), mode_of(pid_path(task_tgid_vnr(current), "fd").text));
  {
    user_scope user;
    KEXPECT_EQ(0, stat_error(own));
  }
  sys_close((unsigned int)fd);
  pid_t pid = start_family(0);
  KASSERT_TRUE(pid > 0);
  pid_path other(pid, "fd/0");
  {
    user_scope user;
    KEXPECT_EQ(-EACCES, stat_error(other.text));
  }
  end_family(pid);
}
