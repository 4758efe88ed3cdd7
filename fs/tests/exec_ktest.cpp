// Program execution through do_execve on a testfs tree, with a probe handler standing for the
// program loaders: the record and the new stack, the errors the common path decides, the
// handler search (nesting limit, module request), and a full exec past the point of no return
// in a child that then runs a three-instruction program.
#include <asm/processor.h>
#include <vorex/binfmts.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/exit.h>
#include <vorex/fcntl.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/kmod.h>
#include <vorex/ktest.h>
#include <vorex/namei.h>
#include <vorex/nsproxy.h>
#include <vorex/open.h>
#include <vorex/path.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/signal.h>
#include <vorex/slab.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <vorex/syscalls.h>
#include <vorex/timer.h>

#include "fs/mount.h"
#include "fs/tests/exec_fixture.h"
#include "fs/tests/testfs.h"
#include "module_requests.h"

static const char kProbe[] = "VXT probe program\n";

KTEST_LATE(exec, record_and_stack_layout) {
  exec_fs fs;
  KASSERT_EQ(0, fs.err);
  KASSERT_EQ(0, fs.make("prog", kProbe));
  const char *argv[] = {"prog", "one", "two", nullptr};
  const char *envp[] = {"A=1", "BB=22", nullptr};
  KEXPECT_EQ(PROBE_REACHED, do_execve("/prog", argv, envp));
  KEXPECT_EQ(1, probe.calls);
  KEXPECT_EQ(3, probe.argc);
  KEXPECT_EQ(2, probe.envc);
  KEXPECT_EQ(0, strcmp("/prog", probe.filename));
  // The header, zero-filled past the file's end.
  KEXPECT_EQ(0, memcmp(kProbe, probe.buf, sizeof(kProbe) - 1));
  KEXPECT_EQ(0, probe.buf[sizeof(kProbe)]);
  KEXPECT_EQ(0, probe.buf[BINPRM_BUF_SIZE - 1]);
  // From p upwards: the arguments in order, the environment in order, the file name (at exec),
  // then the pointer slot at the top.
  static const char want[] = "prog\0one\0two\0A=1\0BB=22\0/prog";
  KASSERT_EQ(sizeof(want) + 4, (size_t)(0x80000000ul - probe.p));
  KASSERT_EQ(sizeof(want) + 4, probe.strings_len);
  KEXPECT_EQ(0, memcmp(want, probe.strings, sizeof(want)));
  KEXPECT_EQ(probe.p + 23, probe.exec);
}

KTEST_LATE(exec, null_vectors_give_no_strings) {
  exec_fs fs;
  KASSERT_EQ(0, fs.make("prog", kProbe));
  KEXPECT_EQ(PROBE_REACHED, do_execve("/prog", nullptr, nullptr));
  KEXPECT_EQ(0, probe.argc);
  KEXPECT_EQ(0, probe.envc);
  KEXPECT_EQ(0x80000000ul - 4 - sizeof("/prog"), probe.p);
}

// One string of n characters in the argument or the environment vector.
static int exec_with_string(unsigned long n, bool env, unsigned long stack_limit = 0) {
  char *s = (char *)vmalloc(n + 1);
  if (!s) return -ENOMEM;
  memset(s, 'x', n);
  s[n] = 0;
  struct rlimit old = current->signal->rlim[RLIMIT_STACK];
  if (stack_limit) current->signal->rlim[RLIMIT_STACK].rlim_cur = stack_limit;
  const char *one[] = {s, nullptr};
  const char *argv0[] = {"prog", nullptr};
  int r = env ? do_execve("/prog", argv0, one) : do_execve("/prog", one, nullptr);
  current->signal->rlim[RLIMIT_STACK] = old;
  vfree(s);
  return r;
}

// Many strings of 64 KB totalling `total` bytes in the environment.
static int exec_with_env(unsigned long total, unsigned long stack_limit) {
  const unsigned long piece = 65536;
  unsigned long n = total / piece;
  char *s = (char *)vmalloc(piece);
  const char **envp = (const char **)kzalloc((n + 1) * sizeof(char *), GFP_KERNEL);
  if (!s || !envp) {
    vfree(s);
    kfree(envp);
    return -ENOMEM;
  }
  memset(s, 'e', piece - 1);
  s[piece - 1] = 0;
  for (unsigned long i = 0; i < n; i++) envp[i] = s;
  struct rlimit old = current->signal->rlim[RLIMIT_STACK];
  current->signal->rlim[RLIMIT_STACK].rlim_cur = stack_limit;
  const char *argv0[] = {"prog", nullptr};
  int r = do_execve("/prog", argv0, envp);
  current->signal->rlim[RLIMIT_STACK] = old;
  kfree(envp);
  vfree(s);
  return r;
}

