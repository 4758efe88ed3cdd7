// Services and records of other subsystems that the string helpers and the %p formatters use:
// string duplication, a task's command line, a file's path, symbol names, and the few fields of
// resources, directory entries, block devices and clocks that the formatters print.
//
// STANDIN: those subsystems are not built yet. The records below carry only the fields read here,
// under their final names; lib/format-deps-standin.cpp gives weak placeholder definitions of the
// services so the kernel links, and the native tests give their own. When an owner brings its
// real header, these declarations move there.
#pragma once

#include <vorex/gfp.h>
#include <vorex/types.h>

struct task_struct;

// ---- Strings (memory management utilities) ----
char *kstrdup(const char *s, gfp_t gfp);
// Returns s itself when it lies in the kernel's read-only data, else a copy; free with kfree_const.
const char *kstrdup_const(const char *s, gfp_t gfp);
void kfree_const(const void *s);
// Copies up to buflen bytes of the task's argument area into buffer; returns the bytes copied.
int get_cmdline(struct task_struct *task, char *buffer, int buflen);

#ifndef PATH_MAX
#define PATH_MAX 4096
#endif

// ---- Files and directory entries ----
struct qstr {
  u32 hash;
  u32 len;
  const unsigned char *name;
};
struct dentry {
  struct dentry *d_parent;
  struct qstr d_name;
};
struct path {
  struct vfsmount *mnt;
  struct dentry *dentry;
};
struct file {
  struct path f_path;
  unsigned int f_flags;
};
// The file's path in buf (the text ends at the buffer's end); an error pointer when it does not fit.
char *file_path(struct file *file, char *buf, int buflen);

// ---- Block devices ----
struct gendisk {
  char disk_name[32];
};
struct hd_struct {
  int partno;
};
struct block_device {
  struct hd_struct *bd_part;
  struct gendisk *bd_disk;
};

// ---- Resources ----
#include <vorex/ioport.h>

// ---- Clocks ----
struct clk;
unsigned long clk_get_rate(struct clk *clk);

// ---- Symbols ----
#ifndef KSYM_NAME_LEN
#define KSYM_NAME_LEN 128
#endif
// Room for the longest text the sprint_symbol family writes: name, offset and size (up to 64-bit
// natively) and a module name.
#define LIB_KSYM_TEXT_LEN (KSYM_NAME_LEN + 2 * 18 + 2 + 64 + 4)
// The symbol covering addr: its name in namebuf (KSYM_NAME_LEN bytes), its size and the offset of
// addr in it, and the module's name (NULL for the kernel itself); NULL when no symbol covers it.
const char *kallsyms_lookup(unsigned long addr, unsigned long *symbolsize, unsigned long *offset,
                            char **modname, char *namebuf);
// "name+0xoff/0xsize [module]", or "0x%lx" for an address no symbol covers; returns the length.
int sprint_symbol(char *buffer, unsigned long address);
int sprint_symbol_no_offset(char *buffer, unsigned long address);
// As sprint_symbol for a return address: looks up address - 1, prints the offset of address.
int sprint_backtrace(char *buffer, unsigned long address);

// ---- Credentials ----
#ifndef CAP_SYSLOG
#define CAP_SYSLOG 34
#endif
// The current task holds cap in its effective set (no audit record is written).
bool lib_current_has_capability_noaudit(int cap);
// The current task's credentials: effective uid equals real uid and effective gid real gid.
bool lib_current_ids_unchanged();

// ---- Flag names ----
struct trace_print_flags {
  unsigned long mask;
  const char *name;
};
// Ordered (mask, name) lists ending with a NULL name.
extern const struct trace_print_flags pageflag_names[];
extern const struct trace_print_flags vmaflag_names[];
extern const struct trace_print_flags gfpflag_names[];
