// CPU masks: a bitmap over the configured CPUs (the chip's two hardware threads).
//
// Valid CPU numbers are below nr_cpu_ids; the search helpers return a value at or above it for
// "none".
#pragma once

#include <vorex/bitmap.h>

#define NR_CPUS 2

struct cpumask {
  u32 bits[BITS_TO_U32(NR_CPUS)];
};
typedef struct cpumask cpumask_t;
static_assert(sizeof(struct cpumask) == 4, "one word of CPU bits");

extern unsigned int nr_cpu_ids;
// The global CPU masks. Possible: CPUs that can ever exist (fixed at boot); present: CPUs the
// machine has; online: CPUs running the kernel (bring-up and hot-unplug change it); active: CPUs
// the scheduler may place tasks on. Change them only through the set_cpu_* helpers.
extern struct cpumask __cpu_possible_mask;
extern struct cpumask __cpu_online_mask;
extern struct cpumask __cpu_present_mask;
extern struct cpumask __cpu_active_mask;
#define cpu_possible_mask ((const struct cpumask *)&__cpu_possible_mask)
#define cpu_online_mask ((const struct cpumask *)&__cpu_online_mask)
#define cpu_present_mask ((const struct cpumask *)&__cpu_present_mask)
#define cpu_active_mask ((const struct cpumask *)&__cpu_active_mask)

#define cpumask_bits(maskp) ((maskp)->bits)
#define nr_cpumask_bits NR_CPUS
#define CPU_MASK_NONE {{0}}
#define CPU_MASK_ALL {{(1u << NR_CPUS) - 1}}

static inline unsigned int cpumask_check(unsigned int cpu) { return cpu; }
static inline bool cpumask_test_cpu(int cpu, const struct cpumask *m) {
  return (unsigned int)cpu < NR_CPUS && test_bit(cpu, m->bits);
}
static inline void cpumask_set_cpu(unsigned int cpu, struct cpumask *m) { set_bit(cpu, m->bits); }
static inline void cpumask_clear_cpu(int cpu, struct cpumask *m) { clear_bit(cpu, m->bits); }
static inline bool cpumask_test_and_set_cpu(int cpu, struct cpumask *m) { return test_and_set_bit(cpu, m->bits); }
static inline bool cpumask_test_and_clear_cpu(int cpu, struct cpumask *m) { return test_and_clear_bit(cpu, m->bits); }
static inline void cpumask_setall(struct cpumask *m) { bitmap_fill(m->bits, NR_CPUS); }
static inline void cpumask_clear(struct cpumask *m) { bitmap_zero(m->bits, NR_CPUS); }
static inline void cpumask_copy(struct cpumask *d, const struct cpumask *s) { bitmap_copy(d->bits, s->bits, NR_CPUS); }
static inline bool cpumask_and(struct cpumask *d, const struct cpumask *a, const struct cpumask *b) {
  return bitmap_and(d->bits, a->bits, b->bits, NR_CPUS);
}
static inline void cpumask_or(struct cpumask *d, const struct cpumask *a, const struct cpumask *b) {
  bitmap_or(d->bits, a->bits, b->bits, NR_CPUS);
}
static inline bool cpumask_andnot(struct cpumask *d, const struct cpumask *a, const struct cpumask *b) {
  return bitmap_andnot(d->bits, a->bits, b->bits, NR_CPUS);
}
static inline bool cpumask_equal(const struct cpumask *a, const struct cpumask *b) {
  return bitmap_equal(a->bits, b->bits, NR_CPUS);
}
static inline bool cpumask_intersects(const struct cpumask *a, const struct cpumask *b) {
  return bitmap_intersects(a->bits, b->bits, NR_CPUS);
}
static inline bool cpumask_subset(const struct cpumask *a, const struct cpumask *b) {
  return bitmap_subset(a->bits, b->bits, NR_CPUS);
}
static inline bool cpumask_empty(const struct cpumask *m) { return bitmap_empty(m->bits, nr_cpu_ids); }
static inline unsigned int cpumask_weight(const struct cpumask *m) { return bitmap_weight(m->bits, nr_cpu_ids); }

