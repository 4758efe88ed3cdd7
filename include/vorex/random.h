// The non-cryptographic pseudo-random generator: L'Ecuyer's four-component combined Tausworthe
// generator (LFSR113). One state per CPU for the shared entry points; callers that want their
// own sequence keep a `rnd_state`.
#pragma once

#include <vorex/list.h>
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

// A random number for address-space randomisation and similar users: fast, from a per-CPU hash
// keyed by a boot secret, not for keys.
unsigned int get_random_int();
// The same scheme for a long, which is one word here.
static inline unsigned long get_random_long() { return get_random_int(); }
// A page-aligned address in [start, end - len), or 0 when the range cannot hold len.
unsigned long randomize_range(unsigned long start, unsigned long end, unsigned long len);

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

// Fills buf from the kernel's generator. Never fails, seeded or not.
void get_random_bytes(void *buf, int nbytes);
// The same, from an architecture generator where there is one (there is none here).
void get_random_bytes_arch(void *buf, int nbytes);

// Seeds the secret of the integer hashes from the entropy pool.
void random_int_secret_init();

// Feeds the timing of an interrupt (its number and the or-ed flags of the actions that handled
// it) into the entropy pool.
void add_interrupt_randomness(int irq, int irq_flags);

// Entropy sources of other subsystems.
void add_input_randomness(unsigned int type, unsigned int code, unsigned int value);
void add_hwgenerator_randomness(const char *buffer, size_t count, size_t entropy);

// Called once when the generator is fully seeded, unless it already was when registering.
struct module;
struct random_ready_callback {
  struct list_head list;
  void (*func)(struct random_ready_callback *rdy);
  struct module *owner;
};
// 0, -EALREADY when the generator is already seeded, -ENOENT when the owner cannot be held.
int add_random_ready_callback(struct random_ready_callback *rdy);
void del_random_ready_callback(struct random_ready_callback *rdy);

// Seeds the pools and the generator (early initcall).
int rand_initialize();

struct file_operations;
extern const struct file_operations random_fops, urandom_fops;

// Ioctls of the random devices.
#define RNDGETENTCNT 0x40045200u
#define RNDADDTOENTCNT 0x80045201u
#define RNDGETPOOL 0x40085202u
#define RNDADDENTROPY 0x80085203u
#define RNDZAPENTCNT 0x20005204u
#define RNDCLEARPOOL 0x20005206u
static_assert(RNDGETENTCNT == 0x40045200u && RNDADDTOENTCNT == 0x80045201u && RNDADDENTROPY == 0x80085203u &&
              RNDZAPENTCNT == 0x20005204u && RNDCLEARPOOL == 0x20005206u);

// getrandom flags.
#define GRND_NONBLOCK 0x0001
#define GRND_RANDOM 0x0002
static_assert(GRND_NONBLOCK == 0x1 && GRND_RANDOM == 0x2);
extern "C" long sys_getrandom(char *buf, size_t count, unsigned int flags);
