// The "#!" line: only the first SCRIPT_BUF_SIZE - 1 bytes of a file are ever looked at, so a
// longer line is cut there. The optional argument may be cut; the interpreter name may not.
#include "binfmt_script.h"
#include <vorex/errno.h>
#include <vorex/string.h>

static bool is_blank(char c) { return c == ' ' || c == '\t'; }

int parse_script_line(char *buf, const char **interp, const char **arg) {
  // What the file holds at the cut, before the cut overwrites it: a blank, a newline or the end
  // of the file there means a name reaching the cut is whole.
  const char at_cut = buf[SCRIPT_BUF_SIZE - 1];
  buf[SCRIPT_BUF_SIZE - 1] = '\0';
  char *end = strchr(buf, '\n');
  const bool cut = !end;
  if (!end) end = buf + strlen(buf);
  // Trailing blanks go.
  while (end > buf + 2 && is_blank(end[-1])) end--;
  *end = '\0';

  char *name = buf + 2;
  while (is_blank(*name)) name++;
  if (!*name) return -ENOEXEC;

  char *p = name;
  while (*p && !is_blank(*p)) p++;
  if (cut && p == buf + SCRIPT_BUF_SIZE - 1 && !(at_cut == '\0' || at_cut == '\n' || is_blank(at_cut)))
    return -ENOEXEC;

  *interp = name;
  *arg = nullptr;
  if (!*p) return 0;
  while (is_blank(*p)) *p++ = '\0';
  if (*p) *arg = p;
  return 0;
}
