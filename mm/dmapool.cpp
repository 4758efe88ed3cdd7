// DMA pools. Each page (one coherent allocation) keeps its free blocks in a chain threaded
// through the blocks themselves: the first word of a free block holds the offset of the next
// one. Blocks never straddle a multiple of the pool's boundary.
#include <vorex/bug.h>
#include <vorex/device.h>
#include <vorex/dma-mapping.h>
#include <vorex/dmapool.h>
#include <vorex/errno.h>
#include <vorex/kernel.h>
#include <vorex/log2.h>
#include <vorex/mutex.h>
#include <vorex/printk.h>
#include <vorex/slab.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>

struct dma_page {
  struct list_head page_list;
  void *vaddr;
  dma_addr_t dma;
  unsigned int in_use;
  unsigned int offset;  // first free block; >= allocation when the page is full
};

static DEFINE_MUTEX(pools_lock);      // every device's list of pools
static DEFINE_MUTEX(pools_reg_lock);  // pool creation and destruction with the "pools" file

// "poolinfo - 0.1" and one line per pool of the device, newest first, cut at one page.
static ssize_t show_pools(struct device *dev, struct device_attribute *, char *buf) {
  size_t size = 4096;
  char *next = buf;
  int temp = scnprintf(next, size, "poolinfo - 0.1\n");
  size -= (size_t)temp;
  next += temp;

  mutex_lock(&pools_lock);
  struct dma_pool *pool;
  list_for_each_entry(pool, &dev->dma_pools, pools) {
    unsigned pages = 0, blocks = 0;
    unsigned long flags;
    spin_lock_irqsave(&pool->lock, flags);
    struct dma_page *page;
    list_for_each_entry(page, &pool->page_list, page_list) {
      pages++;
      blocks += page->in_use;
    }
    spin_unlock_irqrestore(&pool->lock, flags);
    // The per-page count is what fits by size; boundaries may leave some of it unused.
    temp = scnprintf(next, size, "%-16s %4u %4Zu %4Zu %2u\n", pool->name, blocks,
                     (size_t)pages * (pool->allocation / pool->size), pool->size, pages);
    size -= (size_t)temp;
    next += temp;
  }
  mutex_unlock(&pools_lock);
  return (ssize_t)(4096 - size);
}

static const struct device_attribute dev_attr_pools = {{"pools", 0444}, show_pools, nullptr};

struct dma_pool *dma_pool_create(const char *name, struct device *dev, size_t size, size_t align, size_t boundary) {
  if (align == 0)
    align = 1;
  else if (align & (align - 1))
    return nullptr;

  if (size == 0) return nullptr;
  if (size < 4) size = 4;  // room for the free-chain word
  if (size % align) size = (size + align - 1) & ~(align - 1);

  size_t allocation = size > 4096 ? size : 4096;
  if (!boundary)
    boundary = allocation;
  else if (boundary < size || (boundary & (boundary - 1)))
    return nullptr;
  // A boundary beyond the allocation constrains nothing inside it, and left as it is the chain
  // would place a last block that runs past the allocation's end.
  if (boundary > allocation) boundary = allocation;

  struct dma_pool *retval = static_cast<struct dma_pool *>(kmalloc(sizeof(*retval), GFP_KERNEL));
  if (!retval) return nullptr;
  strlcpy(retval->name, name, sizeof(retval->name));
  retval->dev = dev;
  INIT_LIST_HEAD(&retval->page_list);
  spin_lock_init(&retval->lock);
  retval->size = size;
  retval->boundary = boundary;
  retval->allocation = allocation;
  INIT_LIST_HEAD(&retval->pools);

  // The mutexes are taken in this order; the file is created under pools_reg_lock only, so a
  // reader of "pools" (which takes pools_lock) never waits for the file's creation.
  mutex_lock(&pools_reg_lock);
  mutex_lock(&pools_lock);
  bool empty = list_empty(&dev->dma_pools);
  list_add(&retval->pools, &dev->dma_pools);
  mutex_unlock(&pools_lock);
  if (empty && device_create_file(dev, &dev_attr_pools)) {
    mutex_lock(&pools_lock);
    list_del(&retval->pools);
    mutex_unlock(&pools_lock);
    mutex_unlock(&pools_reg_lock);
    kfree(retval);
    return nullptr;
  }
  mutex_unlock(&pools_reg_lock);
  return retval;
}

// Chains every block of a fresh page: the block after offset o is o + size, unless a block
// there would reach the current boundary, in which case it starts at that boundary.
static void pool_initialise_page(struct dma_pool *pool, struct dma_page *page) {
  unsigned int offset = 0;
  unsigned int next_boundary = (unsigned int)pool->boundary;
  do {
    unsigned int next = offset + (unsigned int)pool->size;
    if (next + pool->size >= next_boundary) {
      next = next_boundary;
      next_boundary += (unsigned int)pool->boundary;
    }
    *reinterpret_cast<unsigned int *>(static_cast<char *>(page->vaddr) + offset) = next;
    offset = next;
  } while (offset < pool->allocation);
}

static struct dma_page *pool_alloc_page(struct dma_pool *pool, gfp_t mem_flags) {
  struct dma_page *page = static_cast<struct dma_page *>(kmalloc(sizeof(*page), mem_flags & ~__GFP_ZERO));
  if (!page) return nullptr;
  page->vaddr = dma_alloc_coherent(pool->dev, pool->allocation, &page->dma, mem_flags & ~__GFP_ZERO);
  if (!page->vaddr) {
    kfree(page);
    return nullptr;
  }
  pool_initialise_page(pool, page);
  page->in_use = 0;
  page->offset = 0;
  return page;
}

