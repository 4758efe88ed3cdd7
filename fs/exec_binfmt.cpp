// The registry of program-format handlers, the handler search with its nesting limit and module
// request, the tracer's exec report, and uselib.
#include <vorex/binfmts.h>
#include <vorex/ctype.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/kmod.h>
#include <vorex/list.h>
#include <vorex/mm_types.h>
#include <vorex/module.h>
#include <vorex/namei.h>
#include <vorex/open.h>
#include <vorex/pid.h>
#include <vorex/printk.h>
#include <vorex/ptrace.h>
#include <vorex/rwlock.h>
#include <vorex/sched.h>
#include <vorex/signal.h>
#include <vorex/syscalls.h>

#include "exec_internal.h"

// Script first, then ELF: both register at the core initcall level, the script handler first.
static LIST_HEAD(formats);
static DEFINE_RWLOCK(binfmt_lock);

void __register_binfmt(struct vorex_binfmt *fmt, int insert) {
  if (!fmt->load_binary) {
    printk(KERN_WARNING "binfmt: a handler without load_binary is refused\n");
    return;
  }
  write_lock(&binfmt_lock);
  if (insert)
    list_add(&fmt->lh, &formats);
  else
    list_add_tail(&fmt->lh, &formats);
  write_unlock(&binfmt_lock);
}

void unregister_binfmt(struct vorex_binfmt *fmt) {
  write_lock(&binfmt_lock);
  list_del(&fmt->lh);
  write_unlock(&binfmt_lock);
}

static void put_binfmt(struct vorex_binfmt *fmt) { module_put(fmt->module); }

// A header is "printable" when its first four bytes are text: no module could know it.
static bool printable(unsigned char c) { return c == '\t' || c == '\n' || (0x20 <= c && c <= 0x7e); }

bool binprm_header_printable(const char *buf) {
  for (int i = 0; i < 4; i++)
    if (!printable((unsigned char)buf[i])) return false;
  return true;
}

int search_binary_handler(struct vorex_binprm *bprm) {
  bool need_retry = true;
  struct vorex_binfmt *fmt;
  int retval;

  // A script whose interpreter is a script ... at most five deep.
  if (bprm->recursion_depth > BINPRM_MAX_RECURSION) return -ELOOP;

  retval = -ENOENT;
retry:
  read_lock(&binfmt_lock);
  list_for_each_entry(fmt, &formats, lh) {
    if (!try_module_get(fmt->module)) continue;
    read_unlock(&binfmt_lock);
    bprm->recursion_depth++;
    retval = fmt->load_binary(bprm);
    read_lock(&binfmt_lock);
    put_binfmt(fmt);
    bprm->recursion_depth--;
    if (retval < 0 && !bprm->mm) {
      // Past the point of no return: there is no old program to go back to.
      read_unlock(&binfmt_lock);
      force_sigsegv(SIGSEGV, current);
      return retval;
    }
    if (retval != -ENOEXEC || !bprm->file) {
      read_unlock(&binfmt_lock);
      return retval;
    }
  }
  read_unlock(&binfmt_lock);

  if (need_retry) {
    if (binprm_header_printable(bprm->buf)) return retval;
    // Bytes 2 and 3 of the header name the module, as a little-endian 16-bit number.
    unsigned int id = (unsigned char)bprm->buf[2] | (unsigned int)(unsigned char)bprm->buf[3] << 8;
    if (request_module("binfmt-%04x", id) < 0) return retval;
    need_retry = false;
    goto retry;
  }
  return retval;
}

int exec_binprm(struct vorex_binprm *bprm) {
  // Before the search: a non-leader taking the leader's place changes its pid.
  rcu_read_lock();
  pid_t old_vpid = __task_pid_nr_ns(current, PIDTYPE_PID, task_active_pid_ns(current->parent));
  rcu_read_unlock();

  int ret = search_binary_handler(bprm);
  if (ret >= 0) {
    struct task_struct *t = current;
    if (t->ptrace & PT_TRACE_EXEC) {
      t->ptrace_message = (unsigned long)old_vpid;
      ptrace_notify((PTRACE_EVENT_EXEC << 8) | SIGTRAP);
    } else if ((t->ptrace & (PT_PTRACED | PT_SEIZED)) == PT_PTRACED) {
      send_sig(SIGTRAP, t, 0);
    }
  }
  return ret;
}

void set_binfmt(struct vorex_binfmt *new_fmt) {
  struct mm_struct *mm = current->mm;
  if (mm->binfmt) module_put(mm->binfmt->module);
  mm->binfmt = new_fmt;
  if (new_fmt) (void)try_module_get(new_fmt->module);
}

// ---- uselib ----

extern "C" long sys_uselib(const char *library) {
  struct filename *tmp = getname(library);
  if (IS_ERR(tmp)) return PTR_ERR(tmp);
  struct open_intent op = {
      .open_flag = O_LARGEFILE | O_RDONLY,
      .mode = 0,
      .acc_mode = MAY_READ | MAY_EXEC | MAY_OPEN,
      .intent = LK_OPEN,
      .lookup_flags = LK_FOLLOW,
  };
  struct file *file = do_filp_open(AT_FDCWD, tmp, &op);
  putname(tmp);
  if (IS_ERR(file)) return PTR_ERR(file);

  long error = -EINVAL;
  if (!S_ISREG(file_inode(file)->i_mode)) goto exit;
  error = -EACCES;
  if (path_noexec(&file->f_path)) goto exit;

  error = -ENOEXEC;
  struct vorex_binfmt *fmt;
  read_lock(&binfmt_lock);
  list_for_each_entry(fmt, &formats, lh) {
    if (!fmt->load_shlib) continue;
    if (!try_module_get(fmt->module)) continue;
    read_unlock(&binfmt_lock);
    error = fmt->load_shlib(file);
    read_lock(&binfmt_lock);
    put_binfmt(fmt);
    if (error != -ENOEXEC) break;
  }
  read_unlock(&binfmt_lock);
exit:
  fput(file);
  return error;
}