KTEST_LATE(exec, string_and_stack_limits) {
  exec_fs fs;
  KASSERT_EQ(0, fs.make("prog", kProbe));
  // 131072 bytes with the NUL is the longest string.
  KEXPECT_EQ(PROBE_REACHED, exec_with_string(131071, false));
  KEXPECT_EQ(-E2BIG, exec_with_string(131072, false));
  KEXPECT_EQ(PROBE_REACHED, exec_with_string(131071, true));
  KEXPECT_EQ(-E2BIG, exec_with_string(131072, true));
  // Under a small stack limit the strings still get their 32 pages as far as the quarter rule
  // goes, but the temporary stack cannot grow past the limit itself.
  KEXPECT_EQ(PROBE_REACHED, exec_with_string(40000, false, 65536));
  KEXPECT_EQ(-E2BIG, exec_with_string(100000, false, 65536));
  // Otherwise a quarter of it: 2 MB of an 8 MB limit.
  KEXPECT_EQ(PROBE_REACHED, exec_with_env(1900000, 8 << 20));
  KEXPECT_EQ(-E2BIG, exec_with_env(3000000, 8 << 20));
}

KTEST_LATE(exec, open_errors) {
  exec_fs fs;
  KASSERT_EQ(0, fs.make("prog", kProbe));
  KASSERT_EQ(0, fs.make("noexec", 0644, kProbe, sizeof(kProbe) - 1));
  struct dentry *dir = testfs_mkdir(fs.root(), "dir", 0755);
  KASSERT_TRUE(!IS_ERR(dir));
  dput(dir);
  const char *argv[] = {"x", nullptr};
  KEXPECT_EQ(-EACCES, do_execve("/noexec", argv, nullptr));
  KEXPECT_EQ(-EACCES, do_execve("/dir", argv, nullptr));
  KEXPECT_EQ(-ENOENT, do_execve("/missing", argv, nullptr));
  KEXPECT_EQ(0, probe.calls);

  // A writer keeps the program from running; a running program keeps writers away.
  struct file *w = filp_open("/prog", O_WRONLY, 0);
  KASSERT_TRUE(!IS_ERR(w));
  KEXPECT_EQ(-ETXTBSY, do_execve("/prog", argv, nullptr));
  __fput_sync(w);
  KEXPECT_EQ(PROBE_REACHED, do_execve("/prog", argv, nullptr));
  // The denial ended with the exec attempt.
  w = filp_open("/prog", O_WRONLY, 0);
  KEXPECT_TRUE(!IS_ERR(w));
  if (!IS_ERR(w)) __fput_sync(w);
}

KTEST_LATE(exec, execveat_names_and_flags) {
  exec_fs fs;
  KASSERT_EQ(0, fs.make("prog", kProbe));
  const char *argv[] = {"x", nullptr};
  int fd = (int)sys_open("/prog", O_RDONLY, 0);
  KASSERT_TRUE(fd >= 0);
  int cfd = (int)sys_open("/prog", O_RDONLY | O_CLOEXEC, 0);
  KASSERT_TRUE(cfd >= 0);
  int dfd = (int)sys_open("/", O_RDONLY | O_DIRECTORY, 0);
  KASSERT_TRUE(dfd >= 0);
  char want[32];

  KEXPECT_EQ(PROBE_REACHED, do_execveat(fd, getname_kernel(""), argv, nullptr, AT_EMPTY_PATH));
  snprintf(want, sizeof(want), "/dev/fd/%d", fd);
  KEXPECT_EQ(0, strcmp(want, probe.filename));
  KEXPECT_EQ(0u, probe.interp_flags & BINPRM_FLAGS_PATH_INACCESSIBLE);

  // A close-on-exec descriptor's name is unreachable once the program runs.
  KEXPECT_EQ(PROBE_REACHED, do_execveat(cfd, getname_kernel(""), argv, nullptr, AT_EMPTY_PATH));
  KEXPECT_EQ((unsigned)BINPRM_FLAGS_PATH_INACCESSIBLE, probe.interp_flags & BINPRM_FLAGS_PATH_INACCESSIBLE);

  KEXPECT_EQ(PROBE_REACHED, do_execveat(dfd, getname_kernel("prog"), argv, nullptr, 0));
  snprintf(want, sizeof(want), "/dev/fd/%d/prog", dfd);
  KEXPECT_EQ(0, strcmp(want, probe.filename));
  KEXPECT_EQ(PROBE_REACHED, do_execveat(dfd, getname_kernel("/prog"), argv, nullptr, 0));
  KEXPECT_EQ(0, strcmp("/prog", probe.filename));

  probe.calls = 0;
  KEXPECT_EQ(-EINVAL, do_execveat(fd, getname_kernel(""), argv, nullptr, AT_EMPTY_PATH | 0x2));
  // The system call refuses an empty name without AT_EMPTY_PATH.
  KEXPECT_EQ(-ENOENT, sys_execveat(fd, "", argv, nullptr, 0));
  KEXPECT_EQ(-EINVAL, sys_execveat(fd, "", argv, nullptr, AT_EMPTY_PATH | 0x2));
  KEXPECT_EQ(0, probe.calls);
  sys_close((unsigned)fd);
  sys_close((unsigned)cfd);
  sys_close((unsigned)dfd);
}

