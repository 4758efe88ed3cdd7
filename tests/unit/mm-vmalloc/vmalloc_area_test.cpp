// The vmalloc window's range allocator, lazy purge, vm_map_ram blocks and per-CPU chunk
// placement, over recorded page-table and TLB operations.
#include <gtest/gtest.h>

#include <vector>

#include "kernel_fixture.h"

extern "C++" {
#include <vorex/cpumask.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/notifier.h>
#include <vorex/radix-tree.h>
#include <vorex/slab.h>
#include <vorex/vmalloc.h>
}
#include "vmalloc_internal.h"

// --- Recorded architecture services.
struct flush_rec {
  unsigned long start, end;
};
static std::vector<flush_rec> tlb_flushes;
static long mapped_pages;
static int map_fail_at = -1;  // fail the next mapping (-ENOMEM)

void flush_tlb_kernel_range(unsigned long start, unsigned long end) { tlb_flushes.push_back({start, end}); }
void (*__flush_cache_vmap)();
void (*__flush_cache_vunmap)();
int map_kernel_range_noflush(unsigned long, unsigned long size, unsigned long, struct page **) {
  if (map_fail_at == 0) {
    map_fail_at = -1;
    return -ENOMEM;
  }
  mapped_pages += (long)(size >> 12);
  return (int)(size >> 12);
}
void unmap_kernel_range_noflush(unsigned long, unsigned long) {}
int __printk_ratelimit(const char *) { return 1; }

namespace {

constexpr unsigned long kPage = 4096;

class VmallocArea : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    radix_tree_init();
    vmap_block_queues_init();
    vmap_areas_init();
  }
  void SetUp() override {
    fixture::reset();
    tlb_flushes.clear();
    __cpu_online_mask = {{1}};
    nr_cpu_ids = 2;
  }
  void TearDown() override {
    // Everything a test released goes back: the window is empty for the next one.
    purge_vmap_area_lazy();
    fixture::rcu_grace_period();
    __cpu_online_mask = {{1}};
    EXPECT_TRUE(list_empty(&vmap_area_list));
    EXPECT_EQ(atomic_read(&vmap_lazy_nr), 0);
  }
  static struct vmap_area *alloc(unsigned long pages, unsigned long align = kPage) {
    struct vmap_area *va = alloc_vmap_area(pages * kPage, align, VMALLOC_START, VMALLOC_END, -1, GFP_KERNEL);
    EXPECT_FALSE(IS_ERR(va));
    return va;
  }
};

TEST_F(VmallocArea, WindowBoundsOfIsVmallocOrModuleAddr) {
  EXPECT_EQ(is_vmalloc_or_module_addr((void *)0xE0000000ul), 1);
  EXPECT_EQ(is_vmalloc_or_module_addr((void *)0xFF1ECFFFul), 1);
  EXPECT_EQ(is_vmalloc_or_module_addr((void *)0xFF1ED000ul), 0);
  EXPECT_EQ(is_vmalloc_or_module_addr((void *)0xDFFFFFFFul), 0);
}

TEST_F(VmallocArea, RangesFollowEachOtherAndLookupExcludesTheEnd) {
  struct vmap_area *a = alloc(2), *b = alloc(1);
  EXPECT_EQ(a->va_start, VMALLOC_START);
  EXPECT_EQ(b->va_start, a->va_end);
  EXPECT_EQ(find_vmap_area(a->va_start + kPage), a);
  EXPECT_EQ(find_vmap_area(a->va_end), b);
  EXPECT_EQ(find_vmap_area(b->va_end), nullptr);
  free_vmap_area_noflush(a);
  free_vmap_area_noflush(b);
}

