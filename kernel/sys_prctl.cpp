// prctl: the parent-death signal, dumpable mode, command name, timer slack, machine-check
// policy, memory-map boundaries, sub-reaper and no-new-privileges flags, and the FP mode.
#include <vorex/binfmts.h>
#include <vorex/capability.h>
#include <vorex/cred.h>
#include <vorex/errno.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/namei.h>
#include <vorex/prctl.h>
#include <vorex/resource.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/sched_mm.h>
#include <vorex/sched_signal.h>
#include <vorex/seccomp.h>
#include <vorex/signal.h>
#include <vorex/string.h>
#include <vorex/uaccess.h>
#include <asm/processor.h>

// The no-new-privileges bit exec reads.
#include "../fs/exec_internal.h"

namespace {

// The eleven boundaries PR_SET_MM may move, in sub-option order.
struct mm_bounds {
  // Field order must follow the PR_SET_MM_* sub-options from START_CODE to ENV_END. bound_of
  // indexes by sub-option, and bounds_valid walks the fields as eleven consecutive unsigned longs
  // starting at start_code.
  unsigned long start_code, end_code, start_data, end_data, start_stack, start_brk, brk, arg_start, arg_end,
      env_start, env_end;
};

// Finds the field by its offset from PR_SET_MM_START_CODE. The caller must first check that opt
// lies in START_CODE..ENV_END, as prctl_set_mm does, because the array holds only eleven pointers.
unsigned long *bound_of(struct mm_bounds *b, unsigned long opt) {
  unsigned long *fields[] = {&b->start_code, &b->end_code,  &b->start_data, &b->end_data,
                             &b->start_stack, &b->start_brk, &b->brk,       &b->arg_start,
                             &b->arg_end,    &b->env_start, &b->env_end};
  return fields[opt - PR_SET_MM_START_CODE];
}

// The range is half-open: mmap_min_addr itself is accepted and TASK_SIZE is not.
bool in_user_range(unsigned long addr) { return addr >= mmap_min_addr && addr < TASK_SIZE; }

// Judges the whole candidate set, so one moved boundary is checked against all the others. Code
// and data must be non-empty, while heap, arguments and environment may be empty. Example of the
// data limit: with start_data 0x10000, end_data 0x12000, start_brk 0x20000 and brk 0x21000, the
// sizes sum to 0x3000, so an RLIMIT_DATA of 0x2800 fails.
bool bounds_valid(const struct mm_bounds *b) {
  const unsigned long *all = &b->start_code;
  for (int i = 0; i < 11; i++)
    if (!in_user_range(all[i])) return false;
  if (b->start_code >= b->end_code || b->start_data >= b->end_data) return false;
  if (b->start_brk > b->brk || b->arg_start > b->arg_end || b->env_start > b->env_end) return false;
  // The heap lies above the data.
  if (b->start_brk <= b->end_data || b->brk <= b->end_data) return false;
  unsigned long limit = task_rlimit(current, RLIMIT_DATA);
  if (limit != RLIM_INFINITY && (b->brk - b->start_brk) + (b->end_data - b->start_data) > limit) return false;
  return true;
}

// The reference from fget is dropped at out on every path. Errors: -EBADF for a bad fd; -EACCES
// unless the file is regular, executable by the caller and on a mount that allows exec; -EBUSY
// while a mapping still refers to the old file's inode; -EPERM once a change has already been
// made.
long prctl_set_mm_exe_file(struct mm_struct *mm, unsigned int fd) {
  struct file *exe = fget(fd);
  if (!exe) return -EBADF;
  long err = -EACCES;
  struct inode *inode = file_inode(exe);
  if (!S_ISREG(inode->i_mode) || path_noexec(&exe->f_path) || inode_permission(inode, MAY_EXEC)) goto out;

  down_read(&mm->mmap_sem);
  {
    // The running program's file may only be replaced once nothing maps it any more.
    struct file *old = mm->exe_file;
    // With no current exe_file the scan is skipped. The read lock is released on both exits before
    // jumping on.
    for (struct vm_area_struct *vma = mm->vma_list; old && vma; vma = vma->vm_next)
      if (vma->vm_file && file_inode(vma->vm_file) == file_inode(old)) {
        up_read(&mm->mmap_sem);
        err = -EBUSY;
        goto out;
      }
  }
  up_read(&mm->mmap_sem);
  err = -EPERM;
  // fetch_or returns the flags from before the set, so only the first caller in the life of this
  // mm sees the bit clear. Every later caller gets -EPERM, and the bit is never cleared here.
  if (__atomic_fetch_or(&mm->flags, 1ul << MMF_EXE_FILE_CHANGED, __ATOMIC_SEQ_CST) & (1ul << MMF_EXE_FILE_CHANGED))
    goto out;
  set_mm_exe_file(mm, exe);
  err = 0;
out:
  fput(exe);
  return err;
}

// Accepts at most 44 u32 slots (176 bytes): a len of 180 gets -EINVAL, and a len of 0 copies
// nothing. Only len bytes are written into saved_auxv, under task_lock.
long prctl_set_auxv(struct mm_struct *mm, unsigned long addr, unsigned long len) {
  u32 user_auxv[44] = {};
  if (len > sizeof(user_auxv)) return -EINVAL;
  if (copy_from_user(user_auxv, (const void *)addr, len)) return -EFAULT;
  // A whole vector still ends in AT_NULL.
  user_auxv[42] = user_auxv[43] = 0;
  task_lock(current);
  memcpy(mm->saved_auxv, user_auxv, len);
  task_unlock(current);
  return 0;
}

// Checks run in this order: argument shape, then CAP_SYS_RESOURCE, then the mm. EXE_FILE and AUXV
// return early, and any other sub-option must be one of the eleven boundaries. The change is made
// on a copy taken under the write lock, validated as a whole and written back whole, so a rejected
// value leaves the mm untouched. Example: moving start_brk down to end_data fails, since the heap
// must start above the data.
long prctl_set_mm(unsigned long opt, unsigned long addr, unsigned long arg4, unsigned long arg5) {
  struct mm_struct *mm = current->mm;
  if (arg5 || (arg4 && opt != PR_SET_MM_AUXV && opt != PR_SET_MM_MAP && opt != PR_SET_MM_MAP_SIZE)) return -EINVAL;
  if (!capable(CAP_SYS_RESOURCE)) return -EPERM;
  if (!mm) return -EINVAL;
  if (opt == PR_SET_MM_EXE_FILE) return prctl_set_mm_exe_file(mm, (unsigned int)addr);
  if (opt == PR_SET_MM_AUXV) return prctl_set_auxv(mm, addr, arg4);
  if (opt < PR_SET_MM_START_CODE || opt > PR_SET_MM_ENV_END) return -EINVAL;
  if (!in_user_range(addr)) return -EINVAL;

  down_write(&mm->mmap_sem);
  struct mm_bounds b = {mm->start_code, mm->end_code, mm->start_data, mm->end_data, mm->start_stack,
                        mm->start_brk,  mm->brk,      mm->arg_start,  mm->arg_end,  mm->env_start,
                        mm->env_end};
  *bound_of(&b, opt) = addr;
  long err = -EINVAL;
  if (bounds_valid(&b)) {
    err = 0;
    // Addresses /proc reads the stack and the arguments at must lie in a mapping.
    bool needs_vma = opt == PR_SET_MM_START_STACK || (opt >= PR_SET_MM_ARG_START && opt <= PR_SET_MM_ENV_END);
    if (needs_vma && !find_vma(mm, addr)) err = -EFAULT;
  }
  if (!err) {
    mm->start_code = b.start_code;
    mm->end_code = b.end_code;
    mm->start_data = b.start_data;
    mm->end_data = b.end_data;
    mm->start_stack = b.start_stack;
    mm->start_brk = b.start_brk;
    mm->brk = b.brk;
    mm->arg_start = b.arg_start;
    mm->arg_end = b.arg_end;
    mm->env_start = b.env_start;
    mm->env_end = b.env_end;
  }
  up_write(&mm->mmap_sem);
  return err;
}

// CLEAR requires a zero policy and drops only TF_MCE_PROCESS. SET marks the task and, for EARLY or
// LATE, sets or clears the early bit. DEFAULT clears both bits, which PR_MCE_KILL_GET then reports
// as PR_MCE_KILL_DEFAULT.
long prctl_mce_kill(unsigned long how, unsigned long policy) {
  switch (how) {
    case PR_MCE_KILL_CLEAR:
      if (policy) return -EINVAL;
      current->flags &= ~TF_MCE_PROCESS;
      return 0;
    case PR_MCE_KILL_SET:
      current->flags |= TF_MCE_PROCESS;
      if (policy == PR_MCE_KILL_EARLY)
        current->flags |= TF_MCE_EARLY;
      else if (policy == PR_MCE_KILL_LATE)
        current->flags &= ~TF_MCE_EARLY;
      else if (policy == PR_MCE_KILL_DEFAULT)
        current->flags &= ~(TF_MCE_EARLY | TF_MCE_PROCESS);
      else
        return -EINVAL;
      return 0;
    default:
      return -EINVAL;
  }
}

}  // namespace

