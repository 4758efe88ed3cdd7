// The non-cryptographic pseudo-random generator: L'Ecuyer's four-component combined Tausworthe
// generator (LFSR113). One state per CPU for the shared entry points; callers that want their
// own sequence keep a `rnd_state`.
#pragma once

#include <vorex/percpu.h>
#include <vorex/types.h>

// Valid states have s1 >= 2, s2 >= 8, s3 >= 16, s4 >= 128: the recurrence discards that many
// low bits of each component.
struct rnd_state {
  u32 s1, s2, s3, s4;
};
static_assert(sizeof(rnd_state) == 16);

DECLARE_PER_CPU(struct rnd_state, net_rand_state);

// Mixes bytes that differ between boots or devices into the pool without crediting entropy.
void add_device_randomness(const void *buf, unsigned int size);

// A random number for address-space randomisation (the random device's).
unsigned int get_random_int();
// A long's worth of the same (a long is one word here).
static inline unsigned long get_random_long() { return get_random_int(); }

u32 prandom_u32_state(struct rnd_state *state);
u32 prandom_u32();
void prandom_bytes_state(struct rnd_state *state, void *buf, size_t nbytes);
void prandom_bytes(void *buf, size_t nbytes);
// Mixes 32 bits of entropy into every possible CPU's state.
void prandom_seed(u32 entropy);
// Reseeds every possible CPU's copy of `pcpu_state` from the entropy pool.
void prandom_seed_full_state(struct rnd_state *pcpu_state);
// Forced full reseed, for the random device once its pool is ready.
void prandom_reseed_late();
// Boot: first seeding (core level), then first full reseed and the periodic reseed (late level).
int prandom_init();
int prandom_reseed();

// A value in [0, ep_ro) from the current CPU's state, without division.
static inline u32 prandom_u32_max(u32 ep_ro) { return (u32)(((u64)prandom_u32() * ep_ro) >> 32); }

// Raises each component to its minimum, then the caller warms the state up.
static inline u32 __seed(u32 x, u32 m) { return (x < m) ? x + m : x; }

// Fills buf from the kernel's entropy pool.
void get_random_bytes(void *buf, int nbytes);

// Seeds the secret of the integer hashes from the entropy pool.
void random_int_secret_init();

// Feeds the timing of an interrupt (its number and the or-ed flags of the actions that handled
// it) into the entropy pool.
void add_interrupt_randomness(int irq, int irq_flags);
