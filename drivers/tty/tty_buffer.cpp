// Flip buffers. One producer per port (the driver) appends to the tail without a lock, possibly
// in interrupt context; one consumer (the flush work, under buf->lock) reads from the head.
// Bytes become visible to the consumer only through the release stores of `commit` and `next`.
#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/kernel.h>
#include <vorex/slab.h>
#include <vorex/string.h>
#include <vorex/tty.h>

namespace {

// Chunks of this capacity or less are recycled through the port's free list instead of going back
// to the allocator; the embedded size-0 sentinel is the only smaller buffer.
constexpr int kMinSize = 256;

// Pairs with store_release: a reader that acquires `commit` or `next` also sees every byte the
// producer wrote before the matching release store.
template <typename T> T load_acquire(const T *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
template <typename T> void store_release(T *p, T v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

// Empties a chunk for reuse at the given capacity; `commit` and `read` restart at 0, so no stale
// bytes look unread.
void tty_buffer_reset(struct tty_buffer *p, size_t size) {
  p->used = 0;
  p->size = int(size);
  p->next = nullptr;
  p->commit = 0;
  p->read = 0;
  p->flags = 0;
}

// Rounds the request up to the alignment. A request that fits in kMinSize reuses a recycled chunk
// if one is free; otherwise a new chunk is allocated, holding a character area and an equally
// large flag area (hence 2 * size). Each chunk handed out adds its capacity to mem_used. Returns
// null when over the limit or out of memory.
struct tty_buffer *tty_buffer_alloc(struct tty_port *port, size_t size) {
  struct tty_bufhead *buf = &port->buf;
  struct tty_buffer *p = nullptr;
  size = (size + TTYB_ALIGN_MASK) & ~size_t(TTYB_ALIGN_MASK);
  if (size <= size_t(kMinSize)) {
    struct llist_node *free = llist_del_first(&buf->free);
    if (free) {
      p = container_of(free, struct tty_buffer, free);
      // A recycled chunk is reset to kMinSize even when less was asked, and it is taken without
      // checking mem_limit.
      tty_buffer_reset(p, kMinSize);
      atomic_add(kMinSize, &buf->mem_used);
      return p;
    }
  }
  // Over the limit: no new chunks until the consumer frees some.
  if (atomic_read(&buf->mem_used) > buf->mem_limit) return nullptr;
  // GFP_ATOMIC, since the producer may be running in interrupt context.
  p = static_cast<struct tty_buffer *>(kmalloc(sizeof(struct tty_buffer) + 2 * size, GFP_ATOMIC));
  if (!p) return nullptr;
  tty_buffer_reset(p, size);
  atomic_add(int(size), &buf->mem_used);
  return p;
}

void tty_buffer_free(struct tty_port *port, struct tty_buffer *b) {
  struct tty_bufhead *buf = &port->buf;
  // Undoes the accounting of tty_buffer_alloc. Large chunks go back to the allocator; minimum-size
  // ones go to the free list for the next small request.
  WARN_ON(atomic_sub_return(b->size, &buf->mem_used) < 0);
  if (b->size > kMinSize)
    kfree(b);
  else if (b->size > 0)
    llist_add(&b->free, &buf->free);
  // The size-0 sentinel is embedded in the port and stays.
}

// Makes sure the tail can take `size` more bytes of the given kind, adding a new tail if needed.
// Returns size when room exists or was added. If the allocation fails, it returns 0 for a kind
// change and otherwise the room still left, which may be less than asked.
int __tty_buffer_request_room(struct tty_port *port, size_t size, int flags) {
  struct tty_bufhead *buf = &port->buf;
  struct tty_buffer *b = buf->tail, *n;
  // A TTYB_NORMAL chunk has no flag bytes, so its whole 2 * size area holds characters. Example
  // with size 256: a NORMAL chunk with used 300 has 212 left; a flagged one with used 200 has 56.
  int left = (b->flags & TTYB_NORMAL) ? 2 * b->size - b->used : b->size - b->used;
  // A flagged tail can take NORMAL data, because callers fill its flags. A NORMAL tail has no flag
  // area, so flagged data forces a new chunk.
  bool change = (b->flags & TTYB_NORMAL) && !(flags & TTYB_NORMAL);
  if (change || left < int(size)) {
    n = tty_buffer_alloc(port, size);
    if (!n) return change ? 0 : left;
    n->flags = flags;
    buf->tail = n;
    // Publish the old tail's last bytes before the consumer may move past it.
    store_release(&b->commit, b->used);
    // `commit` is stored before `next`, so a consumer that sees the new chunk also sees the old
    // chunk's final commit; flush_to_ldisc depends on this order.
    store_release(&b->next, n);
    return int(size);
  }
  return int(size);
}

}  // namespace

int tty_buffer_request_room(struct tty_port *port, size_t size) { return __tty_buffer_request_room(port, size, 0); }

// Copies `size` characters that all carry one flag, in pieces of at most TTY_BUFFER_PAGE, each
// into the current tail. It stops early when no room can be found and returns the number copied,
// which may be less than size. The bytes stay invisible to the consumer until a push or a new
// chunk commits them.
int tty_insert_flip_string_fixed_flag(struct tty_port *port, const unsigned char *chars, char flag, size_t size) {
  size_t copied = 0;
  do {
    size_t goal = min(size - copied, size_t(TTY_BUFFER_PAGE));
    // Only TTY_NORMAL data may go into a flagless chunk.
    int flags = (flag == TTY_NORMAL) ? TTYB_NORMAL : 0;
    int space = __tty_buffer_request_room(port, goal, flags);
    struct tty_buffer *tb = port->buf.tail;
    if (space <= 0) break;
    size_t n = min(size_t(space), goal);
    memcpy(char_buf_ptr(tb, tb->used), chars, n);
    // A flagged tail receiving this data needs its flag bytes written explicitly.
    if (!(tb->flags & TTYB_NORMAL)) memset(flag_buf_ptr(tb, tb->used), flag, n);
    tb->used += int(n);
    copied += n;
    chars += n;
  } while (copied < size);
  return int(copied);
}

// Like the fixed-flag form, but with one flag byte per character. Requesting kind 0 means every
// chunk written here has a flag area.
int tty_insert_flip_string_flags(struct tty_port *port, const unsigned char *chars, const char *flags, size_t size) {
  size_t copied = 0;
  do {
    size_t goal = min(size - copied, size_t(TTY_BUFFER_PAGE));
    int space = tty_buffer_request_room(port, goal);
    struct tty_buffer *tb = port->buf.tail;
    if (space <= 0) break;
    size_t n = min(size_t(space), goal);
    memcpy(char_buf_ptr(tb, tb->used), chars, n);
    memcpy(flag_buf_ptr(tb, tb->used), flags, n);
    tb->used += int(n);
    copied += n;
    chars += n;
    flags += n;
  } while (copied < size);
  return int(copied);
}

// Reserves room in the tail and hands the caller a pointer to fill. The bytes count as used at
// once, so the caller must write them all before the next push. Returns the reserved count; when
// it is 0 or less, *chars is left untouched.
int tty_prepare_flip_string(struct tty_port *port, unsigned char **chars, size_t size) {
  int space = __tty_buffer_request_room(port, size, TTYB_NORMAL);
  if (space > 0) {
    struct tty_buffer *tb = port->buf.tail;
    *chars = char_buf_ptr(tb, tb->used);
    // In a flagged tail the reserved characters are marked TTY_NORMAL.
    if (!(tb->flags & TTYB_NORMAL)) memset(flag_buf_ptr(tb, tb->used), TTY_NORMAL, space);
    tb->used += space;
  }
  return space;
}

// Publishes everything written to the tail so far, then schedules flush_to_ldisc. The release
// store orders the data before the work can read it.
void tty_flip_buffer_push(struct tty_port *port) {
  struct tty_bufhead *buf = &port->buf;
  store_release(&buf->tail->commit, buf->tail->used);
  queue_work(system_unbound_wq, &buf->work);
}

void tty_schedule_flip(struct tty_port *port) { tty_flip_buffer_push(port); }

// Clamped at 0: allocation checks the limit only before adding a chunk, and recycled chunks skip
// the check, so mem_used can exceed mem_limit.
int tty_buffer_space_avail(struct tty_port *port) {
  int space = port->buf.mem_limit - atomic_read(&port->buf.mem_used);
  return max(space, 0);
}

// Limits below one minimum chunk are refused with -EINVAL.
int tty_buffer_set_limit(struct tty_port *port, int limit) {
  if (limit < kMinSize) return -EINVAL;
  port->buf.mem_limit = limit;
  return 0;
}

// Hands `count` bytes to the discipline and returns how many it took. receive_buf2 reports that
// itself. The older receive_buf gets at most receive_room bytes and all of them count as taken, so
// a full discipline yields 0.
int tty_ldisc_receive_buf(struct tty_ldisc *ld, const unsigned char *p, const char *f, int count) {
  if (ld->ops->receive_buf2) return ld->ops->receive_buf2(ld->tty, p, f, count);
  count = min(count, int(ld->tty->receive_room));
  if (count && ld->ops->receive_buf) ld->ops->receive_buf(ld->tty, p, f, count);
  return count;
}

namespace {
// The flag pointer stays null for a NORMAL chunk, which has no flag area.
int receive_buf(struct tty_ldisc *ld, struct tty_buffer *head, int count) {
  unsigned char *p = char_buf_ptr(head, head->read);
  const char *f = nullptr;
  if (!(head->flags & TTYB_NORMAL)) f = reinterpret_cast<const char *>(flag_buf_ptr(head, head->read));
  return tty_ldisc_receive_buf(ld, p, f, count);
}
}  // namespace

// Work function. It moves committed bytes from the head chunk to the discipline until none are
// left, the discipline takes nothing, or a priority user wants the lock. Drained chunks that have
// a successor are freed; the last one stays, since the producer may still be filling it.
void flush_to_ldisc(struct work_struct *work) {
  struct tty_port *port = container_of(work, struct tty_port, buf.work);
  struct tty_bufhead *buf = &port->buf;
  struct tty_struct *tty = READ_ONCE(port->itty);
  if (!tty) return;
  struct tty_ldisc *disc = tty_ldisc_ref(tty);
  if (!disc) return;  // a switch or hangup restarts the work when it is done
  mutex_lock(&buf->lock);
  for (;;) {
    struct tty_buffer *head = buf->head;
    // A flush or an exclusive user wants the buffers: yield at once.
    if (atomic_read(&buf->priority)) break;
    // `next` is read before `commit`. Because the producer stores commit first, a non-null next
    // means the commit read afterwards is final, so a zero count then really means the chunk is
    // drained and may be freed.
    struct tty_buffer *next = load_acquire(&head->next);
    int count = load_acquire(&head->commit) - head->read;
    if (!count) {
      if (!next) break;
      buf->head = next;
      tty_buffer_free(port, head);
      continue;
    }
    int took = receive_buf(disc, head, count);
    // A discipline that took nothing is full; the remaining bytes wait for the next run of the
    // work.
    if (!took) break;
    head->read += took;
  }
  mutex_unlock(&buf->lock);
  tty_ldisc_deref(disc);
}

// Drops all pending input. priority is raised before taking the lock, so a running flush_to_ldisc
// leaves its loop and releases the lock soon. Chunks with a successor are freed. The last chunk is
// only marked read up to its commit, so bytes written but not yet committed survive.
void tty_buffer_flush(struct tty_struct *tty, struct tty_ldisc *ld) {
  struct tty_port *port = tty->port;
  struct tty_bufhead *buf = &port->buf;
  atomic_inc(&buf->priority);
  mutex_lock(&buf->lock);
  // Everything committed is dropped; the producer's current tail stays where it is.
  struct tty_buffer *next;
  while ((next = load_acquire(&buf->head->next)) != nullptr) {
    tty_buffer_free(port, buf->head);
    buf->head = next;
  }
  buf->head->read = load_acquire(&buf->head->commit);
  if (ld && ld->ops->flush_buffer) ld->ops->flush_buffer(tty);
  atomic_dec(&buf->priority);
  mutex_unlock(&buf->lock);
}

// Takes the buffers for the caller alone; the raised priority makes the work give the lock up.
// Paired with tty_buffer_unlock_exclusive.
void tty_buffer_lock_exclusive(struct tty_port *port) {
  atomic_inc(&port->buf.priority);
  mutex_lock(&port->buf.lock);
}

void tty_buffer_unlock_exclusive(struct tty_port *port) {
  struct tty_bufhead *buf = &port->buf;
  // Checked while the lock is still held. If committed bytes went unread meanwhile, the work is
  // queued again, because it may have yielded to this caller.
  bool restart = buf->head->commit != buf->head->read;
  atomic_dec(&buf->priority);
  mutex_unlock(&buf->lock);
  if (restart) queue_work(system_unbound_wq, &buf->work);
}

// An empty port has head and tail on the embedded size-0 sentinel. The first request for room
// replaces it as tail, since it has no room.
void tty_buffer_init(struct tty_port *port) {
  struct tty_bufhead *buf = &port->buf;
  mutex_init(&buf->lock);
  tty_buffer_reset(&buf->sentinel, 0);
  buf->head = &buf->sentinel;
  buf->tail = &buf->sentinel;
  init_llist_head(&buf->free);
  atomic_set(&buf->mem_used, 0);
  atomic_set(&buf->priority, 0);
  INIT_WORK(&buf->work, flush_to_ldisc);
  buf->mem_limit = TTYB_DEFAULT_MEM_LIMIT;
}

// Frees every chunk reachable from head, skipping the sentinel by its size 0, and every recycled
// chunk. It then returns the port to the state tty_buffer_init set, keeping mem_limit.
void tty_buffer_free_all(struct tty_port *port) {
  struct tty_bufhead *buf = &port->buf;
  struct tty_buffer *p;
  while ((p = buf->head) != nullptr) {
    buf->head = p->next;
    if (p->size > 0) kfree(p);
  }
  struct llist_node *llist = llist_del_all(&buf->free);
  while (llist) {
    struct llist_node *n = llist->next;
    kfree(container_of(llist, struct tty_buffer, free));
    llist = n;
  }
  tty_buffer_reset(&buf->sentinel, 0);
  buf->head = &buf->sentinel;
  buf->tail = &buf->sentinel;
  atomic_set(&buf->mem_used, 0);
}

void tty_buffer_set_lock_subclass(struct tty_port *) {}

bool tty_buffer_restart_work(struct tty_port *port) { return queue_work(system_unbound_wq, &port->buf.work); }
bool tty_buffer_cancel_work(struct tty_port *port) { return cancel_work_sync(&port->buf.work); }
bool tty_buffer_flush_work(struct tty_port *port) { return flush_work(&port->buf.work); }
