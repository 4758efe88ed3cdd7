// Planted fault on a real record: an inode's block count changed without its i_lock held.
#include <vorex/fs.h>

void planted_add_blocks(struct inode *inode) { inode->i_blocks += 8; }
