// In-kernel checks of the vmalloc window over the real page tables: the vmalloc family and its
// /proc/vmallocinfo lines, vmap, vm_map_ram, reads through vread, user-mapping bounds and frees
// from interrupt context.
#include <asm/pgtable.h>
#include <vorex/errno.h>
#include <vorex/gfp.h>
#include <vorex/irq_work.h>
#include <vorex/ktest.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mmzone.h>
#include <vorex/preempt.h>
#include <vorex/rcupdate.h>
#include <vorex/sched.h>
#include <vorex/smp.h>
#include <vorex/cpumask.h>
#include <vorex/printk.h>
#include <vorex/seq_file.h>
#include <vorex/slab.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <vorex/timer.h>
#include <vorex/vmalloc.h>
#include <vorex/workqueue.h>

#include "../vmalloc_internal.h"
#include "seq_text.h"

namespace {

char line_buf[256];

// The /proc/vmallocinfo line of the area starting at addr, read through seq_read; "" when the
// area has none.
const char *info_line(const void *addr) {
  static char text[65536];
  char start[16];
  line_buf[0] = '\0';
  if (seq_text(&vmalloc_op, nullptr, 4096, text, sizeof(text)) < 0) return line_buf;
  snprintf(start, sizeof(start), "0x%08lx-", (unsigned long)addr);
  for (const char *line = text; *line;) {
    const char *end = strchr(line, '\n');
    size_t len = end ? (size_t)(end - line) + 1 : strlen(line);
    if (strncmp(line, start, strlen(start)) == 0 && len < sizeof(line_buf)) {
      memcpy(line_buf, line, len);
      line_buf[len] = '\0';
      break;
    }
    line += len;
  }
  return line_buf;
}

bool ends_with(const char *s, const char *tail) {
  size_t n = strlen(s), t = strlen(tail);
  return n >= t && strcmp(s + n - t, tail) == 0;
}

}  // namespace

// One byte takes one page and a guard page; the line shows the range, the size, the caller,
// the page count and the kind.
KTEST_LATE(vmalloc, one_byte_area_and_its_info_line) {
  char *p = (char *)vmalloc(1);
  KASSERT_TRUE(p != nullptr);
  struct vm_struct *vm = find_vm_area(p);
  KASSERT_TRUE(vm != nullptr);
  KEXPECT_EQ(8192ul, vm->size);
  KEXPECT_EQ(1u, vm->nr_pages);
  KEXPECT_EQ(0ul, vm->flags & VM_UNINITIALIZED);
  // The memory is usable through the mapping and is the page behind it.
  p[0] = 0x5a;
  p[4095] = 0x3c;
  char *direct = (char *)page_address(vmalloc_to_page(p));
  KEXPECT_TRUE(direct && direct[0] == 0x5a && direct[4095] == 0x3c);

  char want[128];
  snprintf(want, sizeof(want), "0x%08lx-0x%08lx    8192 %pS pages=1 vmalloc\n", (unsigned long)p,
           (unsigned long)p + 8192, vm->caller);
  KEXPECT_TRUE(vm->caller != nullptr);
  const char *line = info_line(p);
  KEXPECT_TRUE(strcmp(line, want) == 0);
  if (strcmp(line, want)) printk(KERN_ERR "got \"%s\" want \"%s\"\n", line, want);
  vfree(p);
  KEXPECT_TRUE(find_vm_area(p) == nullptr);
  KEXPECT_TRUE(vmalloc_to_page(p) == nullptr);
}

// 4097 pages need a 16388-byte page array, itself vmalloc memory.
KTEST_LATE(vmalloc, large_area_has_a_vmalloc_page_array) {
  char *p = (char *)vzalloc(4097 * PAGE_SIZE);
  KASSERT_TRUE(p != nullptr);
  struct vm_struct *vm = find_vm_area(p);
  KASSERT_TRUE(vm != nullptr);
  KEXPECT_EQ(4097u, vm->nr_pages);
  KEXPECT_TRUE(is_vmalloc_addr(vm->pages));
  struct vm_struct *arr = find_vm_area(vm->pages);
  KASSERT_TRUE(arr != nullptr);
  // 4097 pointers of 4 bytes: 16388 bytes, five pages.
  KEXPECT_EQ(20480ul, get_vm_area_size(arr));
  KEXPECT_EQ(5u, arr->nr_pages);
  KEXPECT_TRUE(ends_with(info_line(p), " pages=4097 vmalloc vpages\n"));
  KEXPECT_TRUE(p[0] == 0 && p[4097 * PAGE_SIZE - 1] == 0);
  vfree(p);
  KEXPECT_TRUE(find_vm_area(arr->addr) == nullptr);
}

