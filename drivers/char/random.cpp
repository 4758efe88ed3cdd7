// The entropy pools: an input pool fed by interrupt timing, input events, disks, device data
// and hardware generators, and a blocking pool drawn from it for /dev/random. Each keeps an
// estimate of the entropy it holds, in eighths of a bit; output goes through SHA-1 so that the
// pool's contents are never exposed.
#include <vorex/bitops.h>
#include <vorex/cryptohash.h>
#include <vorex/bug.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/irq.h>
#include <vorex/jiffies.h>
#include <vorex/kernel.h>
#include <vorex/kthread.h>
#include <vorex/module.h>
#include <vorex/percpu.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/slab.h>
#include <vorex/string.h>
#include <vorex/timekeeping.h>
#include <vorex/utsname.h>
#include <asm/ptrace.h>
#include <asm/timex.h>

#include "random_internal.h"

// Thresholds in bits. Readers are woken once the input pool holds at least
// random_read_wakeup_bits. Writers and hardware generators feed while it holds no more than
// random_write_wakeup_bits.
int random_read_wakeup_bits = RANDOM_READ_WAKEUP_BITS;
int random_write_wakeup_bits = RANDOM_WRITE_WAKEUP_BITS;
int random_min_urandom_seed = 60;

DECLARE_WAIT_QUEUE_HEAD(random_read_wait);
DECLARE_WAIT_QUEUE_HEAD(random_write_wait);
// SIGIO listeners get POLL_IN when readers are woken and POLL_OUT when writers are.
struct fasync_struct *fasync;

// Guards the ready list and the recheck of crng_init in add_random_ready_callback.
static DEFINE_SPINLOCK(random_ready_list_lock);
static LIST_HEAD(random_ready_list);

static u32 input_pool_data[INPUT_POOL_WORDS];
static u32 blocking_pool_data[OUTPUT_POOL_WORDS];

static void push_to_pool(struct work_struct *work);

// The input pool has no .pull; only the blocking pool refills, from this one, through
// xfer_secondary_pool.
struct entropy_store input_pool = {
    .poolinfo = &random_poolinfo_table[0],
    .pool = input_pool_data,
    .name = "input",
    .pull = nullptr,
    .push_work = {},
    .last_pulled = 0,
    .lock = __SPIN_LOCK_UNLOCKED(input_pool.lock),
    .add_ptr = 0,
    .input_rotate = 0,
    .entropy_count = 0,
    .entropy_total = 0,
    .initialized = 0,
    .limited = 1,
};

struct entropy_store blocking_pool = {
    .poolinfo = &random_poolinfo_table[1],
    .pool = blocking_pool_data,
    .name = "blocking",
    .pull = &input_pool,
    .push_work = {},
    .last_pulled = 0,
    .lock = __SPIN_LOCK_UNLOCKED(blocking_pool.lock),
    .add_ptr = 0,
    .input_rotate = 0,
    .entropy_count = 0,
    .entropy_total = 0,
    .initialized = 0,
    .limited = 1,
};

// A shift of 0 is handled apart because w >> 32 is undefined for a 32-bit value.
static inline u32 rol32(u32 w, unsigned s) { return s ? (w << s) | (w >> (32 - s)) : w; }

