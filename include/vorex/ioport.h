// The resource tree.
#pragma once

#include <vorex/list.h>
#include <vorex/types.h>

// One node of a tree. Children are linked through `sibling` in address order and never overlap;
// each lies inside its parent. `parent` is NULL exactly when the node is in no tree.
struct resource {
  u32 start;
  u32 end;  // inclusive
  const char *name;
  unsigned long flags;
  unsigned long desc;  // narrows searches; 0 is none
  struct resource *parent, *sibling, *child;
};
#if !defined(VOREX_NATIVE)
static_assert(sizeof(struct resource) == 32 && __builtin_offsetof(struct resource, name) == 8 &&
              __builtin_offsetof(struct resource, flags) == 12 && __builtin_offsetof(struct resource, desc) == 16 &&
              __builtin_offsetof(struct resource, parent) == 20 && __builtin_offsetof(struct resource, sibling) == 24 &&
              __builtin_offsetof(struct resource, child) == 28);
#endif
#define IORESOURCE_BITS 0x000000ff  // bus-specific bits (interrupt triggers)
#define IORESOURCE_TYPE_BITS 0x00001f00
#define IORESOURCE_IO 0x00000100
#define IORESOURCE_MEM 0x00000200
#define IORESOURCE_IRQ 0x00000400
#define IORESOURCE_DMA 0x00000800
#define IORESOURCE_BUS 0x00001000
#define IORESOURCE_PREFETCH 0x00002000
#define IORESOURCE_SIZEALIGN 0x00040000
#define IORESOURCE_STARTALIGN 0x00080000
#define IORESOURCE_MEM_64 0x00100000
#define IORESOURCE_WINDOW 0x00200000
#define IORESOURCE_MUXED 0x00400000
#define IORESOURCE_EXCLUSIVE 0x08000000
#define IORESOURCE_SYSTEM_RAM 0x01000000
#define IORESOURCE_DISABLED 0x10000000
#define IORESOURCE_UNSET 0x20000000
#define IORESOURCE_BUSY 0x80000000
#define IORESOURCE_SYSTEM_RAM_TYPE (IORESOURCE_MEM | IORESOURCE_SYSTEM_RAM)
static_assert(IORESOURCE_IO == 0x100 && IORESOURCE_MEM == 0x200 && IORESOURCE_BUSY == 0x80000000u &&
              IORESOURCE_MUXED == 0x00400000 && IORESOURCE_EXCLUSIVE == 0x08000000 && IORESOURCE_UNSET == 0x20000000 &&
              IORESOURCE_SYSTEM_RAM_TYPE == 0x01000200 && (IORESOURCE_SYSTEM_RAM_TYPE | IORESOURCE_BUSY) == 0x81000200u &&
              IORESOURCE_SIZEALIGN == 0x00040000 && IORESOURCE_STARTALIGN == 0x00080000);

// region_intersects' answers.
enum { REGION_INTERSECTS, REGION_DISJOINT, REGION_MIXED };

extern struct resource iomem_resource;
extern struct resource ioport_resource;
static inline unsigned long resource_type(const struct resource *res) { return res->flags & IORESOURCE_TYPE_BITS; }
static inline resource_size_t resource_size(const struct resource *res) { return res->end - res->start + 1; }

// Nodes this code allocates; boot-time nodes are recycled through a free list.
struct resource *alloc_resource(gfp_t gfp);
void free_resource(struct resource *res);

// Links res as a direct child of root: NULL, or the node in the way (root itself when res is
// reversed or outside root).
struct resource *request_resource_conflict(struct resource *root, struct resource *res);
// The same: 0 or -EBUSY.
int request_resource(struct resource *root, struct resource *res);
// Unlinks res with its subtree: 0, or -EINVAL when it is not on its parent's list.
int release_resource(struct resource *res);
// Unlinks res, its children taking its place: 0, or -EINVAL when it is not on its parent's list.
int remove_resource(struct resource *res);
// Inserts res anywhere below parent, adopting the nodes it covers: NULL or the node in the way.
struct resource *insert_resource_conflict(struct resource *parent, struct resource *res);
// The same: 0 or -EBUSY.
int insert_resource(struct resource *parent, struct resource *res);
// Inserts res, growing it over every node it partly overlaps.
void insert_resource_expand_to_fit(struct resource *root, struct resource *res);
// Moves or resizes res in place: 0, or -EBUSY when the new range breaks the tree's order.
int adjust_resource(struct resource *res, resource_size_t start, resource_size_t size);

