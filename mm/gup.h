// The pinning loop's flags, shared by the pinning code, population and remote access.
#pragma once

#define GUP_WRITE 0x0001u     // the pages will be written: fault for write, need a writable entry
#define GUP_TOUCH 0x0002u     // mark each page accessed, and dirty when writing
#define GUP_GET 0x0004u       // take a reference for the caller (whenever a page array is given)
#define GUP_DUMP 0x0008u      // core dump: never fault in holes that read as zero, refuse zero pages
#define GUP_FORCE 0x0010u     // access the area's protection does not give (a debugger's)
#define GUP_NOWAIT 0x0020u    // fault without waiting
#define GUP_POPULATE 0x0040u  // population: skip the stack guard page
#define GUP_HWPOISON 0x0100u  // memory errors as -EHWPOISON
#define GUP_NUMA 0x0200u      // added whenever GUP_FORCE is absent (no effect here)
#define GUP_TRIED 0x0800u     // second attempt after a dropped lock
#define GUP_MLOCK 0x1000u     // mlock pages of locked areas; without GUP_POPULATE fault nothing in
#define GUP_REMOTE 0x2000u    // the space may be another task's
#define GUP_COW 0x4000u       // a forced write broke copy-on-write in an area without "write"
static_assert(GUP_WRITE == 0x1 && GUP_TOUCH == 0x2 && GUP_GET == 0x4 && GUP_DUMP == 0x8 && GUP_FORCE == 0x10 &&
              GUP_NOWAIT == 0x20 && GUP_POPULATE == 0x40 && GUP_HWPOISON == 0x100 && GUP_NUMA == 0x200 &&
              GUP_TRIED == 0x800 && GUP_MLOCK == 0x1000 && GUP_REMOTE == 0x2000 && GUP_COW == 0x4000);

struct page;
struct vm_area_struct;
// The page at address in vma, with the GUP_* flags' effects: the page, null when a fault is
// needed, or an error pointer (-EFAULT, -EEXIST for a present entry without a page).
struct page *follow_page_mask(struct vm_area_struct *vma, unsigned long address, unsigned int flags,
                              unsigned int *page_mask);
// May a fault with these FAULT_FLAG_* flags be served in vma?
bool vma_permits_fault(struct vm_area_struct *vma, unsigned int fault_flags);