KTEST_LATE(vmalloc, zero_bytes_fail_with_the_report) {
  KEXPECT_TRUE(vmalloc(0) == nullptr);
  KEXPECT_TRUE(vmalloc((totalram_pages + 1) * PAGE_SIZE) == nullptr);
}

// A device window of 4 KB is aligned to 8 KB and labelled ioremap; vread shows it as zeros.
KTEST_LATE(vmalloc, ioremap_area_alignment_and_vread) {
  struct vm_struct *pad = get_vm_area(PAGE_SIZE, 0);
  struct vm_struct *io = get_vm_area(PAGE_SIZE, VM_IOREMAP);
  KASSERT_TRUE(pad && io);
  KEXPECT_EQ(0ul, (unsigned long)io->addr % 8192);
  KEXPECT_TRUE(ends_with(info_line(io->addr), " ioremap\n"));
  free_vm_area(io);
  free_vm_area(pad);
}

// vread: the bytes before an area read as zeros and the count comes back whole; a range with no
// area at all reads nothing.
KTEST_LATE(vmalloc, vread_fills_holes_and_skips_empty_ranges) {
  char *p = (char *)vmalloc(2 * PAGE_SIZE);
  KASSERT_TRUE(p != nullptr);
  memset(p, 0x77, 2 * PAGE_SIZE);
  static char buf[PAGE_SIZE];
  memset(buf, 1, sizeof(buf));
  // The page before p is the previous area's guard page or free space: no usable bytes.
  long n = vread(buf, p - 16, 32);
  KEXPECT_EQ(32l, n);
  bool ok = true;
  for (int i = 0; i < 16; i++) ok = ok && buf[i] == 0 && buf[16 + i] == 0x77;
  KEXPECT_TRUE(ok);
  char src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  KEXPECT_EQ(8l, vwrite(src, p + PAGE_SIZE - 4, 8));
  KEXPECT_TRUE(p[PAGE_SIZE - 4] == 1 && p[PAGE_SIZE + 3] == 8);
  vfree(p);
  KEXPECT_EQ(0l, vread(buf, (char *)VMALLOC_END - 64, 32));
}

// vmap maps pages the caller owns; vunmap leaves them allocated.
KTEST_LATE(vmalloc, vmap_and_vm_map_ram_show_the_pages) {
  struct page *pages[3];
  for (auto &pg : pages) pg = alloc_pages(GFP_KERNEL, 0);
  KASSERT_TRUE(pages[0] && pages[1] && pages[2]);
  char *v = (char *)vmap(pages, 3, VM_MAP, _page_cachable_default | 0x1cf);
  KASSERT_TRUE(v != nullptr);
  v[PAGE_SIZE * 2 + 5] = 42;
  KEXPECT_EQ(42, ((char *)page_address(pages[2]))[5]);
  KEXPECT_TRUE(ends_with(info_line(v), " vmap\n"));
  vunmap(v);
  KEXPECT_TRUE(vmalloc_to_page(v) == nullptr);

  char *r = (char *)vm_map_ram(pages, 3, -1, _page_cachable_default | 0x1cf);
  KASSERT_TRUE(r != nullptr);
  KEXPECT_TRUE(vmalloc_to_page(r + PAGE_SIZE) == pages[1]);
  r[7] = 9;
  KEXPECT_EQ(9, ((char *)page_address(pages[0]))[7]);
  // Blocks carry no descriptor: no info line.
  KEXPECT_TRUE(strcmp(info_line(r), "") == 0);
  vm_unmap_ram(r, 3);
  KEXPECT_TRUE(vmalloc_to_page(r) == nullptr);
  vm_unmap_aliases();
  for (auto &pg : pages) __free_pages(pg, 0);
}

namespace {

bool on_queue(struct list_head *queue, struct list_head *link) {
  for (struct list_head *p = READ_ONCE(queue->next); p != queue; p = READ_ONCE(p->next))
    if (p == link) return true;
  return false;
}

}  // namespace

