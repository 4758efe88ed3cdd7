// Buffer heads: the block-sized pieces of a page-cache page that a block file system maps to
// disk blocks, kept as the page's private data.
#pragma once

struct page;

// Page locked: forgets the buffers of bytes [offset, offset + length) (their data is going away);
// when the whole page goes, releases the buffers too if it can.
// Set while buffer heads take more than a tenth of low memory: reclaim then strips them.
extern bool buffer_heads_over_limit;
void block_invalidatepage(struct page *page, unsigned int offset, unsigned int length);

#include <vorex/types.h>

// The mapping a block file system's get_block gives: the state bits, the device block and the
// bytes mapped. (The page-cache side of the record comes with the buffer cache.)
#define BH_Mapped 5
struct buffer_head {
  unsigned long b_state;
  sector_t b_blocknr;
  size_t b_size;
};
static inline bool buffer_mapped(const struct buffer_head *bh) { return (bh->b_state >> BH_Mapped) & 1; }
static inline void map_bh_block(struct buffer_head *bh, sector_t block) {
  bh->b_state |= 1ul << BH_Mapped;
  bh->b_blocknr = block;
}