// Lazily freed space is not reused until a purge; the purge flushes once over all of it and the
// space comes back (the search restarts below the cache).
TEST_F(VmallocArea, LazyReleaseRecyclesOnlyAfterPurge) {
  struct vmap_area *a = alloc(4), *b = alloc(4);
  unsigned long a_start = a->va_start, b_end = b->va_end;
  free_vmap_area_noflush(a);
  free_vmap_area_noflush(b);
  struct vmap_area *c = alloc(4);
  EXPECT_EQ(c->va_start, b_end);
  EXPECT_TRUE(tlb_flushes.empty());
  purge_vmap_area_lazy();
  ASSERT_EQ(tlb_flushes.size(), 1u);
  EXPECT_EQ(tlb_flushes[0].start, a_start);
  EXPECT_EQ(tlb_flushes[0].end, b_end);
  struct vmap_area *d = alloc(4, 8 * kPage);
  EXPECT_EQ(d->va_start, a_start);
  free_vmap_area_noflush(c);
  free_vmap_area_noflush(d);
}

// The purge threshold is 8192 pages per bit of the online-CPU count.
TEST_F(VmallocArea, LazyPurgeThresholdFollowsOnlineCpus) {
  for (unsigned int cpus : {1u, 2u}) {
    SCOPED_TRACE(cpus);
    __cpu_online_mask = {{cpus == 1 ? 1u : 3u}};
    const unsigned long limit = cpus == 1 ? 8192 : 16384;
    EXPECT_EQ(lazy_max_pages(), limit);
    tlb_flushes.clear();
    free_vmap_area_noflush(alloc(limit));
    EXPECT_EQ((unsigned long)atomic_read(&vmap_lazy_nr), limit);
    EXPECT_TRUE(tlb_flushes.empty());
    free_vmap_area_noflush(alloc(1));
    EXPECT_EQ(atomic_read(&vmap_lazy_nr), 0);
    EXPECT_EQ(tlb_flushes.size(), 1u);
  }
}

TEST_F(VmallocArea, NonlazyUnmapPurgesAtTheNextRelease) {
  set_iounmap_nonlazy();
  free_vmap_area_noflush(alloc(1));
  EXPECT_EQ(tlb_flushes.size(), 1u);
  // The count stays above the threshold (the purge subtracts only real pages): every later
  // release purges too.
  EXPECT_EQ((unsigned long)atomic_read(&vmap_lazy_nr), lazy_max_pages() + 1);
  free_vmap_area_noflush(alloc(1));
  EXPECT_EQ(tlb_flushes.size(), 2u);
  atomic_set(&vmap_lazy_nr, 0);
}

struct freeing_notifier {
  struct notifier_block nb;
  struct vmap_area *held;
  int calls;
};
static int give_back(struct notifier_block *nb, unsigned long, void *data) {
  auto *f = container_of(nb, struct freeing_notifier, nb);
  f->calls++;
  if (f->held) {
    free_vmap_area_noflush(f->held);
    f->held = nullptr;
    *(unsigned long *)data += 1;
  }
  return NOTIFY_DONE;
}

// A full window purges, then asks the notifiers (sleeping callers only), then warns and fails.
TEST_F(VmallocArea, FullWindowPurgesAsksNotifiersThenFails) {
  const unsigned long window_pages = (VMALLOC_END - VMALLOC_START) / kPage;
  struct vmap_area *all = alloc(window_pages - 1);
  struct vmap_area *last = alloc(1);
  struct vmap_area *lazy = last;
  free_vmap_area_noflush(lazy);  // its space returns with the purge of the failed search
  EXPECT_EQ(alloc(1)->va_start, VMALLOC_END - kPage);

  fixture::clear_log();
  struct vmap_area *va = alloc_vmap_area(kPage, kPage, VMALLOC_START, VMALLOC_END, -1, GFP_ATOMIC);
  EXPECT_EQ(PTR_ERR(va), -EBUSY);
  EXPECT_NE(fixture::log().find("vmap allocation for size 4096 failed: use vmalloc=<size> to increase size\n"),
            std::string::npos);

  freeing_notifier f{{give_back, nullptr, 0}, find_vmap_area(VMALLOC_END - kPage), 0};
  ASSERT_EQ(register_vmap_purge_notifier(&f.nb), 0);
  va = alloc_vmap_area(kPage, kPage, VMALLOC_START, VMALLOC_END, -1, GFP_ATOMIC);
  EXPECT_EQ(PTR_ERR(va), -EBUSY);
  EXPECT_EQ(f.calls, 0);
  va = alloc_vmap_area(kPage, kPage, VMALLOC_START, VMALLOC_END, -1, GFP_KERNEL);
  ASSERT_FALSE(IS_ERR(va));
  EXPECT_EQ(va->va_start, VMALLOC_END - kPage);
  EXPECT_EQ(f.calls, 1);
  EXPECT_EQ(unregister_vmap_purge_notifier(&f.nb), 0);
  free_vmap_area_noflush(va);
  free_vmap_area_noflush(all);
}

