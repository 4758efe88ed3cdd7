// The resource tree: claims, insertion, removal, allocation, busy regions and their releases on
// private trees; the queries, /proc/iomem, /proc/ioports and the managed forms on the real ones.
#include <vorex/capability.h>
#include <vorex/cred.h>
#include <vorex/printk.h>
#include <asm/page.h>
#include <vorex/device.h>
#include <vorex/ioport.h>
#include <vorex/ktest.h>
#include <vorex/platform_device.h>
#include <vorex/range.h>
#include <vorex/slab.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <asm/io.h>

#include "fs/proc/tests/proc_fixture.h"
#include "log_scan.h"

namespace {

// The tree below root as indented text: "name start-end" per node, two blanks per level.
void dump_into(const struct resource *r, int depth, char *buf, size_t size, size_t *len) {
  for (const struct resource *c = r->child; c; c = c->sibling) {
    *len += (size_t)snprintf(buf + *len, size - *len, "%*s%s %x-%x\n", depth * 2, "", c->name, c->start, c->end);
    dump_into(c, depth + 1, buf, size, len);
  }
}
const char *dump(const struct resource *root) {
  static char buf[512];
  size_t len = 0;
  buf[0] = 0;
  dump_into(root, 0, buf, sizeof(buf), &len);
  return buf;
}

// A private memory tree [0, 0xfff] with nodes a [0, 0xff] and b [0x100, 0x1ff] as children.
struct two_children {
  struct resource root = {0, 0xfff, "root", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
  struct resource a = {0, 0xff, "a", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
  struct resource b = {0x100, 0x1ff, "b", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
  two_children() {
    request_resource(&root, &a);
    request_resource(&root, &b);
  }
  struct resource node(const char *name, u32 start, u32 end) {
    return {start, end, name, IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
  }
};

// Takes a node the case linked into a real tree out again however the case ends, so a failed
// expectation never leaves a stack node in the tree.
struct unlink_at_end {
  struct resource *res;
  ~unlink_at_end() {
    if (res->parent) release_resource(res);
  }
};

// The whole text of /proc/<name> as read by an opener with the given credentials: its length or an
// error.
long read_as(const char *name, const struct cred *cred, char *buf, size_t size) {
  struct file file;
  int err = proc_test_open(name, &file);
  if (err) return err;
  file.f_cred = cred;
  size_t total = 0;
  ssize_t n;
  while (total < size - 1 && (n = file.f_op->read(&file, buf + total, size - 1 - total, &file.f_pos)) > 0)
    total += (size_t)n;
  file.f_cred = nullptr;
  testfs_close(&file);
  buf[total] = 0;
  return (long)total;
}

}  // namespace

// The tree as text against the expected text; a mismatch logs both.
#define KEXPECT_TREE(want, got)                                          \
  do {                                                                   \
    const char *w_ = (want), *g_ = (got);                                \
    if (strcmp(w_, g_)) printk(KERN_ERR "tree: want\n%s got\n%s", w_, g_); \
    KEXPECT_TRUE(!strcmp(w_, g_));                                       \
  } while (0)

KTEST(resource, request_conflicts) {
  two_children t;
  struct resource reversed = t.node("r", 0x10, 0x0f), outside = t.node("o", 0xf00, 0x1000),
                  half = t.node("h", 0x100, 0x17f), gap = t.node("g", 0x200, 0x2ff);
  KEXPECT_TRUE(request_resource_conflict(&t.root, &reversed) == &t.root);
  KEXPECT_TRUE(request_resource_conflict(&t.root, &outside) == &t.root);
  KEXPECT_TRUE(request_resource_conflict(&t.root, &half) == &t.b);
  KEXPECT_EQ(-EBUSY, request_resource(&t.root, &half));
  KEXPECT_EQ(0, request_resource(&t.root, &gap));
  KEXPECT_TREE("a 0-ff\nb 100-1ff\ng 200-2ff\n", dump(&t.root));
  // Releasing takes the subtree along; a node no longer linked is refused.
  KEXPECT_EQ(0, release_resource(&t.b));
  KEXPECT_EQ(-EINVAL, release_resource(&t.b));
  KEXPECT_EQ(-EINVAL, remove_resource(&t.b));
  KEXPECT_TREE("a 0-ff\ng 200-2ff\n", dump(&t.root));
}

KTEST(resource, insert_adopts_and_nests) {
  {
    two_children t;
    struct resource n = t.node("n", 0, 0x1ff);
    KEXPECT_EQ(0, insert_resource(&t.root, &n));
    KEXPECT_TREE("n 0-1ff\n  a 0-ff\n  b 100-1ff\n", dump(&t.root));
    KEXPECT_TRUE(t.a.parent == &n && t.b.parent == &n);
    // Removing lifts the children into its place, order kept.
    KEXPECT_EQ(0, remove_resource(&n));
    KEXPECT_TREE("a 0-ff\nb 100-1ff\n", dump(&t.root));
    KEXPECT_TRUE(t.a.parent == &t.root && n.parent == nullptr);
  }
  {
    two_children t;
    struct resource same = t.node("same", 0x100, 0x1ff), inner = t.node("inner", 0x110, 0x11f),
                    partial = t.node("p", 0x80, 0x17f);
    KEXPECT_EQ(0, insert_resource(&t.root, &same));
    KEXPECT_EQ(0, insert_resource(&t.root, &inner));  // descends through both
    KEXPECT_TREE("a 0-ff\nsame 100-1ff\n  b 100-1ff\n    inner 110-11f\n", dump(&t.root));
    KEXPECT_TRUE(insert_resource_conflict(&t.root, &partial) == &t.a);
    u64 from = log_seq_now();
    KEXPECT_TRUE(insert_resource_conflict(&t.root, &same) == &same);
    KEXPECT_EQ(1, warnings_since(from));
  }
  {
    two_children t;
    struct resource grow = t.node("grow", 0x80, 0x17f);
    u64 from = log_seq_now();
    insert_resource_expand_to_fit(&t.root, &grow);
    KEXPECT_TREE("grow 0-1ff\n  a 0-ff\n  b 100-1ff\n", dump(&t.root));
    // One line per node it grew over.
    KEXPECT_EQ(1, log_count(from, "Expanded resource grow due to conflict with a"));
    KEXPECT_EQ(1, log_count(from, "Expanded resource grow due to conflict with b"));
  }
}

KTEST(resource, adjust_and_allocate) {
  struct resource root = {0, 0xfff, "root", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
  struct resource lo = {0, 0x7f, "lo", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
  struct resource hi = {0x200, 0x2ff, "hi", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
  struct resource n = {0, 0, "n", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
  struct resource kid = {0x210, 0x21f, "kid", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
  request_resource(&root, &lo);
  request_resource(&root, &hi);
  KEXPECT_EQ(0, allocate_resource(&root, &n, 0x100, 0, 0xfff, 0x100, nullptr, nullptr));
  KEXPECT_TREE("lo 0-7f\nn 100-1ff\nhi 200-2ff\n", dump(&root));
  // Growing to 0x180 fits only across n's own place: it moves there, in the tree as before.
  KEXPECT_EQ(0, allocate_resource(&root, &n, 0x180, 0, 0x27f, 0x80, nullptr, nullptr));
  KEXPECT_TREE("lo 0-7f\nn 80-1ff\nhi 200-2ff\n", dump(&root));
  KEXPECT_EQ(-EBUSY, allocate_resource(&root, &n, 0x1000, 0, 0xfff, 1, nullptr, nullptr));
  // Adjusting may not reach the next sibling nor leave a child outside.
  request_resource(&hi, &kid);
  KEXPECT_EQ(-EBUSY, adjust_resource(&n, 0x80, 0x181));
  KEXPECT_EQ(-EBUSY, adjust_resource(&hi, 0x220, 0x80));
  KEXPECT_EQ(0, adjust_resource(&hi, 0x200, 0x20));
  KEXPECT_TREE("lo 0-7f\nn 80-1ff\nhi 200-21f\n  kid 210-21f\n", dump(&root));
  KEXPECT_TRUE(lookup_resource(&root, 0x80) == &n);
  KEXPECT_TRUE(lookup_resource(&root, 0x210) == nullptr);
  // Detaching every descendant leaves each at start 0 with its size.
  release_child_resources(&root);
  KEXPECT_TREE("", dump(&root));
  KEXPECT_TRUE(kid.parent == nullptr && kid.start == 0 && kid.end == 0xf && hi.end == 0x1f && hi.child == nullptr);
  struct resource sz = {0x100, 0x1ff, "s", IORESOURCE_MEM | IORESOURCE_SIZEALIGN, 0, nullptr, nullptr, nullptr};
  KEXPECT_EQ(0x100u, resource_alignment(&sz));
  sz.flags = IORESOURCE_MEM | IORESOURCE_STARTALIGN;
  KEXPECT_EQ(0x100u, resource_alignment(&sz));
  sz.flags = IORESOURCE_MEM;
  KEXPECT_EQ(0u, resource_alignment(&sz));
}

KTEST_LATE(resource, regions_nest_and_release_exactly) {
  two_children t;
  struct resource *r = __request_region(&t.root, 0x100, 0x80, "busy", 0);
  KASSERT_TRUE(r != nullptr);
  KEXPECT_TRUE(r->parent == &t.b);
  KEXPECT_EQ(IORESOURCE_MEM | IORESOURCE_BUSY, r->flags);
  // A busy claim is never entered.
  KEXPECT_TRUE(__request_region(&t.root, 0x110, 0x10, "inner", 0) == nullptr);
  u64 from = log_seq_now();
  __release_region(&t.root, 0x100, 0x40);
  KEXPECT_EQ(1, log_count(from, "Trying to free nonexistent resource <0000000000000100-000000000000013f>"));
  KEXPECT_TRUE(t.b.child == r);
  __release_region(&t.root, 0x100, 0x80);
  KEXPECT_TRUE(t.b.child == nullptr);
}

KTEST(resource, queries_over_memory) {
  // A RAM node whose top half is followed by a device node of our own, both top-level.
  struct resource *ram = nullptr;
  for (struct resource *p = iomem_resource.child; p; p = p->sibling)
    if ((p->flags & IORESOURCE_SYSTEM_RAM) && !ram) ram = p;
  KASSERT_TRUE(ram != nullptr);
  struct resource dev = {ram->end + 1, ram->end + 0x2000, "test-dev", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
  unlink_at_end keep{&dev};
  KASSERT_EQ(0, request_resource(&iomem_resource, &dev));
  KEXPECT_EQ(REGION_MIXED, region_intersects(ram->end - 0xfff, 0x2000, IORESOURCE_SYSTEM_RAM_TYPE, 0));
  KEXPECT_EQ(REGION_INTERSECTS, region_intersects(ram->start, 0x1000, IORESOURCE_SYSTEM_RAM_TYPE, 0));
  KEXPECT_EQ(REGION_DISJOINT, region_intersects(dev.start, 0x1000, IORESOURCE_SYSTEM_RAM_TYPE, 0));
  struct walk {
    unsigned long pfn[4], n[4];
    int calls;
  } w = {};
  auto note = [](unsigned long pfn, unsigned long n, void *arg) {
    auto *wp = static_cast<struct walk *>(arg);
    if (wp->calls < 4) {
      wp->pfn[wp->calls] = pfn;
      wp->n[wp->calls] = n;
    }
    wp->calls++;
    return 0;
  };
  // Two pages of RAM and two of the device: one call for the RAM pages only.
  unsigned long last = ram->end >> PAGE_SHIFT;
  KEXPECT_EQ(0, walk_system_ram_range(last - 1, 4, &w, note));
  KEXPECT_EQ(1, w.calls);
  KEXPECT_EQ(last - 1, w.pfn[0]);
  KEXPECT_EQ(2ul, w.n[0]);
  w = {};
  KEXPECT_EQ(-1, walk_system_ram_range(dev.start >> PAGE_SHIFT, 2, &w, note));
  KEXPECT_EQ(0, w.calls);
  // A mapping straddling the device node's end spans more than it.
  u64 from = log_seq_now();
  KEXPECT_EQ(-1, iomem_map_sanity_check(dev.end - 0xfff, 0x2000));
  KEXPECT_EQ(1, log_count(from, "resource sanity check: requesting [mem "));
  KEXPECT_EQ(0, iomem_map_sanity_check(dev.start, 0x1000));
  KEXPECT_EQ(0, release_resource(&dev));
}

KTEST_LATE(resource, proc_files) {
  // Three levels under a top-level node of our own, at an address nothing else uses.
  struct resource top = {0xfff00000, 0xfff0ffff, "vx-top", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
  struct resource mid = {0xfff00000, 0xfff00fff, "vx-mid", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
  struct resource low = {0xfff00000, 0xfff000ff, nullptr, IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
  unlink_at_end keep{&top};
  KASSERT_EQ(0, request_resource(&iomem_resource, &top));
  request_resource(&top, &mid);
  request_resource(&mid, &low);
  static char buf[8192];
  KASSERT_TRUE(read_as("iomem", current_cred(), buf, sizeof(buf)) > 0);
  KEXPECT_TRUE(strstr(buf, "fff00000-fff0ffff : vx-top\n  fff00000-fff00fff : vx-mid\n    fff00000-fff000ff : <BAD>\n"));
  // An opener without the administration capability sees zeros only.
  struct cred *weak = prepare_creds();
  KASSERT_TRUE(weak != nullptr);
  weak->cap_effective.cap[0] &= ~(1u << CAP_SYS_ADMIN);
  long n = read_as("iomem", weak, buf, sizeof(buf));
  put_cred(weak);
  KASSERT_TRUE(n > 0);
  KEXPECT_TRUE(strstr(buf, "00000000-00000000 : vx-top\n  00000000-00000000 : vx-mid\n"));
  KEXPECT_TRUE(!strstr(buf, "fff00000"));
  release_resource(&top);
  KASSERT_TRUE(read_as("iomem", current_cred(), buf, sizeof(buf)) > 0);
  KEXPECT_TRUE(!strstr(buf, "vx-top"));
}

KTEST_ALONE(resource_options, reserve_pairs) {
  // Booted with "reserve=0x3f8,8,0x10000000,0x10,0x3e8,8,0x2e8,8,0x2f8,8": four are kept.
  static char buf[4096];
  KASSERT_TRUE(read_as("ioports", current_cred(), buf, sizeof(buf)) > 0);
  KEXPECT_TRUE(strstr(buf, "03f8-03ff : reserved\n"));
  KEXPECT_TRUE(strstr(buf, "02e8-02ef : reserved\n"));
  KEXPECT_TRUE(!strstr(buf, "02f8-02ff : reserved\n"));
  KASSERT_TRUE(read_as("iomem", current_cred(), buf, sizeof(buf)) > 0);
  KEXPECT_TRUE(strstr(buf, "10000000-1000000f : reserved\n"));
}

KTEST_LATE(resource, managed_claims) {
  struct platform_device *pdev = platform_device_alloc("vx-res-devm", -1);
  KASSERT_TRUE(pdev != nullptr);
  KASSERT_EQ(0, platform_device_add(pdev));
  struct resource first = {0xfff20000, 0xfff2ffff, "vx-first", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
  struct resource overlap = {0xfff2f000, 0xfff30fff, "vx-overlap", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
  unlink_at_end keep{&first}, keep2{&overlap};
  KEXPECT_EQ(0, devm_request_resource(&pdev->dev, &iomem_resource, &first));
  u64 from = log_seq_now();
  KEXPECT_EQ(-EBUSY, devm_request_resource(&pdev->dev, &iomem_resource, &overlap));
  KEXPECT_EQ(1, log_count(from, "resource collision: [mem 0xfff2f000-0xfff30fff] conflicts with vx-first [mem 0xfff20000-0xfff2ffff]"));
  KEXPECT_TRUE(devm_request_mem_region(&pdev->dev, 0xfff20000, 0x100, "vx-region") != nullptr);
  KEXPECT_TRUE(first.child != nullptr);
  // Detaching gives both back.
  devres_release_all(&pdev->dev);
  KEXPECT_TRUE(first.parent == nullptr && first.child == nullptr);
  platform_device_unregister(pdev);
}

KTEST(resource, memremap_kinds) {
  struct resource *ram = iomem_resource.child;
  while (ram && !(ram->flags & IORESOURCE_SYSTEM_RAM)) ram = ram->sibling;
  KASSERT_TRUE(ram != nullptr);
  KEXPECT_TRUE(memremap(ram->start, 0x1000, 0) == nullptr);
  KEXPECT_TRUE(memremap(ram->start + 0x1000, 0x1000, MEMREMAP_WB) == (void *)(uintptr_t)(ram->start + 0x1000 + 0x80000000u));
  // RAM that would get a second, uncached mapping is refused.
  KEXPECT_TRUE(memremap(ram->start, 0x1000, MEMREMAP_WC) == nullptr);
  // Half RAM, half a device: refused, warned about once per boot.
  struct resource dev = {ram->end + 1, ram->end + 0x2000, "test-dev", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
  unlink_at_end keep{&dev};
  KASSERT_EQ(0, request_resource(&iomem_resource, &dev));
  u64 from = log_seq_now();
  KEXPECT_TRUE(memremap(ram->end - 0xfff, 0x2000, MEMREMAP_WB) == nullptr);
  KEXPECT_TRUE(memremap(ram->end - 0xfff, 0x2000, MEMREMAP_WB) == nullptr);
  KEXPECT_EQ(1, log_count(from, "memremap attempted on mixed range"));
  release_resource(&dev);
  // Device registers: write-combining maps them uncached, the way ioremap does.
  const u32 uart = 0x10406800u;  // UART 0's registers
  void *wc = memremap(uart, 0x100, MEMREMAP_WC);
  KEXPECT_TRUE(wc != nullptr && wc == (void *)ioremap(uart, 0x100));
  memunmap(wc);
}

KTEST(range, merge_subtract_sort) {
  struct range r[3] = {{0, 10}, {20, 30}, {0, 0}};
  KEXPECT_EQ(1, add_range_with_merge(r, 3, 2, 10, 20));
  KEXPECT_TRUE(r[0].start == 0 && r[0].end == 30 && r[1].end == 0);
  struct range s[2] = {{0, 10}, {0, 0}};
  subtract_range(s, 2, 5, 6);
  KEXPECT_TRUE(s[0].start == 0 && s[0].end == 5 && s[1].start == 6 && s[1].end == 10);
  // No free slot for the split: an error line, the tail is lost.
  struct range full[1] = {{0, 10}};
  u64 from = log_seq_now();
  subtract_range(full, 1, 5, 6);
  KEXPECT_EQ(1, log_count(from, "subtract_range: run out of slot in ranges"));
  KEXPECT_TRUE(full[0].start == 0 && full[0].end == 5);
  KEXPECT_EQ(1, add_range(full, 1, 1, 40, 50));
  KEXPECT_TRUE(full[0].end == 5);
  KEXPECT_EQ(0, add_range(full, 1, 0, 7, 7));
  struct range c[3] = {{20, 30}, {0, 0}, {0, 10}};
  KEXPECT_EQ(2, clean_sort_range(c, 3));
  KEXPECT_TRUE(c[0].start == 0 && c[0].end == 10 && c[1].start == 20 && c[2].end == 0);
}
