// Benchmarks of the symbol table ("ktest=bench_kallsyms", make bench) in emulated instructions
// (Count runs at half the instruction rate): %pS of a text address whose name lies 255 entries
// after its marker (the binary search and the most names a lookup skips), a whole read of
// /proc/kallsyms per line, and kallsyms_lookup_name of the last symbol (every name decoded).
// A sequential read decodes each name once: a line must cost less than that worst lookup.
#include <asm/mipsregs.h>
#include <asm/sections.h>
#include <vorex/kallsyms.h>
#include <vorex/ktest.h>
#include <vorex/printk.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>

#include "fs/proc/tests/proc_fixture.h"

extern "C" const uint32_t kallsyms_num_syms;

namespace {

// The last kernel-text symbol whose index is 255 past a marker, and the last symbol of all.
struct targets {
  unsigned int index;
  unsigned long late_addr;
  unsigned long last_addr;
  char last_name[KSYM_NAME_LEN];
};
int pick(void *data, const char *name, struct module *, unsigned long addr) {
  targets *t = static_cast<targets *>(data);
  if (t->index % 256 == 255 && addr < (unsigned long)_etext) t->late_addr = addr;
  t->last_addr = addr;
  strscpy(t->last_name, name, sizeof(t->last_name));
  t->index++;
  return 0;
}

char chunk[4096];

long read_kallsyms_lines() {
  struct file file;
  if (proc_test_open("kallsyms", &file)) return -1;
  long lines = 0;
  for (ssize_t n; (n = file.f_op->read(&file, chunk, sizeof(chunk), &file.f_pos)) > 0;)
    for (ssize_t i = 0; i < n; i++) lines += chunk[i] == '\n';
  testfs_close(&file);
  return lines;
}

}  // namespace

KTEST_ALONE(bench_kallsyms, lookups_and_proc_read) {
  static targets t;
  kallsyms_on_each_symbol(pick, &t);
  KASSERT_TRUE(t.late_addr != 0);
  char buf[KSYM_SYMBOL_LEN];
  constexpr u32 kRuns = 100;

  u32 c0 = read_c0_count();
  for (u32 i = 0; i < kRuns; i++) snprintf(buf, sizeof(buf), "%pS", (void *)(t.late_addr + 4));
  u32 late_ps = (read_c0_count() - c0) * 2 / kRuns;
  KEXPECT_TRUE(strstr(buf, "+0x4/0x") != nullptr);

  c0 = read_c0_count();
  long lines = read_kallsyms_lines();
  u32 per_line = (read_c0_count() - c0) * 2 / (u32)(lines > 0 ? lines : 1);
  KEXPECT_EQ((long)kallsyms_num_syms, lines);

  c0 = read_c0_count();
  unsigned long found = 0;
  for (u32 i = 0; i < 3; i++) found = kallsyms_lookup_name(t.last_name);
  u32 by_name = (read_c0_count() - c0) * 2 / 3;
  KEXPECT_EQ(t.last_addr, found);

  KEXPECT_TRUE(per_line < late_ps);
  printk("ktest: bench %%pS of a text address 255 names past its marker %u instructions, /proc/kallsyms "
         "%u per line (%ld lines), kallsyms_lookup_name of the last symbol %u\n",
         late_ps, per_line, lines, by_name);
}
