// STANDIN: weak placeholders for the services declared in <vorex/lib-format-deps.h>, for
// subsystems not built yet. Each is replaced by the owner's strong definition.
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/lib-format-deps.h>
#include <vorex/slab.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>

__weak char *kstrdup(const char *s, gfp_t gfp) {
  if (!s)
    return nullptr;
  size_t len = strlen(s) + 1;
  char *p = static_cast<char *>(kmalloc(len, gfp));
  if (p)
    memcpy(p, s, len);
  return p;
}

// STANDIN: the image's read-only data bounds are not known here yet, so every string is copied
// (and kfree_const frees every string): correct, only without the sharing.
__weak const char *kstrdup_const(const char *s, gfp_t gfp) { return kstrdup(s, gfp); }
__weak void kfree_const(const void *s) { kfree(s); }

// STANDIN: no user address spaces yet; a task without one has an empty command line.
__weak int get_cmdline(struct task_struct *, char *, int) { return 0; }

// STANDIN: no path walk yet; the path never fits.
__weak char *file_path(struct file *, char *, int) { return ERR_PTR(-ENAMETOOLONG); }

// STANDIN: no clock framework yet.
__weak unsigned long clk_get_rate(struct clk *) { return 0; }

// STANDIN: no symbol table in the image yet, so no address has a name.
__weak const char *kallsyms_lookup(unsigned long, unsigned long *, unsigned long *, char **, char *) {
  return nullptr;
}

namespace {

// symbol_offset: 1 prints "+offset/size"; add_offset is subtracted before the lookup and added
// back to the printed offset (return addresses point past the call).
int symbol_text(char *buffer, unsigned long address, bool symbol_offset, int add_offset) {
  char *modname;
  unsigned long offset, size;
  address -= add_offset;
  const char *name = kallsyms_lookup(address, &size, &offset, &modname, buffer);
  if (!name)
    return sprintf(buffer, "0x%lx", address + add_offset);
  if (name != buffer)
    strcpy(buffer, name);
  int len = (int)strlen(buffer);
  offset += add_offset;
  if (symbol_offset)
    len += sprintf(buffer + len, "+%#lx/%#lx", offset, size);
  if (modname)
    len += sprintf(buffer + len, " [%s]", modname);
  return len;
}

}  // namespace

__weak int sprint_symbol(char *buffer, unsigned long address) { return symbol_text(buffer, address, true, 0); }
__weak int sprint_symbol_no_offset(char *buffer, unsigned long address) {
  return symbol_text(buffer, address, false, 0);
}
__weak int sprint_backtrace(char *buffer, unsigned long address) { return symbol_text(buffer, address, true, 1); }

// STANDIN: no credentials yet; until tasks carry them nobody is trusted with kernel addresses.
__weak bool lib_current_has_capability_noaudit(int) { return false; }
__weak bool lib_current_ids_unchanged() { return false; }

// STANDIN: the flag-name tables belong to memory management; these are its lists as they stand.
__weak extern const struct trace_print_flags pageflag_names[] = {
    {0x1, "locked"},         {0x2, "error"},         {0x4, "referenced"},  {0x8, "uptodate"},
    {0x10, "dirty"},         {0x20, "lru"},          {0x40, "active"},     {0x80, "slab"},
    {0x100, "owner_priv_1"}, {0x200, "arch_1"},      {0x400, "reserved"},  {0x800, "private"},
    {0x1000, "private_2"},   {0x2000, "writeback"},  {0x4000, "head"},     {0x8000, "swapcache"},
    {0x10000, "mappedtodisk"}, {0x20000, "reclaim"}, {0x40000, "swapbacked"}, {0x80000, "unevictable"},
    {0x100000, "mlocked"},   {0, nullptr},
};
__weak extern const struct trace_print_flags vmaflag_names[] = {
    {0x1, "read"},          {0x2, "write"},          {0x4, "exec"},            {0x8, "shared"},
    {0x10, "mayread"},      {0x20, "maywrite"},      {0x40, "mayexec"},        {0x80, "mayshare"},
    {0x100, "growsdown"},   {0x200, "uffd_missing"}, {0x400, "pfnmap"},        {0x800, "denywrite"},
    {0x1000, "uffd_wp"},    {0x2000, "locked"},      {0x4000, "io"},           {0x8000, "seqread"},
    {0x10000, "randread"},  {0x20000, "dontcopy"},   {0x40000, "dontexpand"},  {0x80000, "lockonfault"},
    {0x100000, "account"},  {0x200000, "noreserve"}, {0x400000, "hugetlb"},    {0x1000000, "arch_1"},
    {0x2000000, "arch_2"},  {0x4000000, "dontdump"}, {0x10000000, "mixedmap"}, {0x20000000, "hugepage"},
    {0x40000000, "nohugepage"}, {0x80000000, "mergeable"}, {0, nullptr},
};
__weak extern const struct trace_print_flags gfpflag_names[] = {
    {0x4342ca, "GFP_TRANSHUGE"},
    {0x342ca, "GFP_TRANSHUGE_LIGHT"},
    {0x24200ca, "GFP_HIGHUSER_MOVABLE"},
    {0x24200c2, "GFP_HIGHUSER"},
    {0x24200c0, "GFP_USER"},
    {0x24000d0, "GFP_TEMPORARY"},
    {0x25000c0, "GFP_KERNEL_ACCOUNT"},
    {0x24000c0, "GFP_KERNEL"},
    {0x2400040, "GFP_NOFS"},
    {0x2080020, "GFP_ATOMIC"},
    {0x2400000, "GFP_NOIO"},
    {0x2000000, "GFP_NOWAIT"},
    {0x1, "GFP_DMA"},
    {0x2, "__GFP_HIGHMEM"},
    {0x4, "GFP_DMA32"},
    {0x20, "__GFP_HIGH"},
    {0x80000, "__GFP_ATOMIC"},
    {0x40, "__GFP_IO"},
    {0x80, "__GFP_FS"},
    {0x100, "__GFP_COLD"},
    {0x200, "__GFP_NOWARN"},
    {0x400, "__GFP_REPEAT"},
    {0x800, "__GFP_NOFAIL"},
    {0x1000, "__GFP_NORETRY"},
    {0x4000, "__GFP_COMP"},
    {0x8000, "__GFP_ZERO"},
    {0x10000, "__GFP_NOMEMALLOC"},
    {0x2000, "__GFP_MEMALLOC"},
    {0x20000, "__GFP_HARDWALL"},
    {0x40000, "__GFP_THISNODE"},
    {0x10, "__GFP_RECLAIMABLE"},
    {0x8, "__GFP_MOVABLE"},
    {0x100000, "__GFP_ACCOUNT"},
    {0x200000, "__GFP_NOTRACK"},
    {0x1000000, "__GFP_WRITE"},
    {0x2400000, "__GFP_RECLAIM"},
    {0x400000, "__GFP_DIRECT_RECLAIM"},
    {0x2000000, "__GFP_KSWAPD_RECLAIM"},
    {0x800000, "__GFP_OTHER_NODE"},
    {0, nullptr},
};
