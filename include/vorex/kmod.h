// User-mode helpers: programs the kernel starts in user space (the module loader, the uevent
// helper, the orderly power-off), and the module requests built on them.
#pragma once

#include <vorex/gfp.h>
#include <vorex/workqueue.h>

struct cred;

// ---- Starting a program ----

// Wait modes of call_usermodehelper_exec, and the flag that lets a fatal signal end the wait.
#define UMH_NO_WAIT 0    // the helper frees the request
#define UMH_WAIT_EXEC 1  // until the program has started: the exec's result
#define UMH_WAIT_PROC 2  // until the program has ended: its wait status
#define UMH_KILLABLE 4   // a fatal signal ends the caller's wait (-ERESTARTSYS)
static_assert(UMH_NO_WAIT == 0 && UMH_WAIT_EXEC == 1 && UMH_WAIT_PROC == 2 && UMH_KILLABLE == 4,
              "the wait modes are part of the interface");

struct completion;
// One request. `complete` is the single hand-off between the caller and the helper: whoever
// exchanges it for null and finds null owns the request and frees it.
struct subprocess_info {
  struct work_struct work;
  struct completion *complete;
  const char *path;
  char **argv;
  char **envp;
  int wait;
  int retval;
  // Runs in the new process before the exec; a non-zero result aborts the start.
  int (*init)(struct subprocess_info *info, struct cred *new_cred);
  // Runs when the request is freed.
  void (*cleanup)(struct subprocess_info *info);
  void *data;
};

// A zeroed request with its work prepared, or null when the allocation fails.
struct subprocess_info *call_usermodehelper_setup(const char *path, char **argv, char **envp, gfp_t gfp_mask,
                                                  int (*init)(struct subprocess_info *info, struct cred *new_cred),
                                                  void (*cleanup)(struct subprocess_info *info), void *data);
// Starts the request and waits as `wait` says; the request is consumed in every case. 0, the
// exec's result (UMH_WAIT_EXEC), the wait status (UMH_WAIT_PROC) or a negative errno: -EINVAL
// without a path, -EBUSY while helpers are refused, -ERESTARTSYS when a killable wait was cut.
int call_usermodehelper_exec(struct subprocess_info *info, int wait);
// Setup without callbacks, then exec: -ENOMEM when the request cannot be allocated.
int call_usermodehelper(const char *path, char **argv, char **envp, int wait);

// ---- Refusing helpers ----

// The helper's states: running, refused while tasks freeze, refused for good.
enum umh_disable_depth { UMH_ENABLED = 0, UMH_FREEZING = 1, UMH_DISABLED = 2 };
// Sets the state and wakes the tasks waiting for it to change.
void __usermodehelper_set_disable_depth(enum umh_disable_depth depth);
// Sets a refusing state and waits up to 5 s for running helpers: 0, -EINVAL or -EAGAIN.
int __usermodehelper_disable(enum umh_disable_depth depth);

// Start-up enables the helper once, before the initcall levels.
static inline void usermodehelper_enable() { __usermodehelper_set_disable_depth(UMH_ENABLED); }
// Refuses new helpers for good (the system is going down): 0 or -EAGAIN.
static inline int usermodehelper_disable() { return __usermodehelper_disable(UMH_DISABLED); }

// Holds the helper on for code that needs user space (the firmware loader). trylock: 0 with the
// lock held, or -EAGAIN when disabled (it waits out a freeze). lock_wait: the jiffies left with
// the lock held, 0 on time-out (not held), -EINVAL for a negative timeout.
int usermodehelper_read_trylock();
long usermodehelper_read_lock_wait(long timeout);
void usermodehelper_read_unlock();

// The capability masks of the helpers are kernel/usermodehelper/{bset,inheritable}, and the
// module loader's path is kernel/modprobe (modprobe_path): vorex/sysctl.h declares them.

// ---- Module requests ----

// Runs the module loader for the formatted name; with `wait` until it ends (0: it exited 0),
// without only until it has started. -ENAMETOOLONG for names of 60 characters or more, -ENOMEM
// when too many requests run at once. Does not say whether a module was found.
int __request_module(bool wait, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
#define request_module(...) __request_module(true, __VA_ARGS__)
#define request_module_nowait(...) __request_module(false, __VA_ARGS__)
