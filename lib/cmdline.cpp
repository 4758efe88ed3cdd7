// Boot-option helpers (integers, integer lists and ranges, sizes, comma-separated option lists)
// and the splitting of a command line into an argument vector.
#include <vorex/cmdline.h>
#include <vorex/ctype.h>
#include <vorex/kstrtox.h>
#include <vorex/slab.h>
#include <vorex/string.h>

int get_option(char **str, int *pint) {
  char *cur = *str;
  const char *digits;

  if (!cur || !*cur) return 0;
  // A lone "-" reads no digit; the number starts after it.
  digits = *cur == '-' ? cur + 1 : cur;
  *pint = (int)simple_strtol(cur, str, 0);
  if (*str == digits) return 0;
  if (**str == ',') {
    (*str)++;
    return 2;
  }
  if (**str == '-') return 3;
  return 1;
}

// The cursor is on the "-" of "a-b" and ints[0] already holds a. Stores a, a + 1, ..., b - 1
// into at most `room` slots and leaves the cursor on b, which the caller reads as the next
// element (so the range is inclusive). Returns the number of values stored, or -1 for a
// descending range (the cursor then stays on the "-"). When the range needs more than `room` slots it fills them all and stops.
static int get_range(char **str, int *ints, int room, bool *cut) {
  long long a = ints[0];
  long long b = simple_strtol(*str + 1, nullptr, 0);

  if (b < a) return -1;
  (*str)++;
  long long n = b - a;
  *cut = n >= room;
  if (*cut) n = room;
  for (long long i = 0; i < n; i++) ints[i] = (int)(a + i);
  return (int)n;
}

char *get_options(const char *str, int nints, int *ints) {
  char *cur = (char *)str;
  int i = 1;

  if (nints < 1) return cur;
  while (i < nints) {
    int res = get_option(&cur, ints + i);
    if (res == 0) break;
    if (res == 3) {
      bool cut = false;
      int n = get_range(&cur, ints + i, nints - i, &cut);
      if (n < 0) break;
      i += n;
      if (cut) break;
      continue;
    }
    i++;
    if (res == 1) break;
  }
  ints[0] = i - 1;
  return cur;
}

unsigned long long memparse(const char *ptr, char **retptr) {
  char *endptr;
  unsigned long long ret = simple_strtoull(ptr, &endptr, 0);

  switch (*endptr) {
  case 'E':
  case 'e':
    ret <<= 10;
    [[fallthrough]];
  case 'P':
  case 'p':
    ret <<= 10;
    [[fallthrough]];
  case 'T':
  case 't':
    ret <<= 10;
    [[fallthrough]];
  case 'G':
  case 'g':
    ret <<= 10;
    [[fallthrough]];
  case 'M':
  case 'm':
    ret <<= 10;
    [[fallthrough]];
  case 'K':
  case 'k':
    ret <<= 10;
    endptr++;
    break;
  default:
    break;
  }
  if (retptr) *retptr = endptr;
  return ret;
}

bool parse_option_str(const char *str, const char *option) {
  size_t len = strlen(option);

  while (*str) {
    if (!strncmp(str, option, len)) {
      str += len;
      if (!*str || *str == ',') return true;
    }
    while (*str && *str != ',') str++;
    if (*str == ',') str++;
  }
  return false;
}

// The largest text argv_split copies (the general allocator's largest block, less the NUL).
#define ARGV_SPLIT_MAX_LEN 4194303u

static int count_argc(const char *str) {
  int count = 0;
  bool was_space = true;

  for (; *str; str++) {
    bool space = isspace(*str);
    if (was_space && !space) count++;
    was_space = space;
  }
  return count;
}

char **argv_split(gfp_t gfp, const char *str, int *argcp) {
  size_t len = strnlen(str, ARGV_SPLIT_MAX_LEN);
  char *argv_str = (char *)kmalloc(len + 1, gfp);
  if (!argv_str) return nullptr;
  memcpy(argv_str, str, len);
  argv_str[len] = '\0';

  int argc = count_argc(argv_str);
  char **argv_ret = (char **)kmalloc_array((size_t)argc + 2, sizeof(*argv_ret), gfp);
  if (!argv_ret) {
    kfree(argv_str);
    return nullptr;
  }

  // The slot before argv[0] keeps the copy so argv_free can release it.
  *argv_ret = argv_str;
  char **argv = argv_ret + 1;
  bool was_space = true;
  for (char *p = argv_str; *p; p++) {
    if (isspace(*p)) {
      was_space = true;
      *p = '\0';
    } else if (was_space) {
      was_space = false;
      *argv++ = p;
    }
  }
  *argv = nullptr;

  if (argcp) *argcp = argc;
  return argv_ret + 1;
}

void argv_free(char **argv) {
  if (!argv) return;
  argv--;
  kfree(argv[0]);
  kfree(argv);
}