KTEST_LATE(exec, handler_nesting_limit) {
  exec_fs fs;
  KASSERT_EQ(0, fs.make("prog", kProbe));
  const char *argv[] = {"x", nullptr};
  // Five levels of re-search (five scripts) end in the program; a sixth is one too many.
  probe.mode = PROBE_NEST;
  probe.nest = 5;
  KEXPECT_EQ(PROBE_REACHED, do_execve("/prog", argv, nullptr));
  KEXPECT_EQ(6, probe.calls);
  probe.calls = 0;
  probe.nest = 6;
  KEXPECT_EQ(-ELOOP, do_execve("/prog", argv, nullptr));
  KEXPECT_EQ(6, probe.calls);
}

KTEST_LATE(exec, unknown_formats_and_module_request) {
  exec_fs fs;
  static const struct {
    const char *name;
    char bytes[5];
    bool request;
  } cases[] = {
      {"script", "#!/x", false},
      {"text", "abc\t", false},
      {"binary", "\x7f\x01\x02\x03", true},
  };
  const char *argv[] = {"x", nullptr};
  char alias[32], path[16];
  module_requests requests;
  KASSERT_TRUE(requests.armed());
  for (const auto &c : cases) {
    KASSERT_EQ(0, fs.make(c.name, 0755, c.bytes, 4));
    int before = requests.last(alias, sizeof(alias));
    snprintf(path, sizeof(path), "/%s", c.name);
    int r = do_execve(path, argv, nullptr);
    // The script loader, when present, takes "#!/x" and fails to find /x.
    KEXPECT_TRUE(r == -ENOEXEC || (r == -ENOENT && c.bytes[0] == '#'));
    KEXPECT_EQ(c.request ? 1 : 0, requests.last(alias, sizeof(alias)) - before);
    if (c.request) KEXPECT_EQ(0, strcmp("binfmt-0302", alias));
  }
}

// Set-ID bits: the owner (and the group, with group execute) become the new effective ids and
// the risky personality bits are dropped; no-new-privileges keeps the caller's ids.
KTEST_LATE(exec, set_id_bits) {
  exec_fs fs;
  static const struct {
    const char *name;
    umode_t mode;
    bool no_new_privs, detached;
    u32 euid, egid;
    unsigned per_clear;
  } cases[] = {
      {"plain", 0755, false, false, 0, 0, 0},
      {"suid", 04755, false, false, 5, 0, 0x740000},
      {"sgid", 02755, false, false, 0, 7, 0x740000},
      {"sgid_nox", 02745, false, false, 0, 0, 0},
      {"both", 06755, false, false, 5, 7, 0x740000},
      {"suid_nnp", 04755, true, false, 0, 0, 0},
      // A mount outside the caller's namespace honours no set-ID bit.
      {"suid_detached", 04755, false, true, 0, 0, 0},
  };
  const char *argv[] = {"x", nullptr};
  char path[16];
  for (const auto &c : cases) {
    KASSERT_EQ(0, fs.make(c.name, c.mode, kProbe, sizeof(kProbe) - 1));
    snprintf(path, sizeof(path), "/%s", c.name);
    struct path p;
    KASSERT_EQ(0, kern_path(path, 0, &p));
    p.dentry->d_inode->i_uid.val = 5;
    p.dentry->d_inode->i_gid.val = 7;
    path_put(&p);
    unsigned long flags = current->atomic_flags;
    if (c.no_new_privs) current->atomic_flags |= 1ul;
    // The instance counts as one of the caller's mounts (it is listed nowhere).
    struct mnt_namespace *own_ns = real_mount(fs.mnt)->mnt_ns;
    if (!c.detached) real_mount(fs.mnt)->mnt_ns = current->nsproxy->mnt_ns;
    KEXPECT_EQ(PROBE_REACHED, do_execve(path, argv, nullptr));
    real_mount(fs.mnt)->mnt_ns = own_ns;
    current->atomic_flags = flags;
    KEXPECT_EQ(c.euid, probe.euid);
    KEXPECT_EQ(c.egid, probe.egid);
    KEXPECT_EQ(c.per_clear, probe.per_clear);
  }
}

