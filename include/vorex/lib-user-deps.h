// Memory services the I/O vector iterators rely on: page descriptors, user-page pinning, the
// task's address limit, user copies that may not sleep, and the VFS vector check.
//
// STANDIN: memory management, the user-access layer and the VFS do not exist yet. The
// declarations use the final C names and signatures; lib/user-deps-standin.cpp gives weak
// placeholders and the native tests give their own.
#pragma once

#include <vorex/compiler.h>
#include <vorex/types.h>

struct page;
struct iovec;

#ifndef PAGE_SHIFT
#define PAGE_SHIFT 12
#define PAGE_SIZE (1ul << PAGE_SHIFT)
#endif
#ifndef PAGE_MASK
#define PAGE_MASK (~(PAGE_SIZE - 1))
#endif

// The kernel address of a page (there is no high memory).
void *page_address(const struct page *page);
// Takes a reference on a page.
void get_page(struct page *page);
// Pins nr_pages user pages from start (page aligned) into pages; returns how many, or a negative
// errno.
int get_user_pages_fast(unsigned long start, int nr_pages, int write, struct page **pages);

// The current task's address-limit mask: a user range is acceptable when none of its start, end
// and length has a bit in common with it. 0 under the kernel's limit.
unsigned long lib_addr_limit_mask();
static inline bool lib_access_ok(const void *addr, unsigned long size) {
  unsigned long a = (unsigned long)addr;
  return ((a | (a + size) | size) & lib_addr_limit_mask()) == 0;
}

// User copies without the range check; the results are the bytes NOT done. The in-atomic copy
// does not zero-fill the destination after a fault and never sleeps.
unsigned long __copy_from_user_inatomic(void *to, const void *from, unsigned long n);
unsigned long clear_user(void *to, unsigned long n);

// Page faults taken while disabled fail at once instead of sleeping.
void pagefault_disable();
void pagefault_enable();

// Copies and checks a user iovec array (see the VFS): the total byte count or a negative errno;
// *ret_pointer is set to the array used (fast_pointer or an allocated one) in every case.
ssize_t rw_copy_check_uvector(int type, const struct iovec *uvector, unsigned long nr_segs,
                              unsigned long fast_segs, struct iovec *fast_pointer, struct iovec **ret_pointer);
