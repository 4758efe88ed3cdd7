// The space an inode holds, as file systems count it while they allocate: 512-byte blocks and a
// remainder that stays below 512.
#include <vorex/fs.h>
#include <vorex/spinlock.h>
#include <vorex/stat.h>

void __inode_add_bytes(struct inode *inode, loff_t bytes) {
  inode->i_blocks += (u64)bytes >> 9;
  unsigned int rest = inode->i_bytes + (unsigned int)(bytes & 511);
  if (rest >= 512) {
    inode->i_blocks++;
    rest -= 512;
  }
  inode->i_bytes = (unsigned short)rest;
}

void inode_add_bytes(struct inode *inode, loff_t bytes) {
  spin_lock(&inode->i_lock);
  __inode_add_bytes(inode, bytes);
  spin_unlock(&inode->i_lock);
}

void __inode_sub_bytes(struct inode *inode, loff_t bytes) {
  inode->i_blocks -= (u64)bytes >> 9;
  unsigned int part = (unsigned int)(bytes & 511);
  if (inode->i_bytes < part) {
    inode->i_blocks--;
    inode->i_bytes = (unsigned short)(inode->i_bytes + 512);
  }
  inode->i_bytes = (unsigned short)(inode->i_bytes - part);
}

void inode_sub_bytes(struct inode *inode, loff_t bytes) {
  spin_lock(&inode->i_lock);
  __inode_sub_bytes(inode, bytes);
  spin_unlock(&inode->i_lock);
}

loff_t inode_get_bytes(struct inode *inode) {
  spin_lock(&inode->i_lock);
  loff_t ret = (loff_t)((inode->i_blocks << 9) + inode->i_bytes);
  spin_unlock(&inode->i_lock);
  return ret;
}

// For an inode nobody else can see yet: no lock.
void inode_set_bytes(struct inode *inode, loff_t bytes) VX_NO_THREAD_SAFETY_ANALYSIS {
  inode->i_blocks = (u64)bytes >> 9;
  inode->i_bytes = (unsigned short)(bytes & 511);
}
