// File seals of tmpfs files: fcntl's F_ADD_SEALS and F_GET_SEALS.
//
// A seal can only be added, never removed. The write seal promises the holder that the data no
// longer changes, so it is refused while any writable shared mapping exists and while pages are
// still pinned by I/O that might write into them.
#include <vorex/shmem_fs.h>

#include <vorex/atomic.h>
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/mm.h>
#include <vorex/page-flags.h>
#include <vorex/pagemap.h>
#include <vorex/radix-tree.h>
#include <vorex/rcupdate.h>
#include <vorex/sched.h>
#include <vorex/signal.h>
#include <vorex/spinlock.h>
#include <vorex/swap.h>
#include <vorex/timer.h>

namespace {

constexpr unsigned int F_ALL_SEALS = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
// The page-cache tag that marks pages still pinned; tmpfs mappings use no other tag of this index.
constexpr unsigned int SHMEM_TAG_PINNED = PAGECACHE_TAG_TOWRITE;
constexpr int LAST_SCAN = 4;

// New writable shared mappings are refused from here on (mmap sees a negative count): 0, or
// -EBUSY while one exists.
int mapping_deny_writable(struct address_space *mapping) {
  atomic_t *v = &mapping->i_mmap_writable;
  for (int c = atomic_read(v);;) {
    if (c > 0) return -EBUSY;
    int old = atomic_cmpxchg(v, c, c - 1);
    if (old == c) return 0;
    c = old;
  }
}

void mapping_allow_writable(struct address_space *mapping) { atomic_inc(&mapping->i_mmap_writable); }

// References beyond the page cache's and the mappings' own: someone (direct I/O) holds the page.
bool page_pinned(struct page *page) { return page_count(page) - page_mapcount(page) != 1; }

// Tags every page that is pinned now.
void shmem_tag_pins(struct address_space *mapping) {
  lru_add_drain();
  struct radix_tree_iter iter;
  void **slot;
  rcu_read_lock();
  radix_tree_for_each_slot(slot, &mapping->page_tree, &iter, 0) {
    auto *page = static_cast<struct page *>(radix_tree_deref_slot(slot));
    if (!page || radix_tree_exception(page)) {
      if (radix_tree_deref_retry(page)) slot = radix_tree_iter_retry(&iter);
      continue;  // a swap entry is not pinned by anyone
    }
    if (page_pinned(page)) {
      spin_lock_irq(&mapping->tree_lock);
      radix_tree_tag_set(&mapping->page_tree, iter.index, SHMEM_TAG_PINNED);
      spin_unlock_irq(&mapping->tree_lock);
    }
    if (need_resched()) {
      rcu_read_unlock();
      _cond_resched();
      rcu_read_lock();
      // The tree may have changed meanwhile: end the chunk here, so that the walk looks the
      // next index up anew.
      iter.next_index = iter.index + 1;
      iter.tags = 0;
      slot = nullptr;
    }
  }
  rcu_read_unlock();
}

// Waits (about 150 ms in all) for the tagged pages to be released. 0, or -EBUSY when a page is
// still pinned after the last scan; no tag is left behind either way.
int shmem_wait_for_pins(struct address_space *mapping) {
  shmem_tag_pins(mapping);
  int error = 0;
  for (int scan = 0; scan <= LAST_SCAN; scan++) {
    if (!radix_tree_tagged(&mapping->page_tree, SHMEM_TAG_PINNED)) break;
    if (!scan) {
      lru_add_drain_all();
    } else if (schedule_timeout_killable((1000 << scan) / 200)) {
      scan = LAST_SCAN;  // a fatal signal: this scan is the last
    }
    bool clear = false;
    struct radix_tree_iter iter;
    void **slot;
    rcu_read_lock();
    radix_tree_for_each_tagged(slot, &mapping->page_tree, &iter, 0, SHMEM_TAG_PINNED) {
      auto *page = static_cast<struct page *>(radix_tree_deref_slot(slot));
      if (radix_tree_exception(page)) {
        if (radix_tree_deref_retry(page)) {
          slot = radix_tree_iter_retry(&iter);
          continue;
        }
        page = nullptr;
      }
      clear = !page || !page_pinned(page);
      if (!clear && scan == LAST_SCAN) {
        // Out of patience: report it, and leave no tag for the next attempt.
        error = -EBUSY;
        clear = true;
      }
      if (clear) {
        spin_lock_irq(&mapping->tree_lock);
        radix_tree_tag_clear(&mapping->page_tree, iter.index, SHMEM_TAG_PINNED);
        spin_unlock_irq(&mapping->tree_lock);
      }
    }
    rcu_read_unlock();
  }
  return error;
}

bool is_shmem_file(struct file *file) { return file->f_op == &shmem_file_operations; }

}  // namespace

int shmem_add_seals(struct file *file, unsigned int seals) {
  if (!is_shmem_file(file)) return -EINVAL;
  if (!(file->f_mode & FM_WRITE)) return -EPERM;
  if (seals & ~F_ALL_SEALS) return -EINVAL;

  struct inode *inode = file_inode(file);
  struct shmem_inode *info = SHMEM_I(inode);
  inode_lock(inode);
  int error = 0;
  if (info->seals & F_SEAL_SEAL) {
    error = -EPERM;
  } else {
    if ((seals & F_SEAL_WRITE) && !(info->seals & F_SEAL_WRITE)) {
      error = mapping_deny_writable(file->f_mapping);
      if (!error) {
        error = shmem_wait_for_pins(file->f_mapping);
        if (error) mapping_allow_writable(file->f_mapping);
      }
    }
    if (!error) info->seals |= seals;
  }
  inode_unlock(inode);
  return error;
}

int shmem_get_seals(struct file *file) {
  if (!is_shmem_file(file)) return -EINVAL;
  return (int)SHMEM_I(file_inode(file))->seals;
}

long shmem_fcntl(struct file *file, unsigned int cmd, unsigned long arg) {
  switch (cmd) {
    case F_ADD_SEALS:
      // The seals are an int in the interface: a wider argument is not a set of seals.
      if (arg > 0xffffffffUL) return -EINVAL;
      return shmem_add_seals(file, (unsigned int)arg);
    case F_GET_SEALS:
      return shmem_get_seals(file);
    default:
      return -EINVAL;
  }
}
