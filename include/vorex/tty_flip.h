// Flip buffers: the queue of received bytes (and their flags) between a driver, which inserts
// them possibly from interrupt context, and the work item that hands them to the discipline.
#pragma once

#include <vorex/atomic.h>
#include <vorex/llist.h>
#include <vorex/mutex.h>
#include <vorex/types.h>
#include <vorex/workqueue.h>

struct tty_port;
struct tty_struct;
struct tty_ldisc;

// The flag byte of each received byte.
#define TTY_NORMAL 0
#define TTY_BREAK 1
#define TTY_FRAME 2
#define TTY_PARITY 3
#define TTY_OVERRUN 4
static_assert(TTY_NORMAL == 0 && TTY_BREAK == 1 && TTY_FRAME == 2 && TTY_PARITY == 3 && TTY_OVERRUN == 4);

#define TTYB_NORMAL 1  // the chunk has no flag area
#define TTYB_ALIGN_MASK 255
#define TTYB_DEFAULT_MEM_LIMIT 65536
// One insertion step: half of what a page leaves beside a chunk header, in 256-byte units.
#define TTY_BUFFER_PAGE 1792

struct tty_buffer {
  union {
    struct tty_buffer *next;
    struct llist_node free;
  };
  int used;
  int size;
  int commit;
  int read;
  int flags;
  unsigned char data[0];  // size characters, then size flag bytes (none in the embedded sentinel)
};

static inline unsigned char *char_buf_ptr(struct tty_buffer *b, int ofs) { return b->data + ofs; }
static inline unsigned char *flag_buf_ptr(struct tty_buffer *b, int ofs) { return b->data + ofs + b->size; }

struct tty_bufhead {
  struct tty_buffer *head;
  struct work_struct work;
  struct mutex lock;
  atomic_t priority;
  struct tty_buffer sentinel;
  struct llist_head free;
  atomic_t mem_used;
  int mem_limit;
  struct tty_buffer *tail;
};

int tty_buffer_request_room(struct tty_port *port, size_t size);
int tty_insert_flip_string_fixed_flag(struct tty_port *port, const unsigned char *chars, char flag, size_t size);
int tty_insert_flip_string_flags(struct tty_port *port, const unsigned char *chars, const char *flags, size_t size);
int tty_prepare_flip_string(struct tty_port *port, unsigned char **chars, size_t size);
void tty_flip_buffer_push(struct tty_port *port);
void tty_schedule_flip(struct tty_port *port);
int tty_buffer_space_avail(struct tty_port *port);
int tty_buffer_set_limit(struct tty_port *port, int limit);

static inline int tty_insert_flip_string(struct tty_port *port, const unsigned char *chars, size_t size) {
  return tty_insert_flip_string_fixed_flag(port, chars, TTY_NORMAL, size);
}
static inline int tty_insert_flip_char(struct tty_port *port, unsigned char ch, char flag) {
  return tty_insert_flip_string_fixed_flag(port, &ch, flag, 1);
}

int tty_ldisc_receive_buf(struct tty_ldisc *ld, const unsigned char *p, const char *f, int count);
void tty_buffer_flush(struct tty_struct *tty, struct tty_ldisc *ld);
void tty_buffer_lock_exclusive(struct tty_port *port);
void tty_buffer_unlock_exclusive(struct tty_port *port);
void tty_buffer_init(struct tty_port *port);
void tty_buffer_free_all(struct tty_port *port);
void tty_buffer_set_lock_subclass(struct tty_port *port);
bool tty_buffer_restart_work(struct tty_port *port);
bool tty_buffer_cancel_work(struct tty_port *port);
bool tty_buffer_flush_work(struct tty_port *port);
// The flush to the discipline, as the work item runs it.
void flush_to_ldisc(struct work_struct *work);
