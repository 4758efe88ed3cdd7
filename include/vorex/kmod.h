// User-mode helpers.
#pragma once

#include <vorex/gfp.h>

struct cred;

void usermodehelper_enable();
// Refuses new helpers for good (the system is going down): 0 or a negative errno.
int usermodehelper_disable();

// Asks user space to load the module that provides `fmt` (an alias); 0 when the request ran,
// a negative errno otherwise. Does not say whether a module was found.
int request_module(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// A user-mode program started by the kernel: its path, arguments and environment, and the
// cleanup that releases what the caller handed over.
struct subprocess_info {
  const char *path;
  char **argv;
  char **envp;
  int wait;
  int retval;
  void (*cleanup)(struct subprocess_info *info);
  void *data;
};
#define UMH_NO_WAIT 0
#define UMH_WAIT_EXEC 1  // until the program has started
// Prepares the start (null on failure); _exec starts it (UMH_NO_WAIT: without waiting) and
// releases the record: 0 or a negative errno.
struct subprocess_info *call_usermodehelper_setup(const char *path, char **argv, char **envp, gfp_t gfp_mask,
                                                  int (*init)(struct subprocess_info *info, struct cred *new_cred),
                                                  void (*cleanup)(struct subprocess_info *info), void *data);
int call_usermodehelper_exec(struct subprocess_info *info, int wait);

// The helper's states: running, refused while tasks freeze, refused for good.
enum umh_disable_depth { UMH_ENABLED = 0, UMH_FREEZING = 1, UMH_DISABLED = 2 };
// Sets the state and wakes the tasks waiting for it to change.
void __usermodehelper_set_disable_depth(enum umh_disable_depth depth);
// Sets a refusing state and waits up to 5 s for running helpers: 0, -EINVAL or -EAGAIN.
int __usermodehelper_disable(enum umh_disable_depth depth);