// The caller holds r->lock. Walks backwards through the pool one word per input byte, folds in
// five tap words, and passes the low three bits through random_twist_table. add_ptr and
// input_rotate carry over, so the next call continues where this one stopped. poolwords must be a
// power of two for the mask to wrap indexes.
void _mix_pool_bytes(struct entropy_store *r, const void *in, int nbytes) {
  const int wordmask = r->poolinfo->poolwords - 1;
  const struct poolinfo *p = r->poolinfo;
  const signed char *bytes = (const signed char *)in;
  unsigned input_rotate = r->input_rotate;
  unsigned i = r->add_ptr;
  while (nbytes--) {
    // Sign-extended on purpose: the high byte values spread into every bit of the word.
    u32 w = rol32((u32)(int)*bytes++, input_rotate);
    // Steps backwards: from add_ptr 0 the first word written is poolwords - 1.
    i = (i - 1) & (unsigned)wordmask;
    w ^= r->pool[i];
    w ^= r->pool[(i + (unsigned)p->tap1) & (unsigned)wordmask];
    w ^= r->pool[(i + (unsigned)p->tap2) & (unsigned)wordmask];
    w ^= r->pool[(i + (unsigned)p->tap3) & (unsigned)wordmask];
    w ^= r->pool[(i + (unsigned)p->tap4) & (unsigned)wordmask];
    w ^= r->pool[(i + (unsigned)p->tap5) & (unsigned)wordmask];
    r->pool[i] = (w >> 3) ^ random_twist_table[w & 7];
    // A bigger step at the wrap, so that successive passes over the pool see other rotations.
    input_rotate = (input_rotate + (i ? 7 : 14)) & 31;
  }
  r->input_rotate = (unsigned short)input_rotate;
  r->add_ptr = (unsigned short)i;
}

// Locked wrapper. The irqsave variant keeps an interrupt on this CPU from spinning on a lock it
// already holds.
void mix_pool_bytes(struct entropy_store *r, const void *in, int nbytes) {
  unsigned long flags;
  spin_lock_irqsave(&r->lock, flags);
  _mix_pool_bytes(r, in, nbytes);
  spin_unlock_irqrestore(&r->lock, flags);
}

// The new count comes from random_credit_count and is installed with cmpxchg, retrying if another
// CPU changed the count meanwhile. A set negative flag only warns; the computed count is stored
// anyway.
void credit_entropy_bits(struct entropy_store *r, int nbits) {
  if (!nbits) return;
  int orig, entropy_count;
  for (;;) {
    orig = READ_ONCE(r->entropy_count);
    bool negative = false;
    entropy_count = random_credit_count(*r->poolinfo, orig, nbits, &negative);
    if (negative)
      WARN(1, "random: negative entropy/overflow: pool %s count %d\n", r->name,
           orig + (nbits << ENTROPY_SHIFT));
    if (cmpxchg(&r->entropy_count, orig, entropy_count) == orig) break;
  }
  // A pool becomes initialized once more than 128 bits have been credited. The running total then
  // restarts, to be reused by the push check below.
  r->entropy_total += nbits;
  if (!r->initialized && r->entropy_total > 128) {
    r->initialized = 1;
    r->entropy_total = 0;
  }
  // Only the input pool triggers reseeding, wake-ups and the refill push.
  if (r != &input_pool) return;
  int entropy_bits = entropy_count >> ENTROPY_SHIFT;
  // While crng_init is below 2, 128 bits in the input pool trigger crng_reseed. The count is read
  // again afterwards because the reseed runs in between.
  if (crng_init < 2 && entropy_bits >= 128) {
    crng_reseed(r);
    entropy_bits = READ_ONCE(r->entropy_count) >> ENTROPY_SHIFT;
  }
  if (entropy_bits >= random_read_wakeup_bits) {
    wake_up_interruptible(&random_read_wait);
    kill_fasync(&fasync, SIGIO, POLL_IN);
  }
  // Refill the blocking pool in the background while the input pool has plenty to spare.
  if (entropy_bits > random_write_wakeup_bits && r->initialized &&
      r->entropy_total >= 2 * random_read_wakeup_bits &&
      READ_ONCE(blocking_pool.entropy_count) <= blocking_pool.poolinfo->poolfracbits * 3 / 4) {
    // entropy_total restarts, so the next push needs another 2 * random_read_wakeup_bits of
    // credit.
    schedule_work(&blocking_pool.push_work);
    r->entropy_total = 0;
  }
}

