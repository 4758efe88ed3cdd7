// Address-space references held by tasks: the user and reference counts, their release, and the
// hooks creation, exec and exit run.
#pragma once

#include <vorex/spinlock.h>
#include <vorex/types.h>

struct mm_struct;
struct task_struct;

struct mm_struct *mm_alloc();
void mmput(struct mm_struct *mm);
// Guards the list of address spaces that hold swap entries (each space's mmlist).
extern spinlock_t mmlist_lock;
void mmput_async(struct mm_struct *mm);
// A reference on the record itself (not on its mappings): a task that runs on a space it does
// not use (a kernel thread borrowing the loaded space, an exiting task until its last switch)
// holds one. The last mmdrop frees the record and its page directory (__mmdrop).
// Initialises a new or copied record for owner p: no areas, one user, one reference, a fresh
// page directory. Null (the record freed) when the directory cannot be allocated.
struct mm_struct *mm_init(struct mm_struct *mm, struct task_struct *p);
void mmgrab(struct mm_struct *mm);
void mmdrop(struct mm_struct *mm);
void __mmdrop(struct mm_struct *mm);
struct mm_struct *get_task_mm(struct task_struct *task);
// The task's address space for a caller that may trace it (PTRACE_MODE_*), a user taken; null,
// -EACCES, or the error of an interrupted wait.
struct mm_struct *mm_access(struct task_struct *task, unsigned int mode);
struct file;
// The executable file recorded in an address space: get (a reference or null) and replace.
struct file *get_mm_exe_file(struct mm_struct *mm);
void set_mm_exe_file(struct mm_struct *mm, struct file *new_exe_file);
struct file *get_task_exe_file(struct task_struct *task);
void mm_release(struct task_struct *tsk, struct mm_struct *mm);
void mm_update_next_owner(struct mm_struct *mm);
// Kernel-stack statistics: +1 or -1 stack of 8 KB.
void account_kernel_stack(void *stack, int account);
// The address-space step of creation: share or duplicate the caller's space; 0 or -ENOMEM.
int copy_mm(unsigned long clone_flags, struct task_struct *tsk);
// The system default core-dump filter, stored shifted into the address space's flags.
void mmap_init();
// Sizes of the address-space and mapped-range records, for their caches.
size_t mm_struct_size();
size_t vm_area_struct_size();
