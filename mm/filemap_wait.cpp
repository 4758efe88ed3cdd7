// Page locks and waits on a page's flags.
//
// A page has no wait queue of its own: waiters sleep on one of its zone's hashed queues, keyed by
// (address of the flags word, bit), and a wake-up on a shared queue wakes only the waiters whose
// key matches. Lock waits are exclusive (one waiter takes the lock per unlock); flag waits are not.
#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/jiffies.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mmzone.h>
#include <vorex/page-flags.h>
#include <vorex/pagemap.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/signal.h>
#include <vorex/swap.h>
#include <vorex/wait.h>
#include <vorex/writeback.h>

// Golden-ratio multiplier of the 32-bit hash.
#define GOLDEN_RATIO_32 0x61C88647u

struct wait_queue_head *page_waitqueue(struct page *page) {
  const struct zone *zone = page_zone(page);
  u32 hash = (u32)(unsigned long)page * GOLDEN_RATIO_32;
  return &zone->wait_table[zone->wait_table_bits ? hash >> (32 - zone->wait_table_bits) : 0];
}

void add_page_wait_queue(struct page *page, struct wait_queue_entry *waiter) {
  struct wait_queue_head *q = page_waitqueue(page);
  unsigned long flags;
  spin_lock_irqsave(&q->lock, flags);
  __add_wait_queue(q, waiter);
  spin_unlock_irqrestore(&q->lock, flags);
}

static void init_page_wait(struct wait_bit_queue *wbq, struct page *page, int bit_nr) {
  wbq->key = {&page->flags, bit_nr, 0};
  wbq->wait.flags = 0;
  wbq->wait.priv = current;
  wbq->wait.func = wake_bit_function;
  INIT_LIST_HEAD(&wbq->wait.task_list);
}

static void wake_up_page(struct page *page, int bit) { __wake_up_bit(page_waitqueue(page), &page->flags, bit); }

void __lock_page(struct page *page) {
  struct page *head = compound_head(page);
  struct wait_bit_queue wbq;
  init_page_wait(&wbq, head, PG_locked);
  (void)__wait_on_bit_lock(page_waitqueue(head), &wbq, bit_wait_io, TASK_UNINTERRUPTIBLE);
}

int __lock_page_killable(struct page *page) {
  struct page *head = compound_head(page);
  struct wait_bit_queue wbq;
  init_page_wait(&wbq, head, PG_locked);
  return __wait_on_bit_lock(page_waitqueue(head), &wbq, bit_wait_io, TASK_KILLABLE);
}

void unlock_page(struct page *page) {
  page = compound_head(page);
  BUG_ON(!PageLocked(page));
  // Release order: what was done under the lock is seen before the bit is clear.
  __atomic_fetch_and(&page->flags, ~(1u << PG_locked), __ATOMIC_RELEASE);
  // The waker's barrier pairs with the one a waiter issues after queueing itself.
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  wake_up_page(page, PG_locked);
}

void wait_on_page_bit(struct page *page, int bit_nr) {
  if (!page_flag_test(page, bit_nr)) return;
  struct wait_bit_queue wbq;
  init_page_wait(&wbq, page, bit_nr);
  (void)__wait_on_bit(page_waitqueue(page), &wbq, bit_wait_io, TASK_UNINTERRUPTIBLE);
}

int wait_on_page_bit_killable(struct page *page, int bit_nr) {
  if (!page_flag_test(page, bit_nr)) return 0;
  struct wait_bit_queue wbq;
  init_page_wait(&wbq, page, bit_nr);
  return __wait_on_bit(page_waitqueue(page), &wbq, bit_wait_io, TASK_KILLABLE);
}

int wait_on_page_bit_killable_timeout(struct page *page, int bit_nr, unsigned long timeout) {
  struct wait_bit_queue wbq;
  init_page_wait(&wbq, page, bit_nr);
  wbq.key.timeout = jiffies + timeout;
  if (!page_flag_test(page, bit_nr)) return 0;
  return __wait_on_bit(page_waitqueue(page), &wbq, bit_wait_io_timeout, TASK_KILLABLE);
}

int __lock_page_or_retry(struct page *page, struct mm_struct *mm, unsigned int flags) {
  if (flags & FAULT_FLAG_ALLOW_RETRY) {
    // The caller keeps the mmap lock and retries without waiting.
    if (flags & FAULT_FLAG_RETRY_NOWAIT) return 0;
    up_read(&mm->mmap_sem);
    if (flags & FAULT_FLAG_KILLABLE)
      (void)wait_on_page_bit_killable(compound_head(page), PG_locked);
    else
      wait_on_page_locked(page);
    return 0;
  }
  if (flags & FAULT_FLAG_KILLABLE) {
    if (lock_page_killable(page)) {
      up_read(&mm->mmap_sem);
      return 0;
    }
  } else {
    lock_page(page);
  }
  return 1;
}

void end_page_writeback(struct page *page) {
  // Reclaim wanted this page freed once written: let it meet the page first.
  if (PageReclaim(page)) {
    ClearPageReclaim(page);
    rotate_reclaimable_page(page);
  }
  if (!test_clear_page_writeback(page)) BUG_ON(1);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  wake_up_page(page, PG_writeback);
}

void page_endio(struct page *page, bool is_write, int err) {
  if (!is_write) {
    if (!err) {
      __atomic_thread_fence(__ATOMIC_RELEASE);
      SetPageUptodate(page);
    } else {
      ClearPageUptodate(page);
      SetPageError(page);
    }
    unlock_page(page);
  } else {
    if (err) {
      SetPageError(page);
      if (page->mapping) mapping_set_error(page->mapping, err);
    }
    end_page_writeback(page);
  }
}
