// Mapping requests as user space makes them (protections, flags), the committed-memory accounting
// behind private writable mappings, and the tunables of both.
#pragma once

#include <vorex/types.h>

#define PROT_NONE 0x0ul
#define PROT_READ 0x1ul
#define PROT_WRITE 0x2ul
#define PROT_EXEC 0x4ul
#define PROT_SEM 0x10ul  // accepted and ignored
#define PROT_GROWSDOWN 0x01000000ul
#define PROT_GROWSUP 0x02000000ul

#define MAP_SHARED 0x01ul
#define MAP_PRIVATE 0x02ul
#define MAP_TYPE 0x0ful
#define MAP_FIXED 0x10ul
#define MAP_NORESERVE 0x400ul
#define MAP_ANONYMOUS 0x800ul
#define MAP_GROWSDOWN 0x1000ul
#define MAP_DENYWRITE 0x2000ul
#define MAP_EXECUTABLE 0x4000ul
#define MAP_LOCKED 0x8000ul
// mlock2's flag and mlockall's.
#define MLOCK_ONFAULT 0x1
#define MCL_CURRENT 0x1
#define MCL_FUTURE 0x2
#define MCL_ONFAULT 0x4
static_assert(MLOCK_ONFAULT == 1 && MCL_CURRENT == 1 && MCL_FUTURE == 2 && MCL_ONFAULT == 4);
#define MAP_POPULATE 0x10000ul
#define MAP_NONBLOCK 0x20000ul
#define MAP_HUGETLB 0x80000ul
static_assert(MAP_NORESERVE == 0x400 && MAP_ANONYMOUS == 0x800 && MAP_GROWSDOWN == 0x1000 &&
              MAP_DENYWRITE == 0x2000 && MAP_EXECUTABLE == 0x4000 && MAP_LOCKED == 0x8000 &&
              MAP_POPULATE == 0x10000 && MAP_NONBLOCK == 0x20000 && MAP_HUGETLB == 0x80000);

// mremap: the mapping may move; it moves to the given address (with MREMAP_MAYMOVE only).
#define MREMAP_MAYMOVE 0x1ul
#define MREMAP_FIXED 0x2ul
// msync: schedule nothing (pages are written back in time anyway); drop cached copies (none are
// kept apart from the page cache); write the pages back and wait.
#define MS_ASYNC 0x1
#define MS_INVALIDATE 0x2
#define MS_SYNC 0x4
static_assert(MREMAP_MAYMOVE == 1 && MREMAP_FIXED == 2 && MS_ASYNC == 1 && MS_INVALIDATE == 2 && MS_SYNC == 4);

// The personality bit that makes every readable mapping executable.
#define READ_IMPLIES_EXEC 0x0400000u

// ---- Overcommit policy ("overcommit_memory") ----
#define OVERCOMMIT_GUESS 0
#define OVERCOMMIT_ALWAYS 1
#define OVERCOMMIT_NEVER 2
extern int sysctl_overcommit_memory;
extern int sysctl_overcommit_ratio;             // percent of RAM under the strict policy
extern unsigned long sysctl_overcommit_kbytes;  // replaces the ratio when non-zero
extern unsigned long sysctl_user_reserve_kbytes;
extern unsigned long sysctl_admin_reserve_kbytes;
// Most areas one address space may hold by default ("max_map_count", sysctl_max_map_count).
#define DEFAULT_MAX_MAP_COUNT 65530
// The "ignore_rlimit_data" boot option: the data limit never refuses growth.
extern bool ignore_rlimit_data;

// Pages charged system-wide, batched per CPU.
struct percpu_counter;
extern struct percpu_counter vm_committed_as;
extern s32 vm_committed_as_batch;
// Adds (or with vm_unacct_memory, gives back) a charge without checking it.
void vm_acct_memory(long pages);
// The page limit of the strict policy: the kbytes or the ratio of RAM, plus swap.
unsigned long vm_commit_limit();
// Pages committed now (0 when the batched count reads negative).
unsigned long vm_memory_committed();

// The vm sysctl handlers of the ratio and the absolute size: a successful write clears the other.
struct ctl_table;
int overcommit_ratio_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int overcommit_kbytes_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
// The entries "overcommit_memory", "overcommit_ratio", "overcommit_kbytes", "max_map_count",
// "user_reserve_kbytes", "admin_reserve_kbytes", ended by an empty one.
extern struct ctl_table mmap_vm_table[];