// cap_task_prctl sees every option first. Any result other than -ENOSYS, success included, ends
// the call, so options it handles never reach the switch. Unknown options end in -EINVAL.
extern "C" long sys_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
                          unsigned long arg5) {
  long error = cap_task_prctl(option, arg2, arg3, arg4, arg5);
  if (error != -ENOSYS) return error;

  error = 0;
  switch (option) {
    case PR_SET_PDEATHSIG:
      // Any value from 0 through _NSIG inclusive is stored, so 0 is accepted.
      if (arg2 > _NSIG) return -EINVAL;
      current->pdeath_signal = (int)arg2;
      return 0;
    case PR_GET_PDEATHSIG: {
      int sig = current->pdeath_signal;
      return copy_to_user((void *)arg2, &sig, sizeof(sig)) ? -EFAULT : 0;
    }
    case PR_GET_DUMPABLE:
      return get_dumpable(current->mm);
    case PR_SET_DUMPABLE:
      if (arg2 != SUID_DUMP_DISABLE && arg2 != SUID_DUMP_USER) return -EINVAL;
      set_dumpable(current->mm, (int)arg2);
      return 0;
    case PR_GET_TIMING:
      return 0;  // statistical timing only
    case PR_SET_TIMING:
      return arg2 ? -EINVAL : 0;
    case PR_SET_NAME: {
      char comm[TASK_COMM_LEN];
      // Zeroing first keeps the name terminated. At most TASK_COMM_LEN - 1 bytes are copied, so a
      // longer name is cut, and a failed copy leaves the task's name unchanged.
      memset(comm, 0, sizeof(comm));
      if (strncpy_from_user(comm, (const char *)arg2, sizeof(comm) - 1) < 0) return -EFAULT;
      __set_task_comm(current, comm, false);
      return 0;
    }
    case PR_GET_NAME: {
      char comm[TASK_COMM_LEN];
      get_task_comm(comm, current);
      // All TASK_COMM_LEN bytes are copied out, so the user buffer must hold that many.
      return copy_to_user((void *)arg2, comm, sizeof(comm)) ? -EFAULT : 0;
    }
    case PR_GET_SECCOMP:
      return prctl_get_seccomp();
    case PR_SET_SECCOMP:
      return prctl_set_seccomp(arg2, (void *)arg3);
    case PR_SET_TIMERSLACK:
      // Zero restores the task's default slack; it does not set the slack to zero.
      current->timer_slack_ns = arg2 ? arg2 : current->default_timer_slack_ns;
      return 0;
    case PR_GET_TIMERSLACK:
      // The result is clamped to 32 bits: a slack of 5,000,000,000 ns reads back as 4294967295.
      return current->timer_slack_ns > 0xffffffffull ? (long)0xffffffffu : (long)current->timer_slack_ns;
    case PR_MCE_KILL:
      if (arg4 || arg5) return -EINVAL;
      return prctl_mce_kill(arg2, arg3);
    case PR_MCE_KILL_GET:
      if (arg2 || arg3 || arg4 || arg5) return -EINVAL;
      if (!(current->flags & TF_MCE_PROCESS)) return PR_MCE_KILL_DEFAULT;
      return (current->flags & TF_MCE_EARLY) ? PR_MCE_KILL_EARLY : PR_MCE_KILL_LATE;
    case PR_SET_MM:
      return prctl_set_mm(arg2, arg3, arg4, arg5);
    case PR_SET_CHILD_SUBREAPER:
      current->signal->is_child_subreaper = !!arg2;
      return 0;
    case PR_GET_CHILD_SUBREAPER: {
      int flag = current->signal->is_child_subreaper;
      return copy_to_user((void *)arg2, &flag, sizeof(flag)) ? -EFAULT : 0;
    }
    case PR_SET_NO_NEW_PRIVS:
      if (arg2 != 1 || arg3 || arg4 || arg5) return -EINVAL;
      // The OR is atomic so that concurrent changes to other atomic_flags bits are kept. Only arg2
      // == 1 is accepted, and nothing here clears the bit.
      __atomic_fetch_or(&current->atomic_flags, 1ul << PFA_NO_NEW_PRIVS, __ATOMIC_SEQ_CST);
      return 0;
    case PR_GET_NO_NEW_PRIVS:
      if (arg2 || arg3 || arg4 || arg5) return -EINVAL;
      return (current->atomic_flags >> PFA_NO_NEW_PRIVS) & 1;
    case PR_SET_THP_DISABLE: {
      if (arg3 || arg4 || arg5) return -EINVAL;
      struct mm_struct *mm = current->mm;
      // The flag changes under the write lock. A fatal signal while waiting for the lock gives
      // -EINTR with nothing changed.
      if (down_write_killable(&mm->mmap_sem)) return -EINTR;
      if (arg2)
        mm->flags |= 1ul << MMF_DISABLE_THP;
      else
        mm->flags &= ~(1ul << MMF_DISABLE_THP);
      up_write(&mm->mmap_sem);
      return 0;
    }
    case PR_GET_THP_DISABLE:
      if (arg2 || arg3 || arg4 || arg5) return -EINVAL;
      return (current->mm->flags >> MMF_DISABLE_THP) & 1;
    case PR_SET_FP_MODE:
      return mips_set_process_fp_mode(current, (unsigned int)arg2);
    case PR_GET_FP_MODE:
      return mips_get_process_fp_mode(current);
    default:
      return -EINVAL;
  }
}