// Takes from r's count what random_account_grant allows, in bytes, and returns that. The debit is
// ibytes shifted by ENTROPY_SHIFT + 3, where 3 turns bytes into bits and ENTROPY_SHIFT turns bits
// into the count's units. The count is clamped at 0 and installed with cmpxchg, retrying on races.
size_t account(struct entropy_store *r, size_t nbytes, int min, int reserved) {
  int orig, entropy_count, ibytes;
  for (;;) {
    orig = entropy_count = READ_ONCE(r->entropy_count);
    if (entropy_count < 0) {
      WARN(1, "random: negative entropy count: pool %s count %d\n", r->name, entropy_count);
      entropy_count = 0;
    }
    // Requests beyond INT_MAX are capped so the byte count fits an int.
    ibytes = random_account_grant(entropy_count, nbytes > 0x7fffffff ? 0x7fffffff : (int)nbytes, min, reserved);
    entropy_count -= ibytes << (ENTROPY_SHIFT + 3);
    if (entropy_count < 0) entropy_count = 0;
    if (cmpxchg(&r->entropy_count, orig, entropy_count) == orig) break;
  }
  // When a grant leaves the pool below random_write_wakeup_bits, hardware generators and other
  // writers are woken.
  if (ibytes && (r->entropy_count >> ENTROPY_SHIFT) < random_write_wakeup_bits) {
    wake_up_interruptible(&random_write_wait);
    kill_fasync(&fasync, SIGIO, POLL_OUT);
  }
  return (size_t)ibytes;
}

// Output bytes per hash: half of the 20-byte SHA-1 state.
#define EXTRACT_SIZE 10

