// CPU-mask searches.
#include <vorex/cpumask.h>

constinit const struct cpumask cpu_bit_bitmap[NR_CPUS] = {{{1u << 0}}, {{1u << 1}}};

unsigned int cpumask_next_and(int n, const struct cpumask *a, const struct cpumask *b) {
  while ((n = (int)cpumask_next(n, a)) < (int)nr_cpu_ids)
    if (cpumask_test_cpu(n, b)) break;
  return (unsigned int)n;
}

unsigned int cpumask_any_but(const struct cpumask *mask, unsigned int cpu) {
  unsigned int i;
  for_each_cpu(i, mask)
    if (i != cpu) break;
  return i;
}

unsigned int cpumask_local_spread(unsigned int i, int node) {
  // With one memory node, the node's CPUs first is simply every online CPU in order.
  (void)node;
  unsigned int online = num_online_cpus();
  if (!online) return 0;  // cannot happen while this code runs on a CPU; take the boot CPU
  i %= online;
  unsigned int cpu;
  for_each_online_cpu(cpu)
    if (i-- == 0) return cpu;
  return 0;
}
