// Workqueue records shared by the workqueue files: workers, pools, pool workqueues, workqueues.
#pragma once

#include <vorex/atomic.h>
#include <vorex/completion.h>
#include <vorex/cpumask.h>
#include <vorex/idr.h>
#include <vorex/irqflags.h>
#include <vorex/list.h>
#include <vorex/memblock.h>
#include <vorex/mutex.h>
#include <vorex/rcupdate.h>
#include <vorex/spinlock.h>
#include <vorex/timer.h>
#include <vorex/workqueue.h>

struct task_struct;
struct pool_workqueue;
struct worker_pool;

// Scheduler hooks: a worker wakes up on a CPU, or goes to sleep (returning the idle worker to
// wake in its place, if any).
void wq_worker_waking_up(struct task_struct *task, int cpu);
struct task_struct *wq_worker_sleeping(struct task_struct *task);

// Worker flags.
#define WORKER_DIE 0x2u
#define WORKER_IDLE 0x4u
#define WORKER_PREP 0x8u
#define WORKER_CPU_INTENSIVE 0x40u
#define WORKER_UNBOUND 0x80u
#define WORKER_REBOUND 0x100u
#define WORKER_NOT_RUNNING (WORKER_PREP | WORKER_CPU_INTENSIVE | WORKER_UNBOUND | WORKER_REBOUND)
static_assert(WORKER_NOT_RUNNING == 0x1C8);

#define WORKER_DESC_LEN 24
#define WQ_NAME_LEN 24

struct worker {
  // In the pool's idle list while idle, in its busy hash while running.
  union {
    struct list_head entry;
    struct hlist_node hentry;
  };
  struct work_struct *current_work;
  work_func_t current_func;
  struct pool_workqueue *current_pwq;
  bool desc_valid;
  char desc[WORKER_DESC_LEN];
  struct list_head scheduled;  // items committed to run next
  struct task_struct *task;
  struct worker_pool *pool;
  struct list_head node;  // in the pool's workers list
  unsigned long last_active;
  unsigned int flags;
  int id;
  struct workqueue_struct *rescue_wq;  // rescuers only
};

// Pool flags.
#define POOL_DISASSOCIATED 0x4u

#define BUSY_WORKER_HASH_ORDER 6
#define UNBOUND_POOL_HASH_ORDER 6
// Idle workers above two are reaped after this long; a manager calls for rescue after
// MAYDAY_INITIAL_TIMEOUT and again every MAYDAY_INTERVAL; failed creations retry after
// CREATE_COOLDOWN.
#define IDLE_WORKER_TIMEOUT 300000ul
#define MAYDAY_INITIAL_TIMEOUT 10ul
#define MAYDAY_INTERVAL 100ul
#define CREATE_COOLDOWN 1000ul
#define NR_STD_WORKER_POOLS 2

// Fields marked guarded sit under `lock`. `workers` and `detach_completion` sit under
// attach_mutex, `refcnt` and `hash_node` of unbound pools under wq_pool_mutex (mutexes are not
// lock capabilities here). `cpu`, `node`, `id` and `attrs` are set before the pool is used.
struct worker_pool {
  spinlock_t lock;  // taken with interrupts disabled
  int cpu;          // -1 for unbound pools
  int node;         // -1 for unbound pools
  int id;           // -1 until assigned
  // POOL_DISASSOCIATED changes with attach_mutex held as well, so a holder of either may read it.
  unsigned int flags VX_GUARDED_BY(lock);
  unsigned long watchdog_ts VX_GUARDED_BY(lock);  // last progress
  struct list_head worklist VX_GUARDED_BY(lock);
  int nr_workers VX_GUARDED_BY(lock);
  int nr_idle VX_GUARDED_BY(lock);
  struct list_head idle_list VX_GUARDED_BY(lock);  // most recently idle first
  struct timer_list idle_timer;
  struct timer_list mayday_timer;
  struct hlist_head busy_hash[1 << BUSY_WORKER_HASH_ORDER] VX_GUARDED_BY(lock);
  struct mutex manager_arb;
  struct worker *manager VX_GUARDED_BY(lock);  // set with manager_arb held as well
  struct mutex attach_mutex;
  struct list_head workers;
  struct completion *detach_completion;
  struct ida worker_ida;
  struct workqueue_attrs *attrs;
  struct hlist_node hash_node;  // unbound pools: in the unbound pool hash
  int refcnt;                   // unbound pools
  // Changed by its own CPU's workers and the scheduler hooks without the lock; atomic.
  atomic_t nr_running;
  struct rcu_head rcu;
};