// Hashes the whole pool under the lock, 16 words (64 bytes) per sha_transform call, so poolwords
// must be a multiple of 16. The hash is mixed back in, then folded, and EXTRACT_SIZE bytes go to
// out.
void extract_buf(struct entropy_store *r, u8 *out) {
  u32 hash[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
  u32 workspace[80];
  unsigned long flags;
  spin_lock_irqsave(&r->lock, flags);
  for (int i = 0; i < r->poolinfo->poolwords; i += 16) sha_transform(hash, (const u8 *)(r->pool + i), workspace);
  // Fed back so that the next extraction hashes a different pool, whatever it was read for.
  _mix_pool_bytes(r, hash, sizeof(hash));
  spin_unlock_irqrestore(&r->lock, flags);
  // The workspace and, below, the hash are wiped so no hash state stays on the stack.
  memset(workspace, 0, sizeof(workspace));
  // Fold the hash in half: the output never shows a whole SHA-1 value of the pool.
  hash[0] ^= hash[3];
  hash[1] ^= hash[4];
  hash[2] ^= rol32(hash[2], 16);
  // Only hash[0], hash[1] and the first two bytes of hash[2] are copied out.
  memcpy(out, hash, EXTRACT_SIZE);
  memset(hash, 0, sizeof(hash));
}

// Tops r up from its pull pool if needed, takes what account grants and fills buf in 10-byte
// blocks, so the return can be smaller than nbytes. A grant of 25 bytes takes three blocks: 10, 10
// and 5.
ssize_t extract_entropy(struct entropy_store *r, void *buf, size_t nbytes, int min, int reserved) {
  xfer_secondary_pool(r, nbytes);
  nbytes = account(r, nbytes, min, reserved);
  u8 *out = (u8 *)buf;
  u8 tmp[EXTRACT_SIZE];
  ssize_t ret = 0;
  while (nbytes) {
    extract_buf(r, tmp);
    size_t i = nbytes < EXTRACT_SIZE ? nbytes : EXTRACT_SIZE;
    memcpy(out, tmp, i);
    nbytes -= i;
    out += i;
    ret += (ssize_t)i;
  }
  memset(tmp, 0, sizeof(tmp));
  return ret;
}

// Pulls at least random_read_wakeup_bits / 8 and at most 128 bytes from r->pull, mixes them into r
// and credits 8 bits per byte received. If random_read_wakeup_bits were 64, nbytes 4 would ask for
// 8 bytes and nbytes 500 for 128.
void _xfer_secondary_pool(struct entropy_store *r, size_t nbytes) {
  u32 tmp[128 / sizeof(u32)];
  int rsvd_bytes = 0;
  int bytes = (int)nbytes;
  if (bytes < random_read_wakeup_bits / 8) bytes = random_read_wakeup_bits / 8;
  if (bytes > (int)sizeof(tmp)) bytes = sizeof(tmp);
  // The pull pool keeps no reserve here. The grant may be smaller than asked, and only the bytes
  // that came back are mixed and credited.
  bytes = (int)extract_entropy(r->pull, tmp, (size_t)bytes, random_read_wakeup_bits / 8, rsvd_bytes);
  mix_pool_bytes(r, tmp, bytes);
  credit_entropy_bits(r, bytes * 8);
  memset(tmp, 0, sizeof(tmp));
}

void xfer_secondary_pool(struct entropy_store *r, size_t nbytes) {
  if (!r->pull) return;
  // Skipped when r already holds nbytes worth, comparing in the count's units; last_pulled is
  // updated only when a pull happens.
  if ((size_t)READ_ONCE(r->entropy_count) >= (nbytes << (ENTROPY_SHIFT + 3))) return;
  r->last_pulled = jiffies;
  _xfer_secondary_pool(r, nbytes);
}

// Work item queued by credit_entropy_bits; it refills the blocking pool by the minimum amount.
static void push_to_pool(struct work_struct *work) {
  struct entropy_store *r = container_of(work, struct entropy_store, push_work);
  _xfer_secondary_pool(r, (size_t)(random_read_wakeup_bits / 8));
}

// ---- Sources -------------------------------------------------------------------------------

struct timer_rand_state {
  // jiffies at the last event.
  long last_time;
  // The last first and second differences, from which the next call derives the third.
  long last_delta, last_delta2;
};

// Starts at INITIAL_JIFFIES, so the first delta is measured from the jiffies start value.
static struct timer_rand_state input_timer_state = {(long)INITIAL_JIFFIES, 0, 0};

// Mixes a sample of jiffies, the cycle counter and num into the input pool, then credits what
// random_timer_credit makes of the first, second and third differences of jiffies. With last_time
// 110, last_delta 10 and last_delta2 4, an event at 125 gives delta 15, delta2 5 and delta3 1.
void add_timer_randomness(struct timer_rand_state *state, unsigned num) {
  struct {
    long jiffies;
    unsigned cycles;
    unsigned num;
  } sample;
  // Holds only with a 4-byte long; the whole struct, padding-free, is mixed.
  static_assert(sizeof(sample) == 12);
  sample.jiffies = (long)jiffies;
  sample.cycles = (unsigned)random_get_entropy();
  sample.num = num;
  mix_pool_bytes(&input_pool, &sample, sizeof(sample));

  long delta = sample.jiffies - state->last_time;
  state->last_time = sample.jiffies;
  long delta2 = delta - state->last_delta;
  state->last_delta = delta;
  long delta3 = delta2 - state->last_delta2;
  state->last_delta2 = delta2;
  credit_entropy_bits(&input_pool, random_timer_credit(delta, delta2, delta3));
}

void add_input_randomness(unsigned int type, unsigned int code, unsigned int value) {
  static unsigned char last_value;
  // An auto-repeated key feeds once, not at the repeat rate.
  if (value == last_value) return;
  last_value = (unsigned char)value;
  // The event's type, code and value are folded into num; all input devices share one timing
  // state.
  add_timer_randomness(&input_timer_state, (type << 4) ^ code ^ (code >> 4) ^ value);
}

struct fast_pool {
  // Per-CPU accumulator, mixed by fast_mix on every interrupt.
  u32 pool[4];
  // jiffies at the last spill into the input pool.
  unsigned long last;
  // Next saved-register word that get_reg returns.
  unsigned short reg_idx;
  // Interrupts since the last spill or fast load.
  unsigned char count;
};
// One per CPU, so the interrupt path touches no shared state until it spills.
static DEFINE_PER_CPU(struct fast_pool, irq_randomness);

// The interrupt path's mixing: cheap, and every input bit reaches every output word.
void fast_mix(u32 pool[4]) {
  u32 a = pool[0], b = pool[1], c = pool[2], d = pool[3];
  for (int round = 0; round < 2; round++) {
    a += b; c += d;
    b = rol32(b, 6); d = rol32(d, 27);
    d ^= a; b ^= c;
    a += b; c += d;
    b = rol32(b, 16); d = rol32(d, 14);
    d ^= a; b ^= c;
  }
  pool[0] = a; pool[1] = b; pool[2] = c; pool[3] = d;
}

#define PT_REGS_WORDS (sizeof(struct pt_regs) / sizeof(u32))

// Used when the cycle counter reads 0: walks the saved registers one 32-bit word per call,
// wrapping at the end. Returns 0 when there are no saved registers.
static u32 get_reg(struct fast_pool *f, struct pt_regs *regs) {
  if (!regs) return 0;
  u32 *ptr = (u32 *)regs;
  if (f->reg_idx >= PT_REGS_WORDS) f->reg_idx = 0;
  return ptr[f->reg_idx++];
}

// Folds the cycle count, irq number, jiffies and interrupted PC into the per-CPU fast pool. The
// pool spills into the input pool after 64 interrupts, or once more than HZ jiffies have passed
// since the last spill, and each spill credits one bit.
void add_interrupt_randomness(int irq, int irq_flags) {
  (void)irq_flags;
  struct fast_pool *fast_pool = this_cpu_ptr(&irq_randomness);
  struct pt_regs *regs = get_irq_regs();
  unsigned long now = jiffies;
  u32 cycles = (u32)random_get_entropy();
  if (cycles == 0) cycles = get_reg(fast_pool, regs);
  fast_pool->pool[0] ^= cycles ^ (u32)irq;
  fast_pool->pool[1] ^= (u32)now;
  // cp0_epc is the interrupted program counter; without saved registers the caller's return
  // address is used.
  fast_pool->pool[2] ^= regs ? regs->cp0_epc : (u32)(unsigned long)__builtin_return_address(0);
  fast_mix(fast_pool->pool);
  fast_pool->count++;

  // Until crng_init leaves 0, the fast pool goes to crng_fast_load instead of the input pool. The
  // count restarts only when crng_fast_load returns nonzero, so a refused load is tried again on
  // the next interrupt.
  if (unlikely(crng_init == 0)) {
    if (fast_pool->count >= 64 && crng_fast_load((const char *)fast_pool->pool, sizeof(fast_pool->pool))) {
      fast_pool->count = 0;
      fast_pool->last = now;
    }
    return;
  }
  if (fast_pool->count < 64 && !time_after(now, fast_pool->last + HZ)) return;
  struct entropy_store *r = &input_pool;
  // Never wait for the pool in interrupt context: the samples stay here until a later try.
  if (!spin_trylock(&r->lock)) return;
  fast_pool->last = now;
  _mix_pool_bytes(r, fast_pool->pool, sizeof(fast_pool->pool));
  spin_unlock(&r->lock);
  // count is cleared only after a spill; a failed trylock above keeps it, so the next interrupt
  // tries again.
  fast_pool->count = 0;
  credit_entropy_bits(r, 1);
}

// Mixes device data and the time into the input pool without crediting any entropy.
void add_device_randomness(const void *buf, unsigned int size) {
  unsigned long time = random_get_entropy() ^ jiffies;
  unsigned long flags;
  spin_lock_irqsave(&input_pool.lock, flags);
  _mix_pool_bytes(&input_pool, buf, (int)size);
  _mix_pool_bytes(&input_pool, &time, sizeof(time));
  spin_unlock_irqrestore(&input_pool.lock, flags);
}

void add_hwgenerator_randomness(const char *buffer, size_t count, size_t entropy) {
  struct entropy_store *poolp = &input_pool;
  // Until crng_init leaves 0, everything goes to crng_fast_load and nothing is credited to the
  // pool.
  if (unlikely(crng_init == 0)) {
    crng_fast_load(buffer, count);
    return;
  }
  // Feed only when the pool wants more; until then sleep, or leave when the thread is stopped.
  for (;;) {
    DEFINE_WAIT(wait);
    long err = prepare_to_wait_event(&random_write_wait, &wait, TASK_INTERRUPTIBLE);
    bool go = kthread_should_stop() ||
              (READ_ONCE(input_pool.entropy_count) >> ENTROPY_SHIFT) <= random_write_wakeup_bits;
    // A nonzero err, meaning a pending signal, also ends the wait; the buffer is still mixed and
    // credited below.
    if (go || err) {
      finish_wait(&random_write_wait, &wait);
      break;
    }
    // Woken by account once a grant leaves the pool below the write threshold.
    schedule();
    finish_wait(&random_write_wait, &wait);
  }
  mix_pool_bytes(poolp, buffer, (int)count);
  // entropy is credited in bits, as the caller states it.
  credit_entropy_bits(poolp, (int)entropy);
}

// ---- Start-up and ready callbacks ----------------------------------------------------------

void init_std_data(struct entropy_store *r) {
  // Seeds a pool with the wall-clock time, one cycle-counter read per unsigned long of pool size,
  // and the system's utsname, crediting nothing.
  r->last_pulled = jiffies;
  struct timespec64 now;
  getnstimeofday64(&now);
  s64 t = now.tv_sec * 1000000000ll + now.tv_nsec;
  mix_pool_bytes(r, &t, sizeof(t));
  // A 512-byte pool with 8-byte longs takes 64 reads.
  for (int i = r->poolinfo->poolbytes; i > 0; i -= (int)sizeof(unsigned long)) {
    unsigned long rv = random_get_entropy();
    mix_pool_bytes(r, &rv, sizeof(rv));
  }
  mix_pool_bytes(r, utsname(), sizeof(*(utsname())));
}

void random_pools_init() {
  // The blocking pool's work item is set up here, since credit_entropy_bits may schedule it.
  INIT_WORK(&blocking_pool.push_work, push_to_pool);
  init_std_data(&input_pool);
  init_std_data(&blocking_pool);
}

// Queues rdy to run once crng_init rises above 0, pinning its owner module until then. Returns
// -EALREADY if that has already happened and -ENOENT if the module cannot be pinned. crng_init is
// checked again under the lock, and the reference is dropped when rdy was not queued.
int add_random_ready_callback(struct random_ready_callback *rdy) {
  if (crng_init > 0) return -EALREADY;
  struct module *owner = rdy->owner;
  if (!try_module_get(owner)) return -ENOENT;
  unsigned long flags;
  spin_lock_irqsave(&random_ready_list_lock, flags);
  int err = 0;
  if (crng_init > 0) {
    err = -EALREADY;
  } else {
    list_add(&rdy->list, &random_ready_list);
    // The list now owns the module reference; clearing owner keeps it from being dropped below.
    owner = nullptr;
  }
  spin_unlock_irqrestore(&random_ready_list_lock, flags);
  if (owner) module_put(owner);
  return err;
}

// Only a callback still queued is unlinked, and only then is its owner reference dropped.
// list_del_init leaves rdy's node empty, so a second call, or a call after the callback has run,
// does nothing.
void del_random_ready_callback(struct random_ready_callback *rdy) {
  struct module *owner = nullptr;
  unsigned long flags;
  spin_lock_irqsave(&random_ready_list_lock, flags);
  if (!list_empty(&rdy->list)) {
    list_del_init(&rdy->list);
    owner = rdy->owner;
  }
  spin_unlock_irqrestore(&random_ready_list_lock, flags);
  if (owner) module_put(owner);
}

// Unlinks and runs every queued callback under the lock, dropping each owner's reference after its
// call. Callbacks run with interrupts off and the spinlock held, so they must not sleep or touch
// this list.
void process_random_ready_list() {
  unsigned long flags;
  spin_lock_irqsave(&random_ready_list_lock, flags);
  while (!list_empty(&random_ready_list)) {
    auto *rdy = list_first_entry(&random_ready_list, struct random_ready_callback, list);
    struct module *owner = rdy->owner;
    list_del_init(&rdy->list);
    rdy->func(rdy);
    module_put(owner);
  }
  spin_unlock_irqrestore(&random_ready_list_lock, flags);
}
