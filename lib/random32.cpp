// LFSR113 pseudo-random numbers, per CPU and per caller.
#include <asm/timex.h>
#include <vorex/cpumask.h>
#include <vorex/init.h>
#include <vorex/irqflags.h>
#include <vorex/jiffies.h>
#include <vorex/random.h>
#include <vorex/spinlock.h>
#include <vorex/timer.h>

// Each CPU owns one generator state. prandom_u32 and prandom_bytes use the running CPU's copy, and
// the seeding functions walk all nr_cpu_ids copies.
DEFINE_PER_CPU(struct rnd_state, net_rand_state);

// Advances all four component generators one step and returns the XOR of their new words, so every
// component affects each output.
u32 prandom_u32_state(struct rnd_state *state) {
#define TAUSWORTHE(s, a, b, c, d) ((((s) & (c)) << (d)) ^ ((((s) << (a)) ^ (s)) >> (b)))
  state->s1 = TAUSWORTHE(state->s1, 6U, 13U, 4294967294U, 18U);
  state->s2 = TAUSWORTHE(state->s2, 2U, 27U, 4294967288U, 2U);
  state->s3 = TAUSWORTHE(state->s3, 13U, 21U, 4294967280U, 7U);
  state->s4 = TAUSWORTHE(state->s4, 3U, 12U, 4294967168U, 13U);
#undef TAUSWORTHE
  return state->s1 ^ state->s2 ^ state->s3 ^ state->s4;
}

// Callers run with preemption off, so the CPU cannot change between reading and writing its state.
u32 prandom_u32() { return prandom_u32_state(this_cpu_ptr(&net_rand_state)); }

// Fills buf in little-endian order from successive outputs. For 7 bytes, one whole word fills
// bytes 0 to 3, and the low three bytes of a second word fill bytes 4 to 6; its top byte is
// dropped.
void prandom_bytes_state(struct rnd_state *state, void *buf, size_t bytes) {
  u8 *ptr = static_cast<u8 *>(buf);
  for (; bytes >= 4; bytes -= 4, ptr += 4) {
    u32 v = prandom_u32_state(state);
    ptr[0] = (u8)v, ptr[1] = (u8)(v >> 8), ptr[2] = (u8)(v >> 16), ptr[3] = (u8)(v >> 24);
  }
  if (bytes > 0) {
    u32 rem = prandom_u32_state(state);
    do {
      *ptr++ = (u8)rem;
      rem >>= 8;
    } while (--bytes > 0);
  }
}

void prandom_bytes(void *buf, size_t bytes) { prandom_bytes_state(this_cpu_ptr(&net_rand_state), buf, bytes); }

// Ten discarded outputs stir a freshly seeded state before any caller reads it.
static void prandom_warmup(struct rnd_state *state) {
  for (int i = 0; i < 10; i++) prandom_u32_state(state);
}

// Mixes entropy into s1 of every CPU's state only; s2 to s4 keep their values.
void prandom_seed(u32 entropy) {
  for (unsigned int i = 0; i < nr_cpu_ids; i++) {
    struct rnd_state *state = per_cpu_ptr(&net_rand_state, i);
    state->s1 = __seed(state->s1 ^ entropy, 2U);
    prandom_warmup(state);
  }
}

int __init prandom_init() {
  for (unsigned int i = 0; i < nr_cpu_ids; i++) {
    struct rnd_state *state = per_cpu_ptr(&net_rand_state, i);
    // jiffies and the cycle counter differ little between CPUs, so adding the CPU index gives each
    // state its own seed.
    u32 weak_seed = (u32)((i + jiffies) ^ random_get_entropy());
    // Each later word is seeded from the one before it, multiplied by 69069, so all four derive
    // from one weak seed.
    state->s1 = __seed(weak_seed * 69069U, 2U);
    state->s2 = __seed(state->s1 * 69069U, 8U);
    state->s3 = __seed(state->s2 * 69069U, 16U);
    state->s4 = __seed(state->s3 * 69069U, 128U);
    prandom_warmup(state);
  }
  return 0;
}

// Unlike prandom_seed, this replaces all four words of every CPU's state in pcpu_state with bytes
// from get_random_bytes.
void prandom_seed_full_state(struct rnd_state *pcpu_state) {
  for (unsigned int i = 0; i < nr_cpu_ids; i++) {
    struct rnd_state *state = per_cpu_ptr(pcpu_state, i);
    u32 seeds[4];
    get_random_bytes(seeds, sizeof(seeds));
    state->s1 = __seed(seeds[0], 2U);
    state->s2 = __seed(seeds[1], 8U);
    state->s3 = __seed(seeds[2], 16U);
    state->s4 = __seed(seeds[3], 128U);
    prandom_warmup(state);
  }
}

namespace {

DEFINE_RAW_SPINLOCK(prandom_reseed_lock);
// Set by the first reseed. After that, only the late form reseeds again.
bool prandom_latch;

// A busy lock means another CPU is reseeding right now; that reseed serves this caller too.
// The latch makes the boot reseed happen once; the late form forces another.
void __prandom_reseed(bool late) {
  unsigned long flags;
  local_irq_save(flags);
  if (!_raw_spin_trylock(&prandom_reseed_lock)) {
    local_irq_restore(flags);
    return;
  }
  if (!(prandom_latch && !late)) {
    prandom_latch = true;
    prandom_seed_full_state(&net_rand_state);
  }
  _raw_spin_unlock(&prandom_reseed_lock);
  local_irq_restore(flags);
}

void __prandom_timer(unsigned long);
// The expiry given here is 0; prandom_reseed sets a real one before the first add_timer.
struct timer_list seed_timer = TIMER_INITIALIZER(__prandom_timer, 0, 0);

void __prandom_timer(unsigned long) {
  u32 entropy;
  get_random_bytes(&entropy, sizeof(entropy));
  prandom_seed(entropy);
  // Reseed again after 40 to 80 seconds.
  seed_timer.expires = jiffies + (unsigned long)(40 + prandom_u32_max(40)) * HZ;
  add_timer(&seed_timer);
}

}  // namespace

void prandom_reseed_late() { __prandom_reseed(true); }

// Does the first full reseed, then arms the timer 40 seconds ahead. Each timer run mixes in new
// entropy and rearms the timer.
int __init prandom_reseed() {
  __prandom_reseed(false);
  seed_timer.expires = jiffies + HZ * 40;
  add_timer(&seed_timer);
  return 0;
}

// prandom_init runs at core init, ahead of prandom_reseed at late init, so the weak seeds serve
// until the full reseed.
core_initcall(prandom_init);
late_initcall(prandom_reseed);