// Guards every workqueue's list of pool workqueues calling for rescue.
extern spinlock_t wq_mayday_lock;

// The link between one workqueue and one pool. Aligned to 256 so that a work item's data word
// keeps its 8 flag bits below the address.
struct alignas(256) pool_workqueue {
  struct worker_pool *pool;
  struct workqueue_struct *wq;
  int work_color VX_GUARDED_BY(pool->lock);
  int flush_color VX_GUARDED_BY(pool->lock);  // -1: none
  int refcnt VX_GUARDED_BY(pool->lock);
  int nr_in_flight[WORK_NR_COLORS] VX_GUARDED_BY(pool->lock);
  int nr_active VX_GUARDED_BY(pool->lock);
  int max_active VX_GUARDED_BY(pool->lock);
  struct list_head delayed_works VX_GUARDED_BY(pool->lock);
  struct list_head pwqs_node;  // in wq->pwqs, under wq->mutex
  struct list_head mayday_node VX_GUARDED_BY(wq_mayday_lock);
  struct work_struct unbound_release_work;
  struct rcu_head rcu;
};
static_assert(sizeof(struct pool_workqueue) == 256 && alignof(struct pool_workqueue) == 256);

// A workqueue flusher, on the flusher's stack.
struct wq_flusher {
  struct list_head list;
  int flush_color;
  struct completion done;
};

struct wq_device;

// `mutex` guards the flush state (work_color to flusher_overflow), pwqs, nr_drainers,
// saved_max_active, unbound_attrs, dfl_pwq and the node table's writers; `list` sits under
// wq_pool_mutex. Mutexes are not lock capabilities here, so these are documented only.
struct workqueue_struct {
  struct list_head pwqs;  // its pool workqueues, newest first
  struct list_head list;  // in the global list
  struct mutex mutex;
  int work_color;
  int flush_color;
  atomic_t nr_pwqs_to_flush;
  struct wq_flusher *first_flusher;
  struct list_head flusher_queue;
  struct list_head flusher_overflow;
  struct list_head maydays VX_GUARDED_BY(wq_mayday_lock);
  struct worker *rescuer;
  int nr_drainers;
  int saved_max_active;
  struct workqueue_attrs *unbound_attrs;
  struct pool_workqueue *dfl_pwq;
  struct wq_device *wq_dev;
  char name[WQ_NAME_LEN];
  struct rcu_head rcu;
  unsigned int flags;
  void *cpu_pwqs;  // bound workqueues: per-CPU room for one aligned pool workqueue each
  struct pool_workqueue *numa_pwq_tbl[1];
};

// ---- shared state (workqueue.cpp) ----
extern struct mutex wq_pool_mutex;
extern struct list_head workqueues;
extern bool workqueue_freezing;
extern struct cpumask wq_unbound_cpumask;
extern struct idr worker_pool_idr;
extern struct workqueue_attrs *unbound_std_wq_attrs[NR_STD_WORKER_POOLS];
extern struct workqueue_attrs *ordered_wq_attrs[NR_STD_WORKER_POOLS];
extern struct worker_pool cpu_worker_pools[NR_CPUS][NR_STD_WORKER_POOLS];
extern bool wq_power_efficient;
extern bool wq_disable_numa;
extern bool wq_debug_force_rr_cpu;
extern struct kmem_cache *pwq_cache;
extern struct hlist_head unbound_pool_hash[1 << UNBOUND_POOL_HASH_ORDER];

// The aligned per-CPU pool workqueue of a bound workqueue.
struct pool_workqueue *per_cpu_pwq(struct workqueue_struct *wq, int cpu);
static inline struct pool_workqueue *unbound_pwq_by_node(struct workqueue_struct *wq, int) {
  return READ_ONCE(wq->numa_pwq_tbl[0]);
}
static inline int work_color_to_flags(int color) { return color << WORK_STRUCT_COLOR_SHIFT; }
static inline int get_work_color(struct work_struct *work) {
  return (work->data >> WORK_STRUCT_COLOR_SHIFT) & ((1 << WORK_STRUCT_COLOR_BITS) - 1);
}
static inline int work_next_color(int color) { return (color + 1) % WORK_NR_COLORS; }
static inline u32 *work_data_bits(struct work_struct *work) { return &work->data; }
static inline struct pool_workqueue *get_work_pwq(struct work_struct *work) {
  u32 data = READ_ONCE(work->data);
  if (data & WORK_STRUCT_PWQ) return (struct pool_workqueue *)(data & WORK_STRUCT_WQ_DATA_MASK);
  return nullptr;
}
static inline bool work_is_canceling(struct work_struct *work) {
  u32 data = READ_ONCE(work->data);
  return !(data & WORK_STRUCT_PWQ) && (data & WORK_OFFQ_CANCELING);
}
int get_work_pool_id(struct work_struct *work);
struct worker_pool *get_work_pool(struct work_struct *work);
void set_work_pool_and_clear_pending(struct work_struct *work, int pool_id);
void set_work_pool_and_keep_pending(struct work_struct *work, int pool_id);
void mark_work_canceling(struct work_struct *work);
void clear_work_data(struct work_struct *work);
void insert_work(struct pool_workqueue *pwq, struct work_struct *work, struct list_head *head, unsigned int extra_flags)
    VX_REQUIRES(pwq->pool->lock);
