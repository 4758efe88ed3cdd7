/*
 * The multi-call test program: every suite's cases linked into one static program, so the test
 * archive carries the C library once. `utest SELECTION` runs the selected cases, each in a child
 * of its own; `utest --list` names them.
 */
#define _GNU_SOURCE
#include "utest.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

/* A case's child exits with this once it has printed its own verdict; any other ending is the
 * case's (an exit or a signal inside it), which the parent reports. */
#define UTEST_REPORTED 100

static struct utest_case *cases, **tail = &cases;

void utest_register(struct utest_case *c) {
  c->next = 0;
  *tail = c;
  tail = &c->next;
}

void utest_fail(struct utest_ctx *ctx, const char *file, int line, const char *expr, long long got,
                long long want, int has_values) {
  char text[sizeof(ctx->first)];
  const char *base = strrchr(file, '/');
  base = base ? base + 1 : file;
  if (has_values && (got < 10 || want < 10))
    snprintf(text, sizeof(text), "%s:%d: %s: got %lld, want %lld", base, line, expr, got, want);
  else if (has_values) /* statuses, masks and addresses read better in hex */
    snprintf(text, sizeof(text), "%s:%d: %s: got %lld (%#llx), want %lld (%#llx)", base, line, expr,
             got, (unsigned long long)got, want, (unsigned long long)want);
  else
    snprintf(text, sizeof(text), "%s:%d: %s is false", base, line, expr);
  if (!ctx->failures++) strcpy(ctx->first, text);
  printf("utest:   %s.%s: %s\n", ctx->suite, ctx->name, text);
}

/* Does `item` (suite or suite.name) select case `c`? */
static int selects(const char *item, size_t len, const struct utest_case *c) {
  size_t sl = strlen(c->suite);
  if (len == 3 && !strncmp(item, "all", 3)) return strncmp(c->suite, "bench", 5) != 0;
  if (strncmp(item, c->suite, sl)) return 0;
  if (len == sl) return 1;
  return item[sl] == '.' && len - sl - 1 == strlen(c->name) && !strncmp(item + sl + 1, c->name, len - sl - 1);
}

static int selected(const char *selection, const struct utest_case *c) {
  for (const char *p = selection; *p;) {
    size_t n = strcspn(p, ",");
    if (n && selects(p, n, c)) return 1;
    p += n + (p[n] == ',');
  }
  return 0;
}

static int run_case(struct utest_case *c) {
  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) {
    printf("utest: FAIL %s.%s: fork: %s\n", c->suite, c->name, strerror(errno));
    return 1;
  }
  if (pid == 0) {
    struct utest_ctx ctx = {c->suite, c->name, 0, ""};
    c->fn(&ctx);
    if (ctx.failures)
      printf("utest: FAIL %s.%s: %s%s\n", c->suite, c->name, ctx.first,
             ctx.failures > 1 ? " (and more)" : "");
    else
      printf("utest: PASS %s.%s\n", c->suite, c->name);
    fflush(stdout);
    _exit(UTEST_REPORTED + (ctx.failures != 0));
  }
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      printf("utest: FAIL %s.%s: waitpid: %s\n", c->suite, c->name, strerror(errno));
      return 1;
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == UTEST_REPORTED) return 0;
  if (WIFEXITED(status) && WEXITSTATUS(status) == UTEST_REPORTED + 1) return 1;
  if (WIFSIGNALED(status))
    printf("utest: FAIL %s.%s: killed by signal %d\n", c->suite, c->name, WTERMSIG(status));
  else
    printf("utest: FAIL %s.%s: the case ended the process (status %#x)\n", c->suite, c->name, status);
  return 1;
}

int utest_run(const char *selection) {
  int failed = 0;
  for (struct utest_case *c = cases; c; c = c->next)
    if (selected(selection, c)) failed += run_case(c);
  /* An item that selects nothing is a misspelt suite: it must not pass silently. */
  for (const char *p = selection; *p;) {
    size_t n = strcspn(p, ",");
    int any = 0;
    for (struct utest_case *c = cases; c && !any; c = c->next) any = n && selects(p, n, c);
    if (!any) {
      printf("utest: FAIL %.*s: selects no case\n", (int)n, p);
      failed++;
    }
    p += n + (p[n] == ',');
  }
  fflush(stdout);
  return failed;
}

int main(int argc, char **argv) {
  /* Line by line: the output goes to a pipe, and a case's child must not inherit half a line. */
  setvbuf(stdout, 0, _IOLBF, 0);
  if (argc != 2 || !argv[1][0]) {
    fprintf(stderr, "usage: %s all|SUITE[.NAME][,...]|--list\n", argv[0]);
    return 2;
  }
  /* The exec benchmark's target: a static program that does nothing. */
  if (!strcmp(argv[1], "--exit")) return 0;
  if (!strcmp(argv[1], "--list")) {
    int n = 0;
    for (struct utest_case *c = cases; c; c = c->next, n++) printf("utest: case %s.%s\n", c->suite, c->name);
    printf("utest: listed %d cases\n", n);
    return 0;
  }
  utest_run(argv[1]);
  return 0;
}
