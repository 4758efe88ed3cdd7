// Module requests: the kernel asks user space to load the module behind a name ("fs-ext4",
// "char-major-10-200") by running the module loader program through the user-mode helper.
// Whether a module was found is for the caller to see afterwards (the file system type or
// driver is there or not); the request only says whether the loader could be run.
#include <vorex/async.h>
#include <vorex/atomic.h>
#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/kernel.h>
#include <vorex/kmod.h>
#include <vorex/printk.h>
#include <vorex/fault_point.h>
#include <vorex/sched.h>
#include <vorex/slab.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <vorex/sysctl.h>

// A module name with its terminating NUL fits in 60 bytes.
#define KMOD_NAME_BUF 60
// At most this many requests run at once (less with few threads allowed): a module whose
// loading asks for itself again would otherwise start loaders without end.
#define MAX_KMOD_CONCURRENT 50
// The runaway message is printed this many times in the system's life.
#define KMOD_LOOP_MSG_MAX 5
static_assert(KMOD_NAME_BUF == 60 && MAX_KMOD_CONCURRENT == 50 && KMOD_LOOP_MSG_MAX == 5);

char modprobe_path[256] = "/sbin/modprobe";
static_assert(sizeof(modprobe_path) == 256, "the sysctl's size");

static atomic_t kmod_concurrent = ATOMIC_INIT(0);
static atomic_t kmod_loop_msg = ATOMIC_INIT(0);

static void free_modprobe_argv(struct subprocess_info *info) {
  kfree(info->argv[3]);
  kfree(info->argv);
}

static int call_modprobe(const char *module_name, int wait) {
  // Only these three: nothing of the caller's environment reaches the loader.
  static char *envp[] = {const_cast<char *>("HOME=/"), const_cast<char *>("TERM=vorex"),
                         const_cast<char *>("PATH=/sbin:/usr/sbin:/bin:/usr/bin"), nullptr};
  auto **argv = static_cast<char **>(kmalloc(5 * sizeof(char *), GFP_KERNEL));
  if (!argv) return -ENOMEM;
  char *name = kstrdup(module_name, GFP_KERNEL);
  if (!name) {
    kfree(argv);
    return -ENOMEM;
  }
  argv[0] = modprobe_path;
  argv[1] = const_cast<char *>("-q");
  argv[2] = const_cast<char *>("--");  // a name starting with '-' is not an option
  argv[3] = name;
  argv[4] = nullptr;
  struct subprocess_info *info =
      call_usermodehelper_setup(modprobe_path, argv, envp, GFP_KERNEL, nullptr, free_modprobe_argv, nullptr);
  if (!info) {
    kfree(name);
    kfree(argv);
    return -ENOMEM;
  }
  return call_usermodehelper_exec(info, wait | UMH_KILLABLE);
}

int __request_module(bool wait, const char *fmt, ...) {
  // An asynchronous call that waits for a loader which waits for the asynchronous calls (the
  // module's init does) never ends; the request still runs.
  WARN_ON_ONCE(wait && current_is_async());
  if (!modprobe_path[0]) return 0;

  char module_name[KMOD_NAME_BUF];
  va_list args;
  va_start(args, fmt);
  int ret = vsnprintf(module_name, sizeof(module_name), fmt, args);
  va_end(args);
  if (ret >= KMOD_NAME_BUF) return -ENAMETOOLONG;

  int max_modprobes = min(max_threads / 2, MAX_KMOD_CONCURRENT);
  if (atomic_inc_return(&kmod_concurrent) > max_modprobes) {
    if (atomic_read(&kmod_loop_msg) < KMOD_LOOP_MSG_MAX && atomic_inc_return(&kmod_loop_msg) <= KMOD_LOOP_MSG_MAX)
      printk(KERN_ERR "request_module: runaway loop modprobe %s\n", module_name);
    atomic_dec(&kmod_concurrent);
    return -ENOMEM;
  }
  // Tests take the request over here, to see the names asked for and answer for the loader.
  long answer;
  if (fault_point("kmod.request_module", module_name, &answer))
    ret = (int)answer;
  else
    ret = call_modprobe(module_name, wait ? UMH_WAIT_PROC : UMH_WAIT_EXEC);
  atomic_dec(&kmod_concurrent);
  return ret;
}
