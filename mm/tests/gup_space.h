// A fresh address space the test thread adopts for a case, with mapping calls made as user space
// makes them and a pin helper, for the pinning, mremap and msync cases.
#pragma once

#include <asm/page.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mman.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/pagemap.h>
#include <vorex/syscalls.h>

#include "adopt_mm.h"

namespace {

constexpr unsigned long P = PAGE_SIZE;
constexpr unsigned long RW = PROT_READ | PROT_WRITE;
constexpr unsigned long ANON = MAP_PRIVATE | MAP_ANONYMOUS;

struct gup_space {
  space_ref ref;
  adopt_mm adopted;
  struct mm_struct *mm;
  gup_space() : ref(), adopted(ref.mm), mm(ref.mm) {}
  unsigned long map(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                    long fd = -1) {
    return (unsigned long)sys_mmap_pgoff(addr, len, prot, flags, (unsigned long)fd, 0);
  }
  struct vm_area_struct *at(unsigned long addr) {
    struct vm_area_struct *v = find_vma(mm, addr);
    return v && v->vm_start <= addr ? v : nullptr;
  }
  // A forced or plain pin of n pages under the lock, the pages dropped again unless kept.
  long pin(unsigned long addr, unsigned long n, int write, int force, struct page **keep = nullptr) {
    struct page *pages[8];
    down_read(&mm->mmap_sem);
    long got = get_user_pages_remote(current, mm, addr, n, write, force, keep ? keep : (n <= 8 ? pages : nullptr),
                                     nullptr);
    up_read(&mm->mmap_sem);
    if (!keep && n <= 8)
      for (long i = 0; i < got; i++) put_page(pages[i]);
    return got;
  }
};

// A one-page tmpfs file holding "file-data", open read-write.
struct data_file {
  long fd;
  data_file() : fd(sys_memfd_create("gup", 0)) {
    if (fd < 0) return;
    char text[] = "file-data";
    if (sys_ftruncate((unsigned int)fd, P) || sys_pwrite64((unsigned int)fd, text, sizeof(text), 0) != sizeof(text))
      fd = -1;
  }
  ~data_file() {
    if (fd >= 0) sys_close((unsigned int)fd);
    flush_delayed_fput();
  }
  struct page *cached() {
    struct file *f = fget((unsigned int)fd);
    struct page *page = find_get_page(f->f_mapping, 0);
    fput(f);
    if (page) put_page(page);
    return page;
  }
};

}  // namespace
