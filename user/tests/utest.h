/*
 * User-space test cases: the C side of the user test layer.
 *
 * A suite is a group of cases in one program. Each case runs in a child process of its own, so a
 * case that crashes or exits is reported and the next one still runs. One line per case on
 * standard output, "utest: PASS suite.name" or "utest: FAIL suite.name: why"; the runner
 * (/tests/run) counts them and prints the summary.
 *
 *   UTEST(pipe, ten_bytes_through) {
 *     int fd[2];
 *     UASSERT_EQ(0, pipe(fd));
 *     UEXPECT_EQ(10, write(fd[1], "0123456789", 10));
 *   }
 *
 * The program's main (utest_main.c) takes a selection: "all", or a comma-separated list of suite
 * names and suite.name items; "--list" prints "utest: case suite.name" for every case and
 * "utest: listed N cases"; "--exit" returns at once (a program to exec). An item that selects no case is a failure of its own. The program
 * exits 0 once it has reported every case (failures are in the lines), 2 on a bad command line.
 *
 * Plain C, so that a suite written outside the tree includes it as it is and links utest_main.c.
 */
#ifndef VOREX_UTEST_H
#define VOREX_UTEST_H

#include <errno.h>

#ifdef __cplusplus
extern "C" {
#endif

struct utest_ctx {
  const char *suite;
  const char *name;
  int failures;
  char first[200]; /* the first failure's text, for the FAIL line */
};

struct utest_case {
  const char *suite;
  const char *name;
  void (*fn)(struct utest_ctx *ctx);
  struct utest_case *next;
};

/* Adds a case to the program's list (in the order the cases are defined). */
void utest_register(struct utest_case *c);

/* Records a failed expectation: the first is put on the case's FAIL line, each is printed. */
void utest_fail(struct utest_ctx *ctx, const char *file, int line, const char *expr, long long got,
                long long want, int has_values);

/* Runs `selection` (as main takes it); returns the number of cases that failed. Suites whose
 * name starts with "bench" run only when named, not with "all". */
int utest_run(const char *selection);

#define UTEST(suite, name)                                                                 \
  static void suite##__##name(struct utest_ctx *ctx);                                      \
  static struct utest_case suite##__##name##__case = {#suite, #name, suite##__##name, 0};  \
  __attribute__((constructor)) static void suite##__##name##__register(void) {             \
    utest_register(&suite##__##name##__case);                                              \
  }                                                                                        \
  static void suite##__##name(struct utest_ctx *ctx)

/* Values are compared as long long: integers, descriptors, addresses and errno values. */
#define UEXPECT_TRUE(c)                                                  \
  do {                                                                   \
    if (!(c)) utest_fail(ctx, __FILE__, __LINE__, #c, 0, 0, 0);          \
  } while (0)
#define UEXPECT_EQ(want, got)                                                           \
  do {                                                                                  \
    long long __w = (long long)(want);                                                  \
    long long __g = (long long)(got);                                                   \
    if (__w != __g) utest_fail(ctx, __FILE__, __LINE__, #got " == " #want, __g, __w, 1); \
  } while (0)
/* The ASSERT forms end the case at the first failure. */
#define UASSERT_TRUE(c)                                         \
  do {                                                          \
    if (!(c)) {                                                 \
      utest_fail(ctx, __FILE__, __LINE__, #c, 0, 0, 0);         \
      return;                                                   \
    }                                                           \
  } while (0)
#define UASSERT_EQ(want, got)                                                \
  do {                                                                       \
    long long __w = (long long)(want);                                       \
    long long __g = (long long)(got);                                        \
    if (__w != __g) {                                                        \
      utest_fail(ctx, __FILE__, __LINE__, #got " == " #want, __g, __w, 1);   \
      return;                                                                \
    }                                                                        \
  } while (0)
/* A call that must fail with `err`: -1 and errno == err. */
#define UEXPECT_ERRNO(err, call)                        \
  do {                                                  \
    errno = 0;                                          \
    long long __r = (long long)(call);                  \
    UEXPECT_EQ(-1, __r);                                \
    if (__r == -1) UEXPECT_EQ(err, errno);              \
  } while (0)

#ifdef __cplusplus
}
#endif

#endif
