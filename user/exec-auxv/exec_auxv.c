/*
 * The initial stack of a program as the kernel builds it (built static, and dynamic with
 * EXEC_AUXV_DYNAMIC, where Debian's mipsel loader runs first and AT_BASE is its load address): the auxiliary vector's types in
 * their order and its fixed values, its program-header and entry values against the program's
 * own ELF header, the strings from high to low (file name, environment, arguments), the stack
 * pointer's alignment, and the random bytes, which must differ in the next exec (the program
 * re-executes itself once to see that). Each run prints "exec-auxv: phdr 0x.. phnum N entry 0x.."
 * for a comparison with the file's headers on the host, and one "exec-auxv: FAIL" line per fault;
 * the second run ends with "exec-auxv: ok" when neither found one.
 */
#define _GNU_SOURCE
#include <elf.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <unistd.h>

extern const Elf32_Ehdr __ehdr_start;
extern char __start[];  /* the C library's entry point */

static int failures;
#define CHECK(cond, ...)                    \
  do {                                      \
    if (!(cond)) {                          \
      printf("exec-auxv: FAIL ");           \
      printf(__VA_ARGS__);                  \
      printf("\n");                         \
      failures++;                           \
    }                                       \
  } while (0)

static const unsigned int want_types[] = {33, 16, 6, 17, 3, 4, 5, 7, 8, 9, 11, 12, 13, 14, 23, 25, 31};

int main(int argc, char **argv, char **envp) {
  /* At entry argc sat at sp and argv right above it. */
  const uint32_t *sp = (const uint32_t *)argv - 1;
  CHECK(((uintptr_t)sp & 15) == 0, "sp %p is not 16-aligned", (const void *)sp);
  CHECK(*sp == (uint32_t)argc, "argc at sp is %u, not %d", *sp, argc);

  char **e = envp;
  while (*e) e++;
  const uint32_t *auxv = (const uint32_t *)(e + 1);
  unsigned int n = 0, i = 0;
  uint32_t random = 0, execfn = 0, platform = 0;
  for (; auxv[2 * i] != 0; i++) {
    const uint32_t type = auxv[2 * i], value = auxv[2 * i + 1];
    if (n < sizeof(want_types) / sizeof(want_types[0])) {
      CHECK(type == want_types[n], "vector entry %u has type %u, not %u", i, type, want_types[n]);
      n++;
    } else {
      CHECK(type == AT_PLATFORM && !platform, "extra vector entry %u of type %u", i, type);
      platform = value;
    }
    if (type == AT_RANDOM) random = value;
    if (type == AT_EXECFN) execfn = value;
  }
  CHECK(n == sizeof(want_types) / sizeof(want_types[0]), "only %u of the types", n);
  CHECK(auxv[2 * i + 1] == 0, "AT_NULL's value is %u", auxv[2 * i + 1]);

  CHECK(getauxval(AT_PAGESZ) == 4096, "AT_PAGESZ %lu", getauxval(AT_PAGESZ));
  CHECK(getauxval(AT_CLKTCK) == 100, "AT_CLKTCK %lu", getauxval(AT_CLKTCK));
  CHECK(getauxval(AT_PHENT) == 32, "AT_PHENT %lu", getauxval(AT_PHENT));
#ifdef EXEC_AUXV_DYNAMIC
  CHECK(getauxval(AT_BASE) != 0, "AT_BASE 0 with an interpreter");
#else
  CHECK(getauxval(AT_BASE) == 0, "AT_BASE %#lx without an interpreter", getauxval(AT_BASE));
#endif
  CHECK(getauxval(AT_FLAGS) == 0, "AT_FLAGS %lu", getauxval(AT_FLAGS));
  CHECK(getauxval(AT_SYSINFO_EHDR) != 0, "no vDSO address");
  CHECK(getauxval(AT_ENTRY) == (uintptr_t)__start, "AT_ENTRY %#lx, __start %p", getauxval(AT_ENTRY), (void *)__start);
  CHECK(getauxval(AT_PHDR) == (uintptr_t)&__ehdr_start + __ehdr_start.e_phoff, "AT_PHDR %#lx, header at %p",
        getauxval(AT_PHDR), (const void *)&__ehdr_start);
  CHECK(getauxval(AT_PHNUM) == __ehdr_start.e_phnum, "AT_PHNUM %lu, e_phnum %u", getauxval(AT_PHNUM),
        __ehdr_start.e_phnum);
  CHECK(getauxval(AT_UID) == getuid() && getauxval(AT_EUID) == geteuid() && getauxval(AT_GID) == getgid() &&
            getauxval(AT_EGID) == getegid(), "ids differ from the calls'");
  CHECK(getauxval(AT_SECURE) == (getuid() != geteuid() || getgid() != getegid()), "AT_SECURE %lu",
        getauxval(AT_SECURE));

  /* From high to low: file name, environment strings, argument strings, then the platform name
   * and the random bytes below them. */
  const char *last_arg_end = argv[argc - 1] + strlen(argv[argc - 1]) + 1;
  for (int a = 0; a + 1 < argc; a++)
    CHECK(argv[a] + strlen(argv[a]) + 1 == argv[a + 1], "argument %d does not follow %d", a + 1, a);
  const char *strings_end = last_arg_end;
  if (e != envp) {
    CHECK(envp[0] == last_arg_end, "the environment does not follow the arguments");
    for (char **s = envp; s + 1 < e; s++) CHECK(*s + strlen(*s) + 1 == s[1], "environment strings not packed");
    strings_end = e[-1] + strlen(e[-1]) + 1;
  }
  CHECK(execfn == (uintptr_t)strings_end, "AT_EXECFN %#x, strings end at %p", execfn, (const void *)strings_end);
  CHECK(execfn && (uintptr_t)execfn + strlen((const char *)execfn) + 1 <= 0x80000000u, "file name beyond the top");
  const uint32_t below = platform ? platform : (uint32_t)(uintptr_t)argv[0];
  CHECK(random + 16 <= below && below - random < 16 + 8 + 4096, "random bytes at %#x, next above at %#x", random,
        below);
  if (platform) CHECK(platform + strlen((const char *)platform) + 1 <= (uintptr_t)argv[0], "platform name");

  /* The second run gets the first run's random bytes and must see others. */
  char hex[33];
  for (int b = 0; b < 16; b++) sprintf(hex + 2 * b, "%02x", ((const unsigned char *)random)[b]);
  if (argc == 3 && strcmp(argv[1], "--again") == 0) {
    CHECK(strcmp(argv[2], hex) != 0, "AT_RANDOM bytes repeat across execs: %s", hex);
  }

  printf("exec-auxv: phdr %#lx phnum %lu entry %#lx\n", getauxval(AT_PHDR), getauxval(AT_PHNUM),
         getauxval(AT_ENTRY));
  /* The verdict comes from the second run, which has seen both. */
  if (argc == 3 && failures == 0) printf("exec-auxv: ok\n");
  fflush(stdout);
  if (argc == 1 && failures == 0) {
    char *again[] = {argv[0], "--again", hex, NULL};
    execve("/proc/self/exe", again, envp);
    execve((const char *)execfn, again, envp);
    printf("exec-auxv: FAIL re-exec\n");
    return 1;
  }
  return failures ? 1 : 0;
}