struct resource_constraint;
typedef resource_size_t (*resource_alignf)(void *data, const struct resource *avail, resource_size_t size,
                                            resource_size_t align);
// Finds size free bytes in [min, max] of root at the given alignment (a power of two), adjusted by
// alignf (NULL: unchanged), and links res there; a linked res is moved. 0 or -EBUSY.
int allocate_resource(struct resource *root, struct resource *res, resource_size_t size, resource_size_t min,
                      resource_size_t max, resource_size_t align, resource_alignf alignf, void *alignf_data);
// The direct child of root starting at start, or NULL.
struct resource *lookup_resource(struct resource *root, resource_size_t start);
// Detaches every descendant of r; each keeps its size and moves to start 0.
void release_child_resources(struct resource *r);
// The alignment the flags ask for: the size, the start, or 0.
resource_size_t resource_alignment(struct resource *res);
// Claims the free parts of [start, end] of root as busy nodes (boot only).
void reserve_region_with_split(struct resource *root, resource_size_t start, resource_size_t end, const char *name);

// Claims [start, start + n) in the tree `parent` as busy: the claim, or NULL when taken.
struct resource *__request_region(struct resource *parent, resource_size_t start, resource_size_t n,
                                  const char *name, int flags);
void __release_region(struct resource *parent, resource_size_t start, resource_size_t n);
#define request_mem_region(start, n, name) __request_region(&iomem_resource, (start), (n), (name), 0)
#define release_mem_region(start, n) __release_region(&iomem_resource, (start), (n))
#define request_region(start, n, name) __request_region(&ioport_resource, (start), (n), (name), 0)
#define request_muxed_region(start, n, name) __request_region(&ioport_resource, (start), (n), (name), IORESOURCE_MUXED)
#define release_region(start, n) __release_region(&ioport_resource, (start), (n))

// Whether [start, start + size) of memory is all (REGION_INTERSECTS), none (REGION_DISJOINT) or
// partly (REGION_MIXED) of the kind given by flags and desc (desc 0: any). Top-level nodes only.
int region_intersects(resource_size_t start, size_t size, unsigned long flags, unsigned long desc);
// Call func(start, end, arg) per piece of [start, end] covered by matching memory nodes: -1 when
// nothing matched, else the last result; a nonzero result stops the walk.
int walk_iomem_res_desc(unsigned long desc, unsigned long flags, u64 start, u64 end, void *arg,
                        int (*func)(u64, u64, void *));
int walk_system_ram_res(u64 start, u64 end, void *arg, int (*func)(u64, u64, void *));
// The same over page frames: func(first whole frame, number of whole frames, arg).
int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void *arg,
                          int (*func)(unsigned long, unsigned long, void *));
// -1 (with a warning) when [addr, addr + size) straddles a node that describes hardware.
int iomem_map_sanity_check(resource_size_t addr, unsigned long size);
// 1 when strict checks are on and the page at addr lies in a busy, exclusive node.
int iomem_is_exclusive(u64 addr);
extern int strict_iomem_checks;

// Callers' lists of resources.
struct resource_entry {
  struct list_head node;
  struct resource *res;
  resource_size_t offset;
  struct resource __res;
};
struct resource_entry *resource_list_create_entry(struct resource *res, size_t extra_size);
void resource_list_free(struct list_head *head);

// The same claims, given back with the device's other managed resources.
struct device;
struct resource *__devm_request_region(struct device *dev, struct resource *parent, resource_size_t start,
                                       resource_size_t n, const char *name);
void __devm_release_region(struct device *dev, struct resource *parent, resource_size_t start, resource_size_t n);
#define devm_request_region(dev, start, n, name) __devm_request_region(dev, &ioport_resource, (start), (n), (name))
#define devm_request_mem_region(dev, start, n, name) __devm_request_region(dev, &iomem_resource, (start), (n), (name))
#define devm_release_mem_region(dev, start, n) __devm_release_region(dev, &iomem_resource, (start), (n))
// request_resource kept with the device's resources: 0, -EBUSY (collision logged) or -ENOMEM.
int devm_request_resource(struct device *dev, struct resource *root, struct resource *res);
void devm_release_resource(struct device *dev, struct resource *res);

// Memory-like mappings of physical memory.
enum { MEMREMAP_WB = 1, MEMREMAP_WT = 2, MEMREMAP_WC = 4 };
void *memremap(resource_size_t offset, size_t size, unsigned long flags);
void memunmap(void *addr);
void *devm_memremap(struct device *dev, resource_size_t offset, size_t size, unsigned long flags);
void devm_memunmap(struct device *dev, void *addr);
