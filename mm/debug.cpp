// The names of the page, area and allocation flags, in the order the %pG formats print them.
#include <vorex/mm.h>
#include <vorex/mmdebug.h>
#include <vorex/page-flags.h>
#include <vorex/printk.h>

// Each entry pairs one page-flag bit with its name, and the {0, nullptr} entry marks the end of
// the table.
extern const struct trace_print_flags pageflag_names[] = {
    {0x1, "locked"},         {0x2, "error"},         {0x4, "referenced"},  {0x8, "uptodate"},
    {0x10, "dirty"},         {0x20, "lru"},          {0x40, "active"},     {0x80, "slab"},
    {0x100, "owner_priv_1"}, {0x200, "arch_1"},      {0x400, "reserved"},  {0x800, "private"},
    {0x1000, "private_2"},   {0x2000, "writeback"},  {0x4000, "head"},     {0x8000, "swapcache"},
    {0x10000, "mappedtodisk"}, {0x20000, "reclaim"}, {0x40000, "swapbacked"}, {0x80000, "unevictable"},
    {0x100000, "mlocked"},   {0, nullptr},
};
// Area flag bits use the same layout. Bits 0x800000 and 0x8000000 have no entry, so they carry no
// name here.
extern const struct trace_print_flags vmaflag_names[] = {
    {0x1, "read"},          {0x2, "write"},          {0x4, "exec"},            {0x8, "shared"},
    {0x10, "mayread"},      {0x20, "maywrite"},      {0x40, "mayexec"},        {0x80, "mayshare"},
    {0x100, "growsdown"},   {0x200, "uffd_missing"}, {0x400, "pfnmap"},        {0x800, "denywrite"},
    {0x1000, "uffd_wp"},    {0x2000, "locked"},      {0x4000, "io"},           {0x8000, "seqread"},
    {0x10000, "randread"},  {0x20000, "dontcopy"},   {0x40000, "dontexpand"},  {0x80000, "lockonfault"},
    {0x100000, "account"},  {0x200000, "noreserve"}, {0x400000, "hugetlb"},    {0x1000000, "arch_1"},
    {0x2000000, "arch_2"},  {0x4000000, "dontdump"}, {0x10000000, "mixedmap"}, {0x20000000, "hugepage"},
    {0x40000000, "nohugepage"}, {0x80000000, "mergeable"}, {0, nullptr},
};
// Several masks here are combinations listed ahead of the single bits. Some values appear twice
// under different names, such as 0x2400000 as GFP_NOIO and __GFP_RECLAIM, and 0x2000000 as
// GFP_NOWAIT and __GFP_KSWAPD_RECLAIM.
extern const struct trace_print_flags gfpflag_names[] = {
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

// Prints everything at emergency or alert level, so the dump reaches the console even when lower
// levels are filtered.
void __dump_page(struct page *page, const char *reason) {
  // A slab page's map count word belongs to the slab allocator.
  int mapcount = PageSlab(page) ? 0 : page_mapcount(page);
  // Starts one console line that the KERN_CONT pieces extend up to the newline.
  printk(KERN_EMERG "page:%p count:%d mapcount:%d mapping:%p index:%#lx", (void *)page,
         atomic_read(&page->_refcount), mapcount, (void *)page->mapping, page->index);
  // compound_mapcount lives in the second struct page of the compound page, reached through its
  // head, and is printed as the stored value plus one.
  if (PageCompound(page))
    printk(KERN_CONT " compound_mapcount: %d", atomic_read(&compound_head(page)[1].compound_mapcount) + 1);
  printk(KERN_CONT "\n");
  // The flags are copied into a local because %pGp takes a pointer to the flags word rather than
  // the value.
  unsigned long flags = page->flags;
  printk(KERN_EMERG "flags: %#lx(%pGp)\n", flags, &flags);
  // Both trailing lines are optional and appear only when the reason or the memory cgroup pointer
  // is non-null.
  if (reason) printk(KERN_ALERT "page dumped because: %s\n", reason);
  if (page->mem_cgroup) printk(KERN_ALERT "page->mem_cgroup:%p\n", (void *)page->mem_cgroup);
}

// A plain forwarder with the same arguments and output.
void dump_page(struct page *page, const char *reason) { __dump_page(page, reason); }
