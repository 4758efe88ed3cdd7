// Buffer heads: the block-sized pieces of a page-cache page that a block file system maps to
// disk blocks, kept as the page's private data.
#pragma once

struct page;

// Page locked: forgets the buffers of bytes [offset, offset + length) (their data is going away);
// when the whole page goes, releases the buffers too if it can.
// Set while buffer heads take more than a tenth of low memory: reclaim then strips them.
extern bool buffer_heads_over_limit;
void block_invalidatepage(struct page *page, unsigned int offset, unsigned int length);