TEST_F(VmallocArea, NoRecordMemoryIsEnomem) {
  fixture::fail_allocs_after(0);
  EXPECT_EQ(PTR_ERR(alloc_vmap_area(kPage, kPage, VMALLOC_START, VMALLOC_END, -1, GFP_KERNEL)), -ENOMEM);
  fixture::fail_allocs_after(-1);
}

// ioremap areas are aligned to their size's highest bit, clamped to 8 KB .. 512 KB.
TEST_F(VmallocArea, IoremapAlignmentFollowsSize) {
  struct row {
    unsigned long size, align;
  };
  for (row r : {row{4096, 8192}, row{1, 4096}, row{12288, 16384}, row{256 * 1024, 512 * 1024},
                row{4 * 1024 * 1024, 512 * 1024}}) {
    SCOPED_TRACE(r.size);
    struct vm_struct *pad = get_vm_area(kPage, 0);  // moves the next free address off alignment
    struct vm_struct *vm = get_vm_area(r.size, VM_IOREMAP);
    ASSERT_NE(vm, nullptr);
    EXPECT_EQ((unsigned long)vm->addr % r.align, 0u);
    EXPECT_EQ(vm->size, ((r.size + kPage - 1) & ~(kPage - 1)) + kPage);
    EXPECT_EQ(vm->flags, VM_IOREMAP);
    free_vm_area(vm);
    free_vm_area(pad);
  }
  EXPECT_EQ(get_vm_area(0, VM_IOREMAP), nullptr);
  EXPECT_EQ(get_vm_area(0, 0), nullptr);
}

TEST_F(VmallocArea, RemoveDetachesTheDescriptorOnce) {
  struct vm_struct *vm = get_vm_area(3 * kPage, VM_MAP);
  ASSERT_NE(vm, nullptr);
  EXPECT_EQ(get_vm_area_size(vm), 3 * kPage);
  EXPECT_EQ(find_vm_area((char *)vm->addr + kPage), vm);
  EXPECT_EQ(remove_vm_area(vm->addr), vm);
  EXPECT_EQ(find_vm_area(vm->addr), nullptr);
  EXPECT_EQ(remove_vm_area(vm->addr), nullptr);
  EXPECT_EQ(atomic_read(&vmap_lazy_nr), 4);
  kfree(vm);
}

// --- vm_map_ram blocks.

class VmapBlock : public VmallocArea {};