void __queue_work(int cpu, struct workqueue_struct *wq, struct work_struct *work);
int try_to_grab_pending(struct work_struct *work, bool is_dwork, unsigned long *flags);
void pwq_dec_nr_in_flight(struct pool_workqueue *pwq, int color) VX_REQUIRES(pwq->pool->lock);
// The item's pool workqueue's pool must be locked (asserted: the analysis cannot see it from the item).
void pwq_activate_delayed_work(struct work_struct *work);
void move_linked_works(struct work_struct *work, struct list_head *head, struct work_struct **nextp);
void get_pwq(struct pool_workqueue *pwq) VX_REQUIRES(pwq->pool->lock);
void put_pwq(struct pool_workqueue *pwq) VX_REQUIRES(pwq->pool->lock);
void put_pwq_unlocked(struct pool_workqueue *pwq);
void pwq_adjust_max_active(struct pool_workqueue *pwq);
void link_pwq(struct pool_workqueue *pwq);
void init_pwq(struct pool_workqueue *pwq, struct workqueue_struct *wq, struct worker_pool *pool);
int wq_clamp_max_active(int max_active, unsigned int flags, const char *name);

// ---- pools and workers (workqueue_pool.cpp) ----
int init_worker_pool(struct worker_pool *pool);
struct worker *create_worker(struct worker_pool *pool);
struct worker *find_worker_executing_work(struct worker_pool *pool, struct work_struct *work) VX_REQUIRES(pool->lock);
void wake_up_worker(struct worker_pool *pool) VX_REQUIRES(pool->lock);
bool need_more_worker(struct worker_pool *pool) VX_REQUIRES(pool->lock);
struct worker *current_wq_worker();
struct worker *alloc_worker(int node);
int rescuer_thread(void *data);
void destroy_worker(struct worker_pool *pool, struct worker *worker) VX_REQUIRES(pool->lock);
int wq_nr_running_workers(struct worker_pool *pool);

// ---- flushing (workqueue_flush.cpp) ----
void check_flush_dependency(struct workqueue_struct *target_wq, struct work_struct *target_work);
bool flush_workqueue_prep_pwqs(struct workqueue_struct *wq, int flush_color, int work_color);
void wq_barrier_func(struct work_struct *work);
struct wq_barrier {
  struct work_struct work;
  struct completion done;
  struct task_struct *task;
};

// ---- unbound pools and attributes (workqueue_attrs.cpp) ----
struct worker_pool *get_unbound_pool(const struct workqueue_attrs *attrs);
void put_unbound_pool(struct worker_pool *pool);
int apply_workqueue_attrs_locked(struct workqueue_struct *wq, const struct workqueue_attrs *attrs);
void copy_workqueue_attrs(struct workqueue_attrs *to, const struct workqueue_attrs *from);
void workqueue_sysfs_unregister(struct workqueue_struct *wq);
void pr_cont_pool_info(struct worker_pool *pool) VX_REQUIRES(pool->lock);
void pr_cont_work(bool comma, struct work_struct *work);
void pwq_unbound_release_workfn(struct work_struct *work);
// The workqueue bus's files: of every workqueue device ("per_cpu", "max_active"), of unbound
// ones ("pool_ids", "nice", "cpumask", "numa"), and the bus root's "cpumask".
struct device;
struct device_attribute;
extern const struct device_attribute wq_sysfs_attrs[2];
extern const struct device_attribute wq_sysfs_unbound_attrs[4];
extern const struct device_attribute wq_sysfs_cpumask_attr;
struct device *workqueue_device(struct workqueue_struct *wq);
