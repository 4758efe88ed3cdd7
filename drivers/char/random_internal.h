// State shared by the entropy pools and the generator built on them.
#pragma once

#include <vorex/random.h>
#include <vorex/spinlock.h>
#include <vorex/types.h>
#include <vorex/wait.h>
#include <vorex/workqueue.h>

#include "random_math.h"

struct entropy_store {
  const struct poolinfo *poolinfo;
  u32 *pool;
  const char *name;
  struct entropy_store *pull;
  struct work_struct push_work;
  unsigned long last_pulled;
  spinlock_t lock;
  unsigned short add_ptr VX_GUARDED_BY(lock);
  unsigned short input_rotate VX_GUARDED_BY(lock);
  int entropy_count;  // eighths of a bit; changed by compare-and-swap
  int entropy_total;
  unsigned int initialized : 1;
  unsigned int limited : 1;
};

extern struct entropy_store input_pool, blocking_pool;
extern int random_read_wakeup_bits, random_write_wakeup_bits, random_min_urandom_seed;
extern struct wait_queue_head random_read_wait, random_write_wait;
extern struct fasync_struct *fasync;

// Generator state (the seeding level and the fast loader's byte count).
extern int crng_init, crng_init_cnt;
extern struct wait_queue_head crng_init_wait;

void _mix_pool_bytes(struct entropy_store *r, const void *in, int nbytes) VX_REQUIRES(r->lock);
void mix_pool_bytes(struct entropy_store *r, const void *in, int nbytes);
void credit_entropy_bits(struct entropy_store *r, int nbits);
size_t account(struct entropy_store *r, size_t nbytes, int min, int reserved);
void extract_buf(struct entropy_store *r, u8 *out);
ssize_t extract_entropy(struct entropy_store *r, void *buf, size_t nbytes, int min, int reserved);
void xfer_secondary_pool(struct entropy_store *r, size_t nbytes);
void _xfer_secondary_pool(struct entropy_store *r, size_t nbytes);
void add_timer_randomness(struct timer_rand_state *state, unsigned num);
void init_std_data(struct entropy_store *r);
// Runs and unlinks the ready callbacks once the generator is fully seeded.
void process_random_ready_list();

// Generator internals used by the pools.
int crng_fast_load(const char *cp, size_t len);
void crng_reseed(struct entropy_store *r);
void random_pools_init();
void fast_mix(u32 pool[4]);
// Copies generator output to user memory: the count, -EFAULT or -ERESTARTSYS.
ssize_t extract_crng_user(void *buf, size_t nbytes);
void crng_reset_fast_load();
struct timer_rand_state;
