// The out-of-memory killer: when reclaim has failed, it chooses one process by its memory
// footprint, kills it (and everything sharing its address space), lets it use the reserves to
// exit, and has the "oom_reaper" thread empty its address space without waiting for it to run.
#pragma once

#include <vorex/compiler.h>
#include <vorex/gfp.h>
#include <vorex/mutex.h>
#include <vorex/types.h>

struct zonelist;
struct mem_cgroup;
struct mm_struct;
struct notifier_block;
struct task_struct;

// One OOM request, on the caller's stack. order -1 marks a kill asked for from the SysRq key.
struct oom_control {
  struct zonelist *zonelist;
  void *nodemask;           // cleared by out_of_memory: this system has one node
  struct mem_cgroup *memcg;  // the group whose limit was hit, or null for a system-wide OOM
  gfp_t gfp_mask;           // 0 when unknown (a page fault)
  int order;
};
static_assert(__builtin_offsetof(struct oom_control, zonelist) == 0);
static_assert(__builtin_offsetof(struct oom_control, nodemask) == sizeof(void *));
static_assert(__builtin_offsetof(struct oom_control, memcg) == 2 * sizeof(void *));
static_assert(__builtin_offsetof(struct oom_control, gfp_mask) == 3 * sizeof(void *));
static_assert(__builtin_offsetof(struct oom_control, order) == 3 * sizeof(void *) + sizeof(gfp_t));

// The adjustment's range; the lowest makes a process unkillable.
#define OOM_SCORE_ADJ_MIN (-1000)
#define OOM_SCORE_ADJ_MAX 1000
#define OOM_ADJ_NEVER_KILL OOM_SCORE_ADJ_MIN
static_assert(OOM_SCORE_ADJ_MIN == -1000 && OOM_SCORE_ADJ_MAX == 1000);

// Address-space flag bits: the reaper has emptied the space, or it must not be waited for (its
// users are passed over by the scans); one reaping run has already failed on it.
#define MMFLAG_REAPED 21
#define MMFLAG_UNREAPABLE 22
static_assert(MMFLAG_REAPED == 21 && MMFLAG_UNREAPABLE == 22);

// What the scan makes of one process.
enum oom_scan_t {
  SCAN_SCORE = 0,   // score it
  SCAN_SKIP = 1,    // pass over it
  SCAN_ABORT = 2,   // a victim is still exiting: kill nothing
  SCAN_SELECT = 3,  // choose it before any scored process
};
static_assert(SCAN_SCORE == 0 && SCAN_SKIP == 1 && SCAN_ABORT == 2 && SCAN_SELECT == 3);

// The full report is limited to this many in this many milliseconds.
#define OOM_REPORT_INTERVAL_MS 5000
#define OOM_REPORT_BURST 10
static_assert(OOM_REPORT_INTERVAL_MS == 5000 && OOM_REPORT_BURST == 10);

// Serialises every victim selection and kill, and each reaping attempt.
extern struct mutex oom_lock;
// The reaper, or null when it could not be started.
extern struct task_struct *oom_reaper_th;
extern bool oom_killer_disabled;

// The points of a process: its footprint in pages (resident pages, swap entries and page-table
// pages), less 3% with CAP_SYS_ADMIN, plus adj * (totalpages / 1000); an eligible process never
// scores 0. Pure arithmetic, shared by oom_badness and its tests.
unsigned long oom_points(long footprint, short adj, unsigned long totalpages, bool sys_admin);
// The pages a memory cgroup's victim is scored against: its memory limit, and when it swaps, with
// as much swap as it may use besides, up to its memory+swap limit; never 0.
unsigned long oom_memcg_pages(unsigned long memory, unsigned long swap, unsigned long memsw, bool swaps,
                              unsigned long total_swap);

// Chooses and kills a victim. The caller holds oom_lock. False when the killer is disabled or
// the request may not kill (neither __GFP_FS nor __GFP_NOFAIL); true when memory was freed, a
// victim exists or was killed.
bool out_of_memory(struct oom_control *oc);
// The memory-cgroup variant: chooses within the group; true when a victim exists or was killed.
bool mem_cgroup_out_of_memory(struct mem_cgroup *memcg, gfp_t gfp_mask, int order);

// The scoring and the scan's classification.
unsigned long oom_badness(struct task_struct *p, struct mem_cgroup *memcg, const void *nodemask,
                          unsigned long totalpages);
enum oom_scan_t oom_scan_process_thread(struct oom_control *oc, struct task_struct *task);
// Kills p (its reference is consumed) or a child of it with its own address space.
void oom_kill_process(struct oom_control *oc, struct task_struct *p, unsigned int points,
                      unsigned long totalpages, const char *message);
// Panics when the "panic_on_oom" policy applies; constraint 0 is a system-wide request, 3 a
// memory-cgroup one.
#define OOM_CONSTRAINT_NONE 0
#define OOM_CONSTRAINT_MEMCG 3
void check_panic_on_oom(struct oom_control *oc, int constraint);
// The OOM report: the request, the stack, memory, and the process table.
void dump_header(struct oom_control *oc, struct task_struct *p);

// The task's first thread that still has an address space, with its task lock held; or null.
struct task_struct *find_lock_task_mm(struct task_struct *p);
// Whether p's process uses mm (through its first thread that has an address space).
bool process_shares_mm(struct task_struct *p, struct mm_struct *mm);
// Whether the task's memory will be freed without a kill (it and all sharers are exiting).
bool task_will_free_mem(struct task_struct *task);

// Victim marking: a victim may dip into the reserves to exit.
void mark_oom_victim(struct task_struct *tsk);
// Idempotent: the exit path and the reaper both call it.
void exit_oom_victim(struct task_struct *tsk);
// Queues a victim for the reaper.
void wake_oom_reaper(struct task_struct *tsk);
// The number of tasks currently marked as victims.
int oom_victims_count();

// For the freezer: no kills until enabled again. True once every victim is gone; false when the
// caller was killed while waiting.
bool oom_killer_disable();
void oom_killer_enable();

// Callbacks asked to free memory before any kill: event 0, data an unsigned long count they add
// their freed pages to.
int register_oom_notifier(struct notifier_block *nb);
int unregister_oom_notifier(struct notifier_block *nb);
