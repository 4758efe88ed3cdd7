// Benchmarks ("ktest=bench_umh", make bench): the user-mode helper in emulated instructions.
// - A module request for a name the loader does not know, through busybox modprobe, waited for
//   to its end: the whole round trip (work item, worker, new thread, exec, modprobe's look-up in
//   an empty modules.dep, exit, wait4), against the same program started directly by the helper.
// - call_usermodehelper with wait 0: the caller's side only, against a call that waits for the
//   exec.
// The caller sleeps and may wake on the other hardware thread, whose Count is its own, so the
// costs come from the shared clock: virtual time at one instruction per CPU cycle.
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/fs.h>
#include <vorex/kmod.h>
#include <vorex/ktest.h>
#include <vorex/math64.h>
#include <vorex/open.h>
#include <vorex/printk.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <vorex/syscalls.h>
#include <vorex/sysctl.h>
#include <vorex/timekeeping.h>
#include <vorex/utsname.h>

#include <asm/tlmd-timer.h>

#include "wait_until.h"

namespace {

constexpr u32 kRounds = 8;

// Instructions in the virtual time since `from`.
u32 insns_since(ktime_t from) { return (u32)div_u64((u64)(ktime_get() - from) * tlmd_cpu_khz, 1000000); }

char *modprobe_env[] = {const_cast<char *>("HOME=/"), const_cast<char *>("TERM=vorex"),
                        const_cast<char *>("PATH=/sbin:/usr/sbin:/bin:/usr/bin"), nullptr};

// busybox modprobe as the module loader, with the module tree of the running release holding
// one known module; undone by the destructor.
struct busybox_modprobe {
  char saved[256];
  char dir[96];
  bool linked = false;
  int err = 0;

  busybox_modprobe() {
    strscpy(saved, modprobe_path, sizeof(saved));
    snprintf(dir, sizeof(dir), "/lib/modules/%s", utsname()->release);
    sys_mkdir("/lib", 0755);
    sys_mkdir("/lib/modules", 0755);
    sys_mkdir(dir, 0755);
    char path[128];
    snprintf(path, sizeof(path), "%s/modules.dep", dir);
    struct file *f = filp_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (IS_ERR(f)) {
      err = (int)PTR_ERR(f);
      return;
    }
    static const char dep[] = "kernel/drivers/misc/vxknown.ko:\n";
    loff_t pos = 0;
    ssize_t n = __kernel_write(f, dep, sizeof(dep) - 1, &pos);
    filp_close(f, nullptr);
    if (n != (ssize_t)sizeof(dep) - 1) {
      err = n < 0 ? (int)n : -EIO;
      return;
    }
    // The built-in tree has busybox but no modprobe link: the loader gets one of its own.
    long r = sys_symlink("/bin/busybox", "/tmp/modprobe");
    if (r && r != -EEXIST) {
      err = (int)r;
      return;
    }
    linked = r == 0;
    strscpy(modprobe_path, "/tmp/modprobe", sizeof(modprobe_path));
  }
  ~busybox_modprobe() {
    strscpy(modprobe_path, saved, sizeof(modprobe_path));
    if (linked) sys_unlink("/tmp/modprobe");
  }
};

// Lines in the file (0 when it is missing).
int lines_in(const char *path) {
  char buf[256];
  struct file *f = filp_open(path, O_RDONLY, 0);
  if (IS_ERR(f)) return 0;
  int n = kernel_read(f, 0, buf, sizeof(buf));
  filp_close(f, nullptr);
  int lines = 0;
  for (int i = 0; i < n; i++) lines += buf[i] == '\n';
  return lines;
}

}  // namespace

KTEST_ALONE(bench_umh, module_request_round_trip) {
  busybox_modprobe loader;
  KASSERT_EQ(0, loader.err);
  char name[] = "vxunknown";
  char *argv[] = {modprobe_path, const_cast<char *>("-q"), const_cast<char *>("--"), name, nullptr};
  // Warm up both paths once; modprobe finds no such module and exits 1.
  KASSERT_EQ(0x100, request_module("%s", name));
  KASSERT_EQ(0x100, call_usermodehelper(modprobe_path, argv, modprobe_env, UMH_WAIT_PROC | UMH_KILLABLE));
  // Alternated, so that whatever else the system does falls on both alike.
  u32 request = 0, direct = 0, failures = 0;
  for (u32 i = 0; i < kRounds; i++) {
    ktime_t t0 = ktime_get();
    failures += request_module("%s", name) != 0x100;
    request += insns_since(t0);
    t0 = ktime_get();
    failures += call_usermodehelper(modprobe_path, argv, modprobe_env, UMH_WAIT_PROC | UMH_KILLABLE) != 0x100;
    direct += insns_since(t0);
  }
  request /= kRounds;
  direct /= kRounds;
  printk("ktest: bench umh request_module of an unknown name through busybox modprobe %u instructions, "
         "the same program through call_usermodehelper %u\n",
         request, direct);
  KEXPECT_EQ(0u, failures);
  KEXPECT_TRUE(direct > 0);
  // The request's own part (name, vector, count) is small next to a program's start and end.
  KEXPECT_TRUE(request < direct + direct / 10);
}

KTEST_ALONE(bench_umh, no_wait_caller_side) {
  static const char log[] = "/tmp/umh-bench-nw";
  sys_unlink(log);
  char script[] = "echo >> /tmp/umh-bench-nw";
  char *argv[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"), script, nullptr};
  u32 nowait = 0, exec = 0, failures = 0;
  for (u32 i = 0; i < kRounds; i++) {
    ktime_t t0 = ktime_get();
    failures += call_usermodehelper(argv[0], argv, modprobe_env, UMH_NO_WAIT) != 0;
    nowait += insns_since(t0);
    t0 = ktime_get();
    failures += call_usermodehelper(argv[0], argv, modprobe_env, UMH_WAIT_EXEC) != 0;
    exec += insns_since(t0);
  }
  nowait /= kRounds;
  exec /= kRounds;
  printk("ktest: bench umh call_usermodehelper wait 0 %u instructions for the caller, waiting for the exec %u\n",
         nowait, exec);
  KEXPECT_EQ(0u, failures);
  // Every program ran, the ones nobody waited for too.
  KEXPECT_WITHIN(10000, lines_in(log) == (int)(2 * kRounds));
  // Wait 0 only queues the request: no thread start and no exec on the caller's time.
  KEXPECT_TRUE(nowait > 0 && 10 * nowait < exec);
}
