// What a late in-kernel case leaves behind: the task count and the free pages, each taken
// after what the system holds only for a while has settled.
#pragma once

#define KTEST_CACHES 256

struct kmem_cache;

struct ktest_usage {
  int tasks;  // tasks other than the shared workqueue pools' workers, which come and go with load
  int workers;
  unsigned long free_pages;
  unsigned long slab_pages, stack_kb;  // where lost pages went, for the report
  int last_pid;  // the last pid handed out
  // Objects in use per slab cache (the first KTEST_CACHES caches), to show where they went.
  int nr_caches;
  struct kmem_cache *caches[KTEST_CACHES];
  unsigned long cache_objs[KTEST_CACHES];
  unsigned long cache_slabs[KTEST_CACHES];
};

// Free pages a case may use up for good: caches that grow on first use (a slab cache's first
// slab kept on its list, a pool's first page) are not leaks.
#define KTEST_PAGE_SLACK 8
// What a worker the shared workqueue pools start may cost (its stack, its task records and the
// slabs they open); the pools keep idle workers for minutes, so a case that queued work may
// leave one or two.
#define KTEST_WORKER_PAGES 24

// Waits up to `wait_jiffies` for the task count to come down to `tasks` (tasks that were told
// to stop may still be on their way out), lets RCU-deferred frees run and empties the per-CPU
// object and page caches; then samples the task count and the free pages. May sleep.
void ktest_settle_usage(struct ktest_usage *u, int tasks, long wait_jiffies);

// Prints "ktest: SUITE.NAME: left task PID (COMM)" for each task still alive that was made
// after `before` was sampled.
void ktest_show_new_tasks(const struct ktest_usage *before, const char *suite, const char *name);

// Prints "ktest: SUITE.NAME: N more object(s) and S more slab(s) in CACHE" for each slab cache
// that grew.
void ktest_show_cache_growth(const struct ktest_usage *before, const struct ktest_usage *after,
                             const char *suite, const char *name);

// Opens (before a case) and closes (after it) the time in which ktest_park keeps a thread;
// closing wakes every parked thread to exit.
void ktest_parking(bool open);
