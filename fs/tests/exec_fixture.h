// Program execution on a testfs tree: the test task's root and working directory are a fresh
// testfs instance whose files read and write through the page cache, and a probe handler,
// registered at the head of the handler list for the case, takes the files that start with
// "VXT" and does what the case asks.
#pragma once

#include <vorex/binfmts.h>
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/mount.h>

#include "fs/tests/d_path_fixture.h"

// What the probe handler does with a "VXT" file.
enum probe_mode {
  PROBE_RECORD,  // records the record and the new stack's strings, answers PROBE_REACHED
  PROBE_NEST,    // searches again (as a script loader would) `nest` times, then records
  PROBE_RUN,     // passes the point of no return and starts a program that exits with 42
};
// The probe's answer once it has looked at the record (before the point of no return).
#define PROBE_REACHED (-EDOM)

struct exec_probe {
  enum probe_mode mode;
  int nest;
  // Recorded:
  int calls;
  int argc, envc;
  unsigned interp_flags;
  unsigned long p, exec;
  char filename[64];
  u32 euid, egid;       // of the new credentials
  unsigned per_clear;
  char buf[BINPRM_BUF_SIZE];
  char strings[512];  // the stack from p up to the top (cut to fit)
  unsigned long strings_len;
  // After setup_new_exec in PROBE_RUN:
  char comm[16];
  int cloexec_fd;          // closed by the exec?
  bool cloexec_closed;
  bool handler_reset;      // SIGUSR1's action back to the default?
  int run_error;
  int dumpable;
  pid_t pid, tgid;      // after the point of no return
  int nr_threads;
};
extern struct exec_probe probe;

// Scoped: a private root and working directory on a new testfs instance, and the probe handler.
struct exec_fs {
  private_fs_struct own_fs;
  struct vfsmount *mnt = nullptr;
  struct path old_root{}, old_pwd{};
  int err = 0;
  exec_fs();
  ~exec_fs();
  // A regular file in the root holding len bytes of data: 0 or a negative errno.
  int make(const char *name, umode_t mode, const void *data, size_t len);
  int make(const char *name, const char *text) { return make(name, 0755, text, __builtin_strlen(text)); }
  struct dentry *root() const { return mnt->mnt_root; }
  exec_fs(const exec_fs &) = delete;
};
