// The tables the linker collects for start-up: boot options, built-in parameters and the
// initcall level boundaries, as the image really holds them.
#include <vorex/init.h>
#include <vorex/ktest.h>
#include <vorex/moduleparam.h>
#include <vorex/string.h>

KTEST(boot_tables, options) {
  static const char *const early[] = {
      "loglevel",  "quiet",   "debug",        "ieee754",         "mem",          "rd_size",
      "rd_start",  "cca",     "oops",         "keep_bootcon",    "ignore_loglevel", "log_buf_len",
      "threadirqs", "skew_tick", "maxcpus",   "nr_cpus",         "nosmp",        "movablecore",
      "kernelcore", "percpu_alloc", "bootmem_debug", "memblock", "tlmem",        "earlycon",
      "sysfs.deprecated"};
  KASSERT_EQ(112, (int)(__setup_end - __setup_start));
  KEXPECT_EQ(0, strcmp("initcall_blacklist=", __setup_start[0].str));
  KEXPECT_EQ(0, strcmp("root=", __setup_start[11].str));
  KEXPECT_EQ(0, strcmp("ip=", __setup_start[111].str));
  unsigned int next_early = 0;
  for (const obs_kernel_param *p = __setup_start; p < __setup_end; p++) {
    KEXPECT_TRUE(p->setup_func != nullptr);
    if (!p->early) continue;
    // The early entries appear in the same order as in the list above.
    KASSERT_TRUE(next_early < ARRAY_SIZE(early));
    KEXPECT_EQ(0, strcmp(early[next_early], p->str));
    next_early++;
  }
  KEXPECT_EQ(25u, next_early);
}

KTEST(boot_tables, parameters) {
  KASSERT_EQ(251, (int)(__stop___param - __start___param));
  KEXPECT_EQ(0, strcmp("initcall_debug", __start___param[0].name));
  KEXPECT_EQ(0, strcmp("libata.force", __start___param[113].name));
  // The section's end symbol is declared as an array; the compiler must not reason about its
  // bounds when the case steps back from it to the last entry.
  const kernel_param *stop = __stop___param;
  __asm__("" : "+r"(stop));
  KEXPECT_EQ(0, strcmp("dns_resolver.debug", stop[-1].name));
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