// uselib: a regular file on an exec-allowed mount, offered to the handlers with load_shlib.
KTEST_LATE(exec, uselib_checks) {
  exec_fs fs;
  KASSERT_EQ(0, fs.make("lib", kProbe));
  struct dentry *dir = testfs_mkdir(fs.root(), "dir", 0755);
  KASSERT_TRUE(!IS_ERR(dir));
  dput(dir);
  KEXPECT_EQ(-EINVAL, sys_uselib("/dir"));
  KEXPECT_EQ(-ENOENT, sys_uselib("/missing"));
  // Nobody here loads libraries.
  KEXPECT_EQ(-ENOEXEC, sys_uselib("/lib"));
}

// ---- Past the point of no return ----

static int exec_child(void *) {
  // What the exec must undo: a close-on-exec descriptor and a caught signal.
  probe.cloexec_fd = (int)sys_open("/prog", O_RDONLY | O_CLOEXEC, 0);
  struct k_sigaction act = {};
  act.handler = (void (*)(int))0x400100;
  do_sigaction(SIGUSR1, &act, nullptr);
  const char *argv[] = {"prog", nullptr};
  return do_execve("/runme", argv, nullptr);
}

KTEST_LATE(exec, child_runs_new_program) {
  exec_fs fs;
  KASSERT_EQ(0, fs.make("prog", kProbe));
  KASSERT_EQ(0, fs.make("runme", kProbe));
  probe.mode = PROBE_RUN;
  pid_t pid = kernel_thread(exec_child, nullptr, SIGCHLD);
  KASSERT_TRUE(pid > 0);
  int status = -1;
  KEXPECT_EQ((long)pid, sys_wait4(pid, &status, 0, nullptr));
  // exit(42) from the new program, not the kernel thread's return.
  KEXPECT_EQ(42 << 8, status);
  KEXPECT_EQ(0, probe.run_error);
  KEXPECT_EQ(0, strcmp("runme", probe.comm));
  KEXPECT_TRUE(probe.cloexec_fd >= 0);
  KEXPECT_TRUE(probe.cloexec_closed);
  KEXPECT_TRUE(probe.handler_reset);
  KEXPECT_EQ(SUID_DUMP_USER, probe.dumpable);
  KEXPECT_EQ(pid, probe.pid);
  KEXPECT_EQ(1, probe.nr_threads);
}

// A group of three: the leader and one thread wait to be killed, the second thread execs.
static int waiting_thread(void *) {
  while (!fatal_signal_pending(current)) schedule_timeout_interruptible(1);
  return 0;
}
static int exec_thread(void *) {
  const char *argv[] = {"runme", nullptr};
  return do_execve("/runme", argv, nullptr);
}
static int group_leader_fn(void *) {
  const unsigned long thread = CL_SHARE_VM | CL_SHARE_FS | CL_SHARE_FILES | CL_SHARE_SIGHAND | CL_THREAD;
  if (kernel_thread(waiting_thread, nullptr, thread) < 0) return 1;
  if (kernel_thread(exec_thread, nullptr, thread) < 0) return 2;
  return waiting_thread(nullptr);
}

KTEST_LATE(exec, thread_takes_the_leaders_place) {
  exec_fs fs;
  KASSERT_EQ(0, fs.make("runme", kProbe));
  probe.mode = PROBE_RUN;
  pid_t pid = kernel_thread(group_leader_fn, nullptr, SIGCHLD);
  KASSERT_TRUE(pid > 0);
  int status = -1;
  KEXPECT_EQ((long)pid, sys_wait4(pid, &status, 0, nullptr));
  // The program ran in the thread, which now holds the group's pid, alone.
  KEXPECT_EQ(42 << 8, status);
  KEXPECT_EQ(pid, probe.pid);
  KEXPECT_EQ(pid, probe.tgid);
  KEXPECT_EQ(1, probe.nr_threads);
  // Nobody else of the group is left to wait for.
  KEXPECT_EQ(-ECHILD, sys_wait4(-1, &status, 0x40000000 /* __WALL */, nullptr));
}