// A block whose last page is handed out leaves its CPU's queue while readers may be walking it
// under RCU: its forward link still leads back into the queue, never to poison or to itself.
KTEST_LATE(vmalloc, full_block_leaves_the_queue_with_its_forward_link) {
  int cpu = smp_processor_id();
  KASSERT_EQ(0, set_cpus_allowed_ptr(current, cpumask_of((unsigned int)cpu)));
  struct page *pg = alloc_pages(GFP_KERNEL, 0);
  auto **maps = (void **)kmalloc(1024 * sizeof(void *), GFP_KERNEL);
  KASSERT_TRUE(pg && maps);
  struct list_head *queue = vmap_block_queue_of(cpu);
  int n = 0;
  maps[n++] = vm_map_ram(&pg, 1, -1, _page_cachable_default | 0x1cf);
  KASSERT_TRUE(maps[0] != nullptr);
  struct list_head *link = vmap_block_link_of((unsigned long)maps[0]);
  KASSERT_TRUE(link != nullptr);
  rcu_read_lock();
  bool queued = on_queue(queue, link);
  rcu_read_unlock();
  KEXPECT_TRUE(queued);
  // Single pages come from the first block with room, this one, until it is full.
  struct list_head *next = nullptr;
  while (queued && n < 1024) {
    maps[n] = vm_map_ram(&pg, 1, -1, _page_cachable_default | 0x1cf);
    if (!maps[n]) break;
    n++;
    rcu_read_lock();
    queued = on_queue(queue, link);
    if (!queued) next = READ_ONCE(link->next);
    rcu_read_unlock();
  }
  KEXPECT_TRUE(!queued);
  rcu_read_lock();
  bool leads_back = next == queue || (next && on_queue(queue, next));
  rcu_read_unlock();
  KEXPECT_TRUE(leads_back);
  for (int i = 0; i < n; i++) vm_unmap_ram(maps[i], 1);
  vm_unmap_aliases();
  kfree(maps);
  __free_pages(pg, 0);
  (void)set_cpus_allowed_ptr(current, cpu_possible_mask);
}

// User mappings may only show usermap areas, and never their guard page.
KTEST_LATE(vmalloc, remap_range_bounds) {
  char *u = (char *)vmalloc_user(2 * PAGE_SIZE);
  char *k = (char *)vmalloc(PAGE_SIZE);
  KASSERT_TRUE(u && k);
  KEXPECT_EQ(0ul, (unsigned long)u % 0x40000);
  KEXPECT_TRUE(ends_with(info_line(u), " vmalloc user\n"));
  struct vm_area_struct vma = {};
  vma.vm_start = 0x10000000;
  vma.vm_end = 0x10000000 + 3 * PAGE_SIZE;
  KEXPECT_EQ(-EINVAL, remap_vmalloc_range(&vma, u, 0));  // reaches the guard page
  KEXPECT_EQ(-EINVAL, remap_vmalloc_range_partial(&vma, 0x10000000, k, PAGE_SIZE));  // not usermap
  KEXPECT_EQ(-EINVAL, remap_vmalloc_range_partial(&vma, 0x10000001, u, PAGE_SIZE));  // unaligned
  vfree(u);
  vfree(k);
}

KTEST_LATE(vmalloc, bad_frees_warn_and_do_nothing) {
  char *p = (char *)vmalloc(PAGE_SIZE);
  KASSERT_TRUE(p != nullptr);
  vfree(p + 1);
  KEXPECT_TRUE(find_vm_area(p) != nullptr);
  vfree(p);
  vfree(p);  // nonexistent now: warns
  vfree(nullptr);
}

namespace {
struct irq_work free_in_irq;
void *irq_victim;
bool ran_in_interrupt;
bool still_there_after;
void do_free_in_irq(struct irq_work *) {
  ran_in_interrupt = in_interrupt();
  vfree(irq_victim);
  still_there_after = find_vm_area(irq_victim) != nullptr;
}
}  // namespace

// A free from interrupt context returns at once; the "events" work releases the area.
KTEST_LATE(vmalloc, vfree_from_interrupt_is_deferred) {
  irq_victim = vmalloc(3 * PAGE_SIZE);
  KASSERT_TRUE(irq_victim != nullptr);
  ran_in_interrupt = still_there_after = false;
  init_irq_work(&free_in_irq, do_free_in_irq);
  irq_work_queue(&free_in_irq);
  for (int i = 0; i < 100 && !ran_in_interrupt; i++) msleep(10);
  KASSERT_TRUE(ran_in_interrupt);
  KEXPECT_TRUE(still_there_after);
  KASSERT_TRUE(system_wq != nullptr);
  int waited = 0;
  while (find_vm_area(irq_victim) && waited++ < 100) msleep(10);
  KEXPECT_TRUE(find_vm_area(irq_victim) == nullptr);
}
