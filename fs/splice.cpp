// The splice core: the buffer tables of page-cache, user and kernel pages, putting pages into a
// pipe (splice_to_pipe) and feeding a pipe's buffers to a consumer (__splice_from_pipe).
#include <vorex/splice.h>

#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/gfp.h>
#include <vorex/kernel.h>
#include <vorex/mm.h>
#include <vorex/page-flags.h>
#include <vorex/pagemap.h>
#include <vorex/pipe_fs_i.h>
#include <vorex/sched.h>
#include <vorex/signal.h>
#include <vorex/slab.h>
#include <vorex/swap.h>

#include "pipe_internal.h"

// ---- Buffer tables -------------------------------------------------------------------------------

// Takes a page-cache page out of its file so that the consumer owns it; 0 with the page locked,
// 1 when it must be copied instead.
static int page_cache_pipe_buf_steal(struct pipe_inode_info *, struct pipe_buffer *buf) {
  // Returns 0 with the page still locked when it leaves its file, and 1 with the page unlocked
  // otherwise. A page with no mapping has already left its file, so it takes the copy answer.
  struct page *page = buf->page;
  lock_page(page);
  struct address_space *mapping = page->mapping;
  if (mapping) {
    WARN_ON(!PageUptodate(page));
    wait_on_page_writeback(page);
    // Private data on the page must be released before the page can leave its mapping. If that
    // fails, the page stays in the file and the consumer copies.
    if (PagePrivate(page) && !try_to_release_page(page, GFP_KERNEL)) goto out_unlock;
    if (remove_mapping(mapping, page)) {
      // The LRU flag set here on success is cleared again by page_cache_pipe_buf_release.
      buf->flags |= PIPE_BUF_FLAG_LRU;
      return 0;
    }
  }
out_unlock:
  unlock_page(page);
  return 1;
}

static void page_cache_pipe_buf_release(struct pipe_inode_info *, struct pipe_buffer *buf) {
  // Drops the buffer's page reference and clears any LRU flag a successful steal set, so a reused
  // record carries no stale flag.
  put_page(buf->page);
  buf->flags &= ~PIPE_BUF_FLAG_LRU;
}

// The page may still be being read: wait for it, and tell a truncated page from a failed read.
static int page_cache_pipe_buf_confirm(struct pipe_inode_info *, struct pipe_buffer *buf) {
  struct page *page = buf->page;
  // Fast path: an up-to-date page needs neither the lock nor a check of its mapping.
  if (PageUptodate(page)) return 0;
  // Taking the lock waits out a read still in progress. Afterwards, a lost mapping gives -ENODATA,
  // which splice_from_pipe_feed treats as end of data. A page still not up to date gives -EIO.
  lock_page(page);
  int err = 0;
  if (!page->mapping)
    err = -ENODATA;
  else if (!PageUptodate(page))
    err = -EIO;
  unlock_page(page);
  return err;
}

// Page-cache buffers are never merged with later data (can_merge 0). Their steal may detach the
// page from its file.
constinit const struct pipe_buf_operations page_cache_pipe_buf_ops = {
    .can_merge = 0,
    .confirm = page_cache_pipe_buf_confirm,
    .release = page_cache_pipe_buf_release,
    .steal = page_cache_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

// Only pages the user gave away (SPLICE_F_GIFT) may be taken over.
static int user_page_pipe_buf_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf) {
  if (!(buf->flags & PIPE_BUF_FLAG_GIFT)) return 1;
  buf->flags |= PIPE_BUF_FLAG_LRU;
  return generic_pipe_buf_steal(pipe, buf);
}

