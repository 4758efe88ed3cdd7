// The boot task of CPU 0 and the records it starts with. Every later task descends from it.
#include <vorex/cred.h>
#include <vorex/fdtable.h>
#include <vorex/fs_struct.h>
#include <vorex/mm_types.h>
#include <vorex/nsproxy.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>

// Declared without a body: the boot task only takes the address of init_thread_union for its
// stack, and an incomplete union type is enough for that.
union thread_union;

// The boot task borrows the kernel's address space; host builds have no address spaces.
#if defined(VOREX_NATIVE)
#define INIT_TASK_ACTIVE_MM nullptr
#else
#define INIT_TASK_ACTIVE_MM &init_mm
#endif
// The memory the boot task runs on; init_task.stack points at it.
extern union thread_union init_thread_union;

// Sixteen {current, maximum} pairs in the order of the limit index, each current value no higher
// than its maximum; for example, the fourth pair starts at 8 * 1024 * 1024 = 8388608 with no
// ceiling, and the eighth starts at 1024 under a ceiling of 4096.
#define INIT_RLIMITS                                                                           \
  {                                                                                            \
    {RLIM_INFINITY, RLIM_INFINITY}, {RLIM_INFINITY, RLIM_INFINITY},                            \
        {RLIM_INFINITY, RLIM_INFINITY}, {8 * 1024 * 1024, RLIM_INFINITY}, {0, RLIM_INFINITY},  \
        {RLIM_INFINITY, RLIM_INFINITY}, {RLIM_INFINITY, RLIM_INFINITY}, {1024, 4096}, {0, 0},                          \
        {65536, 65536}, {RLIM_INFINITY, RLIM_INFINITY}, {0, 0}, {819200, 819200}, {0, 0},      \
        {0, 0}, {RLIM_INFINITY, RLIM_INFINITY},                                                \
  }

// Shared state of a thread group with one member, so sigcnt, live and nr_threads all start at 1.
// thread_head and init_task.thread_node are initialised to point at each other, so the boot task
// is already on the thread list before any code runs. Every other list and wait-queue head points
// at itself and starts empty.
struct signal_struct init_signals = {
    .sigcnt = ATOMIC_INIT(1),
    .live = ATOMIC_INIT(1),
    .nr_threads = 1,
    .thread_head = LIST_HEAD_INIT(init_task.thread_node),
    .wait_chldexit = __WAIT_QUEUE_HEAD_INITIALIZER(init_signals.wait_chldexit),
    .curr_target = nullptr,
    .shared_pending = {LIST_HEAD_INIT(init_signals.shared_pending.list), {{0}}},
    .posix_timers = LIST_HEAD_INIT(init_signals.posix_timers),
    .flags = 0,
    .is_child_subreaper = 0,
    .has_child_subreaper = 0,
    .leader_pid = &init_struct_pid,
    .tty = nullptr,
    .prof_exp = 0,
    .cputimer_running = 0,
    .cpu_timers = {LIST_HEAD_INIT(init_signals.cpu_timers[0]), LIST_HEAD_INIT(init_signals.cpu_timers[1]),
                   LIST_HEAD_INIT(init_signals.cpu_timers[2])},
    .rlim = INIT_RLIMITS,
    .oom_score_adj = 0,
    .oom_score_adj_min = 0,
    .cred_guard_mutex = {ATOMIC_INIT(1), __SPIN_LOCK_UNLOCKED(x), LIST_HEAD_INIT(init_signals.cred_guard_mutex.wait_list)},
};

// The boot task's signal handlers, held by one user (count 1); the empty action array leaves every
// signal with a zeroed action.
struct sighand_struct init_sighand = {
    .count = ATOMIC_INIT(1),
    .action = {},
    .siglock = __SPIN_LOCK_UNLOCKED(init_sighand.siglock),
    .signalfd_wqh = __WAIT_QUEUE_HEAD_INITIALIZER(init_sighand.signalfd_wqh),
};

// "swapper": a kernel thread, its own parent and group leader, with the static records.
struct task_struct init_task = {
    .state = 0,
    .stack = &init_thread_union,
    .usage = ATOMIC_INIT(2),
    .flags = TF_KTHREAD,
    .prio = 120,
    .static_prio = 120,
    .normal_prio = 120,
    .policy = 0,
    .nr_cpus_allowed = NR_CPUS,
    .cpus_allowed = CPU_MASK_ALL,
    .tasks = LIST_HEAD_INIT(init_task.tasks),
    .active_mm = INIT_TASK_ACTIVE_MM,
    .exit_signal = 0,
    .real_parent = &init_task,
    .parent = &init_task,
    .children = LIST_HEAD_INIT(init_task.children),
    .sibling = LIST_HEAD_INIT(init_task.sibling),
    .group_leader = &init_task,
    .ptraced = LIST_HEAD_INIT(init_task.ptraced),
    .ptrace_entry = LIST_HEAD_INIT(init_task.ptrace_entry),
    .pids = {{{}, &init_struct_pid}, {{}, &init_struct_pid}, {{}, &init_struct_pid}},
    .thread_group = LIST_HEAD_INIT(init_task.thread_group),
    .thread_node = LIST_HEAD_INIT(init_signals.thread_head),
    .cpu_timers = {LIST_HEAD_INIT(init_task.cpu_timers[0]), LIST_HEAD_INIT(init_task.cpu_timers[1]),
                   LIST_HEAD_INIT(init_task.cpu_timers[2])},
    .real_cred = &init_cred,
    .cred = &init_cred,
    .comm = "swapper",
    .sysvshm_shm_clist = LIST_HEAD_INIT(init_task.sysvshm_shm_clist),
    .fs = &init_fs,
    .files = &init_files,
    .nsproxy = &init_nsproxy,
    .signal = &init_signals,
    .sighand = &init_sighand,
    .pending = {LIST_HEAD_INIT(init_task.pending.list), {{0}}},
    .alloc_lock = __SPIN_LOCK_UNLOCKED(init_task.alloc_lock),
    .pi_lock = __RAW_SPIN_LOCK_UNLOCKED(init_task.pi_lock),
    .pi_state_list = LIST_HEAD_INIT(init_task.pi_state_list),
    .timer_slack_ns = 50000,
    .thread = {.emu_frame = (s32)0x80000000},
};
