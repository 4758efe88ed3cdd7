// In-kernel test cases.
//
// Cases live in the `ktest_cases` section of the test image only (the product image never
// carries test code). At boot, the option "ktest=SEL" runs the selected cases: one line per
// case, "ktest: PASS suite.name" or "ktest: FAIL suite.name: why", then a summary line
// "ktest: done, P passed, F failed", and the kernel powers off with status 0 when nothing failed
// and 1 otherwise. SEL is "all" or a comma-separated list of suite names or suite.name; "list"
// prints "ktest: case suite.name" for every case and "ktest: listed N cases" instead of running them.
//
// Each case runs at its stage: KTEST cases right after the architecture set-up (no exception
// vectors, allocators or initcalls yet), KTEST_LATE cases at the end of the late start-up, after
// the initcalls, with the vectors and trap handlers in place. One summary covers both.
//
//   KTEST(string, memmove_overlap) {
//     static const struct { int from, to, len; } cases[] = {{0, 1, 7}, {3, 0, 300}};
//     for (const auto &c : cases) KEXPECT_EQ(0, check_move(c.from, c.to, c.len));
//   }
#pragma once

#include <vorex/compiler.h>
#include <vorex/types.h>

struct ktest_ctx {
  const char *suite;
  const char *name;
  int failures;
};

enum ktest_stage { KTEST_STAGE_EARLY = 0, KTEST_STAGE_LATE = 1 };
// Stage flag of cases that end the boot (a panic is what they check): "all" leaves them out, so
// they run only when named.
#define KTEST_ALONE_FLAG 2

struct ktest {
  const char *suite;
  const char *name;
  void (*fn)(struct ktest_ctx *ctx);
  int stage;
};

// Records a failed expectation (printed on the case's FAIL line and after it).
void ktest_fail(struct ktest_ctx *ctx, const char *file, int line, const char *expr, long long got,
                long long want, bool has_values);

// Runs the cases of `stage` that `selection` names, adding to the counts.
void ktest_run_stage(const char *selection, int stage, int *passed, int *failed);
// Does `selection` name any case of `stage`?
bool ktest_stage_selected(const char *selection, int stage);
// Prints "ktest: case suite.name" for every case of the image and "ktest: listed N cases".
void ktest_list();

#define __KTEST(suite, name, stage)                                                     \
  static void suite##__##name(struct ktest_ctx *ctx);                                   \
  [[gnu::used, gnu::section("ktest_cases"), gnu::aligned(4)]] static const struct ktest \
      suite##__##name##__desc = {#suite, #name, suite##__##name, stage};                \
  static void suite##__##name(struct ktest_ctx *ctx)
#define KTEST(suite, name) __KTEST(suite, name, KTEST_STAGE_EARLY)
#define KTEST_LATE(suite, name) __KTEST(suite, name, KTEST_STAGE_LATE)
#define KTEST_ALONE(suite, name) __KTEST(suite, name, KTEST_STAGE_LATE | KTEST_ALONE_FLAG)

#define KEXPECT_TRUE(c)                                                              \
  do {                                                                               \
    if (!(c)) ktest_fail(ctx, __FILE__, __LINE__, #c, 0, 0, false);                   \
  } while (0)
#define KEXPECT_EQ(want, got)                                                                    \
  do {                                                                                           \
    auto __w = (want);                                                                           \
    auto __g = (got);                                                                            \
    if (!(__w == __g))                                                                           \
      ktest_fail(ctx, __FILE__, __LINE__, #got " == " #want, (long long)__g, (long long)__w, true); \
  } while (0)
// The ASSERT forms end the case at the first failure.
#define KASSERT_TRUE(c)                                                 \
  do {                                                                  \
    if (!(c)) { ktest_fail(ctx, __FILE__, __LINE__, #c, 0, 0, false); return; } \
  } while (0)
#define KASSERT_EQ(want, got)                                                                      \
  do {                                                                                             \
    auto __w = (want);                                                                             \
    auto __g = (got);                                                                              \
    if (!(__w == __g)) {                                                                           \
      ktest_fail(ctx, __FILE__, __LINE__, #got " == " #want, (long long)__g, (long long)__w, true); \
      return;                                                                                      \
    }                                                                                              \
  } while (0)

// Ends a helper thread of a late case, but only once the case is over: until then it sleeps
// (interruptibly, off every run queue) so the case can look at it; then the runner wakes it and
// it exits. Helpers that have nothing left to do call this instead of parking for good.
[[noreturn]] void ktest_park();

// Called once during start-up, right after the architecture set-up, and once at the end of the
// late start-up. In the product image they do nothing; in the test image they run the selected
// cases of their stage and stop the machine after the last stage that has any.
void ktest_boot_hook();
void ktest_late_hook();
