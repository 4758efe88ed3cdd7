// The tables the linker collects for start-up: boot options, built-in parameters and the
// initcall level boundaries, as the image really holds them.
#include <vorex/init.h>
#include <vorex/ktest.h>
#include <vorex/moduleparam.h>
#include <vorex/string.h>

namespace {

// Position of name in a committed order list, or -1.
template <unsigned N> int position_in(const char *const (&list)[N], const char *name) {
  for (unsigned i = 0; i < N; i++)
    if (!strcmp(list[i], name)) return (int)i;
  return -1;
}

bool is_early(const char *name) {
  static const char *const early[] = {
      "loglevel",  "quiet",   "debug",        "ieee754",         "mem",          "rd_size",
      "rd_start",  "cca",     "oops",         "keep_bootcon",    "ignore_loglevel", "log_buf_len",
      "threadirqs", "skew_tick", "maxcpus",   "nr_cpus",         "nosmp",        "movablecore",
      "kernelcore", "percpu_alloc", "bootmem_debug", "memblock", "tlmem",        "earlycon",
      "sysfs.deprecated"};
  for (const char *e : early)
    if (!strcmp(e, name)) return true;
  return false;
}

}  // namespace

// Every option has a handler, and exactly the early options are marked early: the early pass
// meets them in the committed list's order.
KTEST(boot_tables, options) {
  KASSERT_EQ((int)ARRAY_SIZE(boot_option_order), (int)(__setup_end - __setup_start));
  const char *early_in_list[32];
  unsigned int n_list = 0;
  for (const char *name : boot_option_order)
    if (is_early(name) && n_list < ARRAY_SIZE(early_in_list)) early_in_list[n_list++] = name;
  KEXPECT_EQ(25u, n_list);
  unsigned int next_early = 0;
  for (const obs_kernel_param *p = __setup_start; p < __setup_end; p++) {
    KEXPECT_TRUE(p->setup_func != nullptr);
    KEXPECT_EQ(is_early(p->str), (bool)p->early);
    if (!p->early) continue;
    KASSERT_TRUE(next_early < n_list);
    KEXPECT_EQ(0, strcmp(early_in_list[next_early], p->str));
    next_early++;
  }
  KEXPECT_EQ(n_list, next_early);
}

// The parameter table runs from the committed list's first name to its last, every entry a
// built-in parameter with a setter.
KTEST(boot_tables, parameters) {
  KASSERT_EQ((int)ARRAY_SIZE(param_order), (int)(__stop___param - __start___param));
  KEXPECT_EQ(0, strcmp(param_order[0], __start___param[0].name));
  int libata = position_in(param_order, "libata.force");
  KASSERT_TRUE(libata >= 0);
  KEXPECT_EQ(0, strcmp("libata.force", __start___param[libata].name));
  // The section's end symbol is declared as an array; the compiler must not reason about its
  // bounds when the case steps back from it to the last entry.
  const kernel_param *stop = __stop___param;
  __asm__("" : "+r"(stop));
  KEXPECT_EQ(0, strcmp(param_order[ARRAY_SIZE(param_order) - 1], stop[-1].name));
  for (const kernel_param *kp = __start___param; kp < __stop___param; kp++) {
    KEXPECT_EQ(-1, (int)kp->level);
    KEXPECT_TRUE(kp->ops && kp->ops->set);
  }
}

KTEST(boot_tables, initcall_levels) {
  initcall_t *bounds[] = {__initcall_start,  __initcall0_start, __initcall1_start,
                          __initcall2_start, __initcall3_start, __initcall4_start,
                          __initcall5_start, __initcall6_start, __initcall7_start,
                          __initcall_end};
  for (unsigned int i = 1; i < ARRAY_SIZE(bounds); i++) KEXPECT_TRUE(bounds[i - 1] <= bounds[i]);
  for (initcall_t *fn = __initcall_start; fn < __initcall_end; fn++) KEXPECT_TRUE(*fn != nullptr);
}