static void pool_free_page(struct dma_pool *pool, struct dma_page *page) {
  list_del(&page->page_list);
  dma_free_coherent(pool->dev, pool->allocation, page->vaddr, page->dma);
  kfree(page);
}

void dma_pool_destroy(struct dma_pool *pool) {
  if (!pool) return;

  mutex_lock(&pools_reg_lock);
  mutex_lock(&pools_lock);
  list_del(&pool->pools);
  bool empty = list_empty(&pool->dev->dma_pools);
  mutex_unlock(&pools_lock);
  if (empty) device_remove_file(pool->dev, &dev_attr_pools);
  mutex_unlock(&pools_reg_lock);

  while (!list_empty(&pool->page_list)) {
    struct dma_page *page = list_first_entry(&pool->page_list, struct dma_page, page_list);
    if (page->in_use) {
      dev_err(pool->dev, "dma_pool_destroy %s, %p busy\n", pool->name, page->vaddr);
      // The device may still use its blocks: leak the memory rather than hand it out again.
      list_del(&page->page_list);
      kfree(page);
    } else {
      pool_free_page(pool, page);
    }
  }
  kfree(pool);
}

void *dma_pool_alloc(struct dma_pool *pool, gfp_t mem_flags, dma_addr_t *handle) {
  unsigned long flags;
  spin_lock_irqsave(&pool->lock, flags);
  struct dma_page *page = nullptr, *p;
  list_for_each_entry(p, &pool->page_list, page_list) {
    if (p->offset < pool->allocation) {
      page = p;
      break;
    }
  }
  if (!page) {
    // A new page may sleep: built without the lock, linked afterwards.
    spin_unlock_irqrestore(&pool->lock, flags);
    page = pool_alloc_page(pool, mem_flags);
    if (!page) return nullptr;
    spin_lock_irqsave(&pool->lock, flags);
    list_add(&page->page_list, &pool->page_list);
  }

  page->in_use++;
  unsigned int offset = page->offset;
  char *retval = static_cast<char *>(page->vaddr) + offset;
  page->offset = *reinterpret_cast<unsigned int *>(retval);
  *handle = page->dma + offset;
  spin_unlock_irqrestore(&pool->lock, flags);

  if (mem_flags & __GFP_ZERO) memset(retval, 0, pool->size);
  return retval;
}

static struct dma_page *pool_find_page(struct dma_pool *pool, dma_addr_t dma) {
  struct dma_page *page;
  list_for_each_entry(page, &pool->page_list, page_list) {
    if (dma < page->dma) continue;
    if ((dma - page->dma) < pool->allocation) return page;
  }
  return nullptr;
}

// Whether offset is where pool_initialise_page put a block: inside each boundary window, blocks
// follow each other from the window's start as long as the next one would not reach the
// boundary.
static bool pool_block_start(struct dma_pool *pool, unsigned long offset) {
  unsigned long r = offset % pool->boundary;
  if (r % pool->size) return false;
  return r == 0 || r + pool->size < pool->boundary;
}

void dma_pool_free(struct dma_pool *pool, void *vaddr, dma_addr_t dma) {
  unsigned long flags;
  spin_lock_irqsave(&pool->lock, flags);
  struct dma_page *page = pool_find_page(pool, dma);
  if (!page) {
    spin_unlock_irqrestore(&pool->lock, flags);
    dev_err(pool->dev, "dma_pool_free %s, %p/%lx (bad dma)\n", pool->name, vaddr, (unsigned long)dma);
    return;
  }
  // The CPU address must be the same block as the bus address: a mismatched pair would thread a
  // foreign address into the free chain.
  unsigned long offset = (unsigned long)(dma - page->dma);
  if (static_cast<char *>(vaddr) != static_cast<char *>(page->vaddr) + offset || !pool_block_start(pool, offset)) {
    spin_unlock_irqrestore(&pool->lock, flags);
    dev_err(pool->dev, "dma_pool_free %s, %p/%lx (bad vaddr)\n", pool->name, vaddr, (unsigned long)dma);
    return;
  }
  page->in_use--;
  *static_cast<unsigned int *>(vaddr) = page->offset;
  page->offset = (unsigned int)offset;
  // Pages stay with the pool until it is destroyed.
  spin_unlock_irqrestore(&pool->lock, flags);
}

static void dmam_pool_release(struct device *, void *res) { dma_pool_destroy(*static_cast<struct dma_pool **>(res)); }

static int dmam_pool_match(struct device *, void *res, void *match_data) {
  return *static_cast<struct dma_pool **>(res) == match_data;
}

struct dma_pool *dmam_pool_create(const char *name, struct device *dev, size_t size, size_t align, size_t allocation) {
  struct dma_pool **ptr = static_cast<struct dma_pool **>(devres_alloc_node(dmam_pool_release, sizeof(*ptr), GFP_KERNEL, -1));
  if (!ptr) return nullptr;
  struct dma_pool *pool = *ptr = dma_pool_create(name, dev, size, align, allocation);
  if (pool)
    devres_add(dev, ptr);
  else
    devres_free(ptr);
  return pool;
}

void dmam_pool_destroy(struct dma_pool *pool) {
  struct device *dev = pool->dev;
  WARN_ON(devres_release(dev, dmam_pool_release, dmam_pool_match, pool));
}
