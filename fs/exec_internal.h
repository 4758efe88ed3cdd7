// What the files of program execution share and nobody else needs.
#pragma once

#include <vorex/binfmts.h>
#include <vorex/mm_types.h>
#include <vorex/sched.h>

// The stack area: readable, writable, growing down, accounted, may become executable.
#define VM_STACK_FLAGS (VM_GROWSDOWN | VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | VM_ACCOUNT)
// Both read hints together: a stack the loader has not finished (setup_arg_pages clears it).
#define VM_STACK_INCOMPLETE_SETUP (VM_RAND_READ | VM_SEQ_READ)
static_assert(VM_STACK_INCOMPLETE_SETUP == 0x18000ul);
// The highest user stack top.
#define STACK_TOP_MAX 0x80000000ul


// The no-new-privileges bit of task->atomic_flags (kept across fork).
#define PFA_NO_NEW_PRIVS 0
static inline bool task_no_new_privs(const struct task_struct *p) { return p->atomic_flags & (1ul << PFA_NO_NEW_PRIVS); }

// Charges (or uncharges, with 0) the new stack's pages to the caller's anonymous count.
void acct_arg_size(struct vorex_binprm *bprm, unsigned long pages);
// Takes the credential-guard mutex and prepares the new credentials: 0 or a negative errno.
int prepare_bprm_creds(struct vorex_binprm *bprm);
// The handler search and the tracer's exec report.
int exec_binprm(struct vorex_binprm *bprm);
// True when the first four bytes of buf are tab, newline or 0x20..0x7e: no module request is made.
bool binprm_header_printable(const char *buf);
