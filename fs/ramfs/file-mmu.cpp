// ramfs regular files: the generic page-cache paths, nothing of their own but the placement of
// shared mappings.
#include <vorex/fs.h>
#include <vorex/libfs.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/pagemap.h>
#include <vorex/sched.h>
#include <vorex/splice.h>

#include "internal.h"

namespace {

// Leaves placement of every mapping to the calling process's own address-space policy, passing the
// hint, length, page offset and flags through unchanged, so ramfs adds no alignment of its own.
unsigned long ramfs_mmu_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
                                          unsigned long pgoff, unsigned long flags) {
  return current->mm->get_unmapped_area(file, addr, len, pgoff, flags);
}

}  // namespace

// Seeks, reads, writes, mmap and splice all use the generic page-cache helpers, and fsync has
// nothing to flush.
constinit const struct file_operations ramfs_file_operations = {
    .llseek = generic_file_llseek,
    .read_iter = generic_file_read_iter,
    .write_iter = generic_file_write_iter,
    .mmap = generic_file_mmap,
    .fsync = noop_fsync,
    .get_unmapped_area = ramfs_mmu_get_unmapped_area,
    .splice_write = iter_file_splice_write,
    .splice_read = generic_file_splice_read,
};

// Attribute changes and queries need nothing beyond the inode fields, so the simple helpers serve.
constinit const struct inode_operations ramfs_file_inode_operations = {
    .setattr = simple_setattr,
    .getattr = simple_getattr,
};