// User pages share the page-cache release, which also clears the LRU flag, but confirm with the
// generic routine instead of waiting on a file read.
constinit const struct pipe_buf_operations user_page_pipe_buf_ops = {
    .can_merge = 0,
    .confirm = generic_pipe_buf_confirm,
    .release = page_cache_pipe_buf_release,
    .steal = user_page_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

constinit const struct pipe_buf_operations default_pipe_buf_ops = {
    .can_merge = 0,
    .confirm = generic_pipe_buf_confirm,
    .release = generic_pipe_buf_release,
    .steal = generic_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

// Identical to default_pipe_buf_ops except for steal, which goes to generic_pipe_buf_nosteal.
constinit const struct pipe_buf_operations nosteal_pipe_buf_ops = {
    .can_merge = 0,
    .confirm = generic_pipe_buf_confirm,
    .release = generic_pipe_buf_release,
    .steal = generic_pipe_buf_nosteal,
    .get = generic_pipe_buf_get,
};

// ---- Descriptors ---------------------------------------------------------------------------------

void spd_release_page(struct splice_pipe_desc *spd, unsigned int i) { put_page(spd->pages[i]); }

// The stack arrays hold PIPE_DEF_BUFFERS entries; a larger ring needs arrays of its size.
int splice_grow_spd(const struct pipe_inode_info *pipe, struct splice_pipe_desc *spd) {
  // One snapshot of the ring size serves both the decision and nr_pages_max, so splice_grow_spd
  // and splice_shrink_spd agree on whether the arrays were replaced.
  unsigned int buffers = READ_ONCE(pipe->buffers);
  spd->nr_pages_max = buffers;
  if (buffers <= PIPE_DEF_BUFFERS) return 0;
  spd->pages = (struct page **)kmalloc_array(buffers, sizeof(struct page *), GFP_KERNEL);
  spd->partial = (struct partial_page *)kmalloc_array(buffers, sizeof(struct partial_page), GFP_KERNEL);
  // Both arrays or neither: on a failure, freeing both covers whichever one was allocated.
  if (spd->pages && spd->partial) return 0;
  kfree(spd->pages);
  kfree(spd->partial);
  return -ENOMEM;
}

void splice_shrink_spd(struct splice_pipe_desc *spd) {
  // Only arrays that splice_grow_spd allocated are freed. At or below PIPE_DEF_BUFFERS the
  // descriptor still points at the caller's stack arrays.
  if (spd->nr_pages_max <= PIPE_DEF_BUFFERS) return;
  kfree(spd->pages);
  kfree(spd->partial);
}

// ---- Into a pipe ---------------------------------------------------------------------------------

ssize_t splice_to_pipe(struct pipe_inode_info *pipe, struct splice_pipe_desc *spd) {
  // spd_pages keeps the original count, because spd->nr_pages is decremented as pages are placed.
  unsigned int spd_pages = (unsigned int)spd->nr_pages;
  ssize_t ret = 0;
  bool do_wakeup = false;
  unsigned int page_nr = 0;

  // With no pages, returns 0 without locking the pipe.
  if (!spd_pages) return 0;
  pipe_lock(pipe);
  for (;;) {
    // With no readers, SIGPIPE is raised. -EPIPE is returned only if nothing was placed, so a
    // partial transfer still reports its bytes.
    if (!pipe->readers) {
      send_sig(SIGPIPE, current, 0);
      if (!ret) ret = -EPIPE;
      break;
    }
    // The slot is counted nrbufs on from curbuf around the ring, e.g. curbuf 14 and nrbufs 3 in 16
    // slots gives slot 1.
    if (pipe->nrbufs < pipe->buffers) {
      struct pipe_buffer *buf = pipe->bufs + pipe_slot(pipe->curbuf, pipe->nrbufs, pipe->buffers);
      buf->page = spd->pages[page_nr];
      buf->offset = spd->partial[page_nr].offset;
      buf->len = spd->partial[page_nr].len;
      buf->private_ = spd->partial[page_nr].private_;
      buf->ops = spd->ops;
      // Only the gift flag passes from the descriptor to the buffer. user_page_pipe_buf_steal
      // checks it before allowing a takeover.
      buf->flags = (spd->flags & SPLICE_F_GIFT) ? PIPE_BUF_FLAG_GIFT : 0;
      pipe->nrbufs++;
      page_nr++;
      ret += buf->len;
      // Readers are woken only when the pipe has open files, and only after unlocking.
      if (pipe->files) do_wakeup = true;
      // The loop stops once every page is placed and goes on while slots remain. A ring that has
      // just filled ends the call with a partial count instead of waiting.
      if (!--spd->nr_pages) break;
      if (pipe->nrbufs < pipe->buffers) continue;
      break;
    }
    // Reached only while nothing has been placed, since a pass that places a page either continues
    // with room left or breaks.
    int err = pipe_wait_for_room(pipe, spd->flags & SPLICE_F_NONBLOCK, &do_wakeup);
    if (err) {
      if (!ret) ret = err;
      break;
    }
  }
  // After unlocking, pages never placed are released through spd_release, so none stays with the
  // caller. For example, 5 pages with room for 3 releases pages 3 and 4.
  pipe_unlock(pipe);
  if (do_wakeup) pipe_wakeup_readers(pipe);

  while (page_nr < spd_pages) spd->spd_release(spd, page_nr++);
  return ret;
}

// ---- Out of a pipe -------------------------------------------------------------------------------

int splice_from_pipe_next(struct pipe_inode_info *pipe, struct splice_desc *sd) {
  // Returns 1 when a buffer is ready, 0 for end of data, or a negative errno. A pending signal
  // stops the call even when buffers are queued.
  if (signal_pending(current)) return -ERESTARTSYS;
  while (!pipe->nrbufs) {
    if (!pipe->writers) return 0;
    // Once something was spliced, it returns instead of waiting, unless a writer is waiting to add
    // more.
    if (!pipe->waiting_writers && sd->num_spliced) return 0;
    if (sd->flags & SPLICE_F_NONBLOCK) return -EAGAIN;
    if (signal_pending(current)) return -ERESTARTSYS;
    // Before sleeping, writers are woken for the slots freed so far, so they can refill the pipe
    // this call waits on.
    if (sd->need_wakeup) {
      pipe_wakeup_writers(pipe);
      sd->need_wakeup = false;
    }
    pipe_wait(pipe);
  }
  return 1;
}

// The writer wakeup is deferred through need_wakeup to the next wait or the end of
// __splice_from_pipe.
void splice_consume_buf(struct pipe_inode_info *pipe, struct pipe_buffer *buf, struct splice_desc *sd) {
  pipe_buf_release(pipe, buf);
  pipe->curbuf = pipe_slot(pipe->curbuf, 1, pipe->buffers);
  pipe->nrbufs--;
  if (pipe->files) sd->need_wakeup = true;
}

// Feeds buffers to the actor: 0 to go on waiting, 1 when the transfer is complete, or a
// negative errno (-ENODATA of a truncated page counts as the end of the data).
static int splice_from_pipe_feed(struct pipe_inode_info *pipe, struct splice_desc *sd, splice_actor *actor) {
  while (pipe->nrbufs) {
    struct pipe_buffer *buf = pipe->bufs + pipe->curbuf;
    // One actor call covers at most the rest of this buffer and of the requested total, e.g.
    // buf->len 4096 and total_len 1000 gives sd->len 1000.
    sd->len = min(buf->len, sd->total_len);
    int ret = pipe_buf_confirm(pipe, buf);
    // A truncated page returns 0, which ends __splice_from_pipe with what was already spliced.
    if (unlikely(ret)) return ret == -ENODATA ? 0 : ret;
    ret = actor(pipe, buf, sd);
    // The actor returns the bytes it consumed. A short count leaves the remainder queued with its
    // offset advanced.
    if (ret <= 0) return ret;
    buf->offset += (unsigned int)ret;
    buf->len -= (unsigned int)ret;
    sd->num_spliced += (size_t)ret;
    sd->len -= (unsigned int)ret;
    sd->pos += ret;
    sd->total_len -= (unsigned int)ret;
    if (!buf->len) splice_consume_buf(pipe, buf, sd);
    // Requested total reached: returning 0 stops the loop in __splice_from_pipe.
    if (!sd->total_len) return 0;
  }
  // Ring emptied with bytes still wanted: 1 sends __splice_from_pipe back to wait for more.
  return 1;
}

ssize_t __splice_from_pipe(struct pipe_inode_info *pipe, struct splice_desc *sd, splice_actor *actor) {
  int ret;
  sd->num_spliced = 0;
  sd->need_wakeup = false;
  for (;;) {
    // Yields between rounds so that a long transfer does not hold the CPU.
    _cond_resched();
    ret = splice_from_pipe_next(pipe, sd);
    if (ret <= 0) break;
    ret = splice_from_pipe_feed(pipe, sd, actor);
    if (ret <= 0) break;
  }
  if (sd->need_wakeup) pipe_wakeup_writers(pipe);
  // Spliced bytes win over a later error, e.g. 3000 bytes followed by -ERESTARTSYS returns 3000.
  // With none spliced, the result is 0 for end of data or the errno.
  return sd->num_spliced ? (ssize_t)sd->num_spliced : ret;
}

ssize_t splice_from_pipe(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
                         unsigned int flags, splice_actor *actor) {
  struct splice_desc sd = {};
  // The transfer starts at *ppos and writes into `out` through the actor, all under the pipe lock.
  sd.total_len = (unsigned int)len;
  sd.flags = flags;
  sd.pos = *ppos;
  sd.u.file = out;
  pipe_lock(pipe);
  ssize_t ret = __splice_from_pipe(pipe, &sd, actor);
  pipe_unlock(pipe);
  return ret;
}
