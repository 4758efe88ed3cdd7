// Initcall order inside the levels whose order the system fixes: the 11 early initcalls and the
// three of level 0 ("pure"), in run order. early_initcall and pure_initcall take their position
// from here; the other levels run in link order.
#pragma once

inline constexpr const char *const initcall_early_order[11] = {
    "spawn_ksoftirqd", "init_workqueues", "migration_init", "check_cpu_stall_init",
    "rcu_spawn_gp_kthread", "cpu_stop_init", "relay_init", "lru_init",
    "tlmd_pm_wakeup_init", "tlmd_pm_init", "rand_initialize",
};

inline constexpr const char *const initcall_pure_order[3] = {
    "ipc_ns_init", "init_mmap_min_addr", "net_ns_init",
};
