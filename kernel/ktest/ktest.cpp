// Runner of the in-kernel test cases (test image only).
#include <vorex/kernel.h>
#include <vorex/ktest.h>
#include <vorex/cpumask.h>
#include <vorex/printk.h>
#include <vorex/sched.h>

#include "case_accounting.h"

extern const struct ktest __start_ktest_cases[];
extern const struct ktest __stop_ktest_cases[];

namespace {

bool same(const char *a, const char *a_end, const char *b) {
  while (a < a_end && *b && *a == *b) a++, b++;
  return a == a_end && !*b;
}

// Does one comma-separated item ("suite" or "suite.name") select this case?
bool item_selects(const char *item, const char *end, const struct ktest *t) {
  const char *dot = item;
  while (dot < end && *dot != '.') dot++;
  if (!same(item, dot, t->suite)) return false;
  return dot == end || same(dot + 1, end, t->name);
}

bool selected(const char *selection, const struct ktest *t) {
  if (same(selection, selection + 3, "all") && (selection[3] == '\0')) return !(t->stage & KTEST_ALONE_FLAG);
  const char *p = selection;
  while (*p) {
    const char *e = p;
    while (*e && *e != ',') e++;
    if (e > p && item_selects(p, e, t)) return true;
    p = *e ? e + 1 : e;
  }
  return false;
}

}  // namespace

void ktest_fail(struct ktest_ctx *ctx, const char *file, int line, const char *expr, long long got,
                long long want, bool has_values) {
  ctx->failures++;
  if (has_values)
    printk("ktest: %s.%s: %s:%d: expected %s (got %lld, want %lld)\n", ctx->suite, ctx->name, file,
           line, expr, got, want);
  else
    printk("ktest: %s.%s: %s:%d: expected %s\n", ctx->suite, ctx->name, file, line, expr);
}

void ktest_list() {
  // Every case is named, so the host harness can check that each suite it knows is in the image
  // and that it knows each suite the image carries.
  int n = 0;
  for (const struct ktest *t = __start_ktest_cases; t < __stop_ktest_cases; t++, n++)
    printk("ktest: case %s.%s\n", t->suite, t->name);
  printk("ktest: listed %d cases\n", n);
}

void ktest_run_stage(const char *selection, int stage, int *passed, int *failed) {
  for (const struct ktest *t = __start_ktest_cases; t < __stop_ktest_cases; t++) {
    if ((t->stage & 1) != stage || !selected(selection, t)) continue;
    struct ktest_ctx ctx = {t->suite, t->name, 0};
    // A late case must end the threads it starts and give back what it allocates: otherwise
    // each run of the test image leaves them behind for every case after it.
    static struct ktest_usage before, after;  // too big for the stack
    if (stage == KTEST_STAGE_LATE) {
      // Every late case starts on the boot CPU, whatever the scheduler or the case before did
      // with the runner (cases that swap CPU 0's page directory or stall the other CPU count on
      // it), and with every CPU allowed, which the threads it starts inherit.
      (void)set_cpus_allowed_ptr(current, cpumask_of(0));
      (void)set_cpus_allowed_ptr(current, cpu_possible_mask);
      ktest_settle_usage(&before, 0, 0);
      ktest_parking(true);
    }
    t->fn(&ctx);
    if (stage == KTEST_STAGE_LATE) {
      ktest_parking(false);
      ktest_settle_usage(&after, before.tasks, 100);
      long pages = (long)before.free_pages - (long)after.free_pages;
      long slack = KTEST_PAGE_SLACK + (long)max(after.workers - before.workers, 0) * KTEST_WORKER_PAGES;
      if (after.tasks > before.tasks || pages > slack) {
        ctx.failures++;
        printk("ktest: %s.%s: left %d task(s) and %ld page(s) behind (slab %+ld pages, stacks %+ld KB)\n",
               t->suite, t->name, after.tasks - before.tasks, pages,
               (long)after.slab_pages - (long)before.slab_pages, (long)after.stack_kb - (long)before.stack_kb);
        ktest_show_new_tasks(&before, t->suite, t->name);
        ktest_show_cache_growth(&before, &after, t->suite, t->name);
      }
    }
    if (ctx.failures) {
      (*failed)++;
      printk("ktest: FAIL %s.%s: %d expectation(s) failed\n", t->suite, t->name, ctx.failures);
    } else {
      (*passed)++;
      printk("ktest: PASS %s.%s\n", t->suite, t->name);
    }
  }
}

bool ktest_stage_selected(const char *selection, int stage) {
  for (const struct ktest *t = __start_ktest_cases; t < __stop_ktest_cases; t++)
    if ((t->stage & 1) == stage && selected(selection, t)) return true;
  return false;
}