TEST_F(VmapBlock, SmallMappingsShareABlockInPowerOfTwoPieces) {
  struct page *pages[32] = {};
  char *a = (char *)vm_map_ram(pages, 3, -1, 0);
  char *b = (char *)vm_map_ram(pages, 1, -1, 0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ((unsigned long)a % (4ul << 20), 0u);  // a new block
  EXPECT_EQ(b, a + 4 * kPage);                   // 3 pages took 4
  vm_unmap_ram(a, 3);
  // The freed piece is a dirty alias until flushed: [a, a + 4 pages).
  vm_unmap_aliases();
  ASSERT_EQ(tlb_flushes.size(), 1u);
  EXPECT_EQ(tlb_flushes[0].start, (unsigned long)a);
  EXPECT_EQ(tlb_flushes[0].end, (unsigned long)a + 4 * kPage);
  vm_unmap_ram(b, 1);
  // Nothing is in use but pages are still free: the synchronous purge releases the block.
  purge_vmap_area_lazy();
  EXPECT_EQ(find_vmap_area((unsigned long)a), nullptr);
}

TEST_F(VmapBlock, FullyUsedAndFreedBlockIsReleasedByTheLastUnmap) {
  struct page *pages[32] = {};
  std::vector<char *> maps;
  for (int i = 0; i < 32; i++) maps.push_back((char *)vm_map_ram(pages, 32, -1, 0));
  for (int i = 1; i < 32; i++) EXPECT_EQ(maps[i], maps[0] + i * 32 * kPage);
  for (char *m : maps) vm_unmap_ram(m, 32);
  EXPECT_EQ(atomic_read(&vmap_lazy_nr), 1024);
}

TEST_F(VmapBlock, LargeMappingGetsItsOwnPageAlignedRange) {
  struct page *pages[33] = {};
  struct vmap_area *pad = alloc(1);
  char *m = (char *)vm_map_ram(pages, 33, -1, 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ((unsigned long)m, pad->va_end);
  struct vmap_area *va = find_vmap_area((unsigned long)m);
  EXPECT_EQ(va->va_end - va->va_start, 33 * kPage);
  vm_unmap_ram(m, 33);
  EXPECT_EQ(atomic_read(&vmap_lazy_nr), 33);
  free_vmap_area_noflush(pad);
}

TEST_F(VmapBlock, ZeroPagesWarnAndFailedMappingUndoes) {
  struct page *pages[4] = {};
  EXPECT_EQ(vm_map_ram(pages, 0, -1, 0), nullptr);
  EXPECT_EQ(fixture::warnings(), 1);
  map_fail_at = 0;
  EXPECT_EQ(vm_map_ram(pages, 33, -1, 0), nullptr);
  EXPECT_EQ(atomic_read(&vmap_lazy_nr), 33);
}

// --- Per-CPU chunk placement.

TEST_F(VmallocArea, PcpuAreasTopDownAtFixedOffsets) {
  const unsigned long offsets[] = {0, 64 * 1024};
  const size_t sizes[] = {32 * 1024, 32 * 1024};
  struct vm_struct **vms = pcpu_get_vm_areas(offsets, sizes, 2, 32 * 1024);
  ASSERT_NE(vms, nullptr);
  const unsigned long top = VMALLOC_END & ~(32ul * 1024 - 1);
  EXPECT_EQ((unsigned long)vms[1]->addr + vms[1]->size, top);
  EXPECT_EQ((unsigned long)vms[0]->addr, (unsigned long)vms[1]->addr - 64 * 1024);
  EXPECT_EQ(vms[0]->size, 32u * 1024);
  EXPECT_EQ(vms[0]->flags, VM_ALLOC);
  EXPECT_EQ(vms[0]->caller, (const void *)pcpu_get_vm_areas);

  // A second group goes down from the first and interleaves with it: each of its ranges ends
  // where the first group's range of the same index starts.
  struct vm_struct **more = pcpu_get_vm_areas(offsets, sizes, 2, 32 * 1024);
  ASSERT_NE(more, nullptr);
  EXPECT_EQ((unsigned long)more[1]->addr + 32 * 1024, (unsigned long)vms[1]->addr);
  EXPECT_EQ((unsigned long)more[0]->addr + 32 * 1024, (unsigned long)vms[0]->addr);
  pcpu_free_vm_areas(more, 2);
  pcpu_free_vm_areas(vms, 2);
}

TEST_F(VmallocArea, PcpuAreasLargerThanTheWindowWarn) {
  const unsigned long offsets[] = {0};
  const size_t sizes[] = {VMALLOC_END - VMALLOC_START + kPage};
  EXPECT_EQ(pcpu_get_vm_areas(offsets, sizes, 1, kPage), nullptr);
  EXPECT_EQ(fixture::warnings(), 1);
}

}  // namespace