// First CPU of the mask, or >= nr_cpu_ids.
static inline unsigned int cpumask_first(const struct cpumask *m) { return find_first_bit(m->bits, nr_cpu_ids); }
// First CPU of the mask after n (n = -1 starts from the beginning), or >= nr_cpu_ids.
static inline unsigned int cpumask_next(int n, const struct cpumask *m) {
  return find_next_bit(m->bits, nr_cpu_ids, n + 1);
}
static inline unsigned int cpumask_next_zero(int n, const struct cpumask *m) {
  return find_next_zero_bit(m->bits, nr_cpu_ids, n + 1);
}
unsigned int cpumask_next_and(int n, const struct cpumask *a, const struct cpumask *b);
unsigned int cpumask_any_but(const struct cpumask *mask, unsigned int cpu);
unsigned int cpumask_local_spread(unsigned int i, int node);
#define cpumask_any(m) cpumask_first(m)

#define for_each_cpu(cpu, mask) \
  for ((cpu) = -1; (cpu) = cpumask_next((cpu), (mask)), (unsigned int)(cpu) < nr_cpu_ids;)
#define for_each_cpu_not(cpu, mask) \
  for ((cpu) = -1; (cpu) = cpumask_next_zero((cpu), (mask)), (unsigned int)(cpu) < nr_cpu_ids;)
#define for_each_cpu_and(cpu, a, b) \
  for ((cpu) = -1; (cpu) = cpumask_next_and((cpu), (a), (b)), (unsigned int)(cpu) < nr_cpu_ids;)
#define for_each_online_cpu(cpu) for_each_cpu((cpu), cpu_online_mask)
#define for_each_possible_cpu(cpu) for_each_cpu((cpu), cpu_possible_mask)
#define for_each_present_cpu(cpu) for_each_cpu((cpu), cpu_present_mask)

static inline bool cpu_online(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_online_mask); }
static inline bool cpu_possible(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_possible_mask); }
static inline bool cpu_present(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_present_mask); }
static inline bool cpu_active(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_active_mask); }
static inline unsigned int num_online_cpus() { return cpumask_weight(cpu_online_mask); }
static inline unsigned int num_possible_cpus() { return cpumask_weight(cpu_possible_mask); }
static inline unsigned int num_present_cpus() { return cpumask_weight(cpu_present_mask); }
static inline unsigned int num_active_cpus() { return cpumask_weight(cpu_active_mask); }

// The mask holding only `cpu`.
extern const struct cpumask cpu_bit_bitmap[NR_CPUS];
static inline const struct cpumask *cpumask_of(unsigned int cpu) { return &cpu_bit_bitmap[cpu]; }

// Text forms over the possible CPUs (see bitmap.h).
static inline int cpumask_parse_user(const char *buf, int len, struct cpumask *m) {
  return bitmap_parse_user(buf, len, m->bits, nr_cpu_ids);
}
static inline int cpumask_parselist_user(const char *buf, int len, struct cpumask *m) {
  return bitmap_parselist_user(buf, len, m->bits, nr_cpu_ids);
}
static inline int cpulist_parse(const char *buf, struct cpumask *m) {
  return bitmap_parselist(buf, m->bits, nr_cpu_ids);
}
static inline int cpumap_print_to_pagebuf(bool list, char *buf, const struct cpumask *m) {
  return bitmap_print_to_pagebuf(list, buf, m->bits, nr_cpu_ids);
}

// The possible CPUs as a bit word (bit n: CPU n), and the mask setters.
unsigned int possible_cpu_bits();
void set_cpu_possible(unsigned int cpu, bool possible);
void set_cpu_present(unsigned int cpu, bool present);
void set_cpu_online(unsigned int cpu, bool online);
void set_cpu_active(unsigned int cpu, bool active);
