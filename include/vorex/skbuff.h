// Socket buffers: the part that message builders (netlink attributes) touch.
//
// VX_STANDIN(net/core): only the fields and calls that the attribute writers use, until the network
// subsystem brings the full buffer (head room, shared info, fragments, clones, freeing).
#pragma once

#include <vorex/bug.h>
#include <vorex/gfp.h>
#include <vorex/types.h>

struct sk_buff {
  unsigned char *head;    // start of the buffer
  unsigned char *data;    // start of the data
  unsigned char *tail;    // end of the linear data
  unsigned char *end;     // end of the buffer
  unsigned int len;       // data bytes, linear and paged
  unsigned int data_len;  // paged data bytes
};

static inline bool skb_is_nonlinear(const struct sk_buff *skb) { return skb->data_len != 0; }
static inline unsigned char *skb_tail_pointer(const struct sk_buff *skb) { return skb->tail; }

// Room after the tail; a buffer with paged data cannot grow its linear part.
static inline int skb_tailroom(const struct sk_buff *skb) {
  return skb_is_nonlinear(skb) ? 0 : (int)(skb->end - skb->tail);
}

// Extends the data at the tail by len bytes and returns the start of the added area. The caller
// has checked the room.
static inline void *skb_put(struct sk_buff *skb, unsigned int len) {
  unsigned char *tmp = skb->tail;
  VX_ASSERT(!skb_is_nonlinear(skb) && len <= (size_t)(skb->end - skb->tail));
  skb->tail += len;
  skb->len += len;
  return tmp;
}

// A buffer of `size` linear bytes, empty, or null; freed with kfree_skb (null does nothing).
struct sk_buff *alloc_skb(unsigned int size, gfp_t priority);
void kfree_skb(struct sk_buff *skb);

// True while sockets that may use the memory reserves exist (swap over the network).
bool sk_memalloc_socks();
