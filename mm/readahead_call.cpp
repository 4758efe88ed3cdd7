// The readahead call: a forced read of a byte range of an open file into the page cache.
//
// On o32 the 64-bit offset arrives in the aligned register pair a2/a3 and the count as the fifth
// argument, on the stack, exactly where the C calling convention puts them for this signature.
#include <vorex/errno.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/mm.h>
#include <vorex/syscalls.h>

extern "C" long sys_readahead(int fd, loff_t offset, size_t count) {
  struct fd f = fdget((unsigned int)fd);
  if (!f.file) return -EBADF;
  long ret = -EBADF;
  if (f.file->f_mode & FM_READ) {
    struct address_space *mapping = f.file->f_mapping;
    ret = -EINVAL;
    if (mapping && mapping->a_ops) {
      // In 64 bits: count 0 at an unaligned offset still names the page holding it.
      unsigned long start = (unsigned long)(offset >> PAGE_SHIFT);
      unsigned long end = (unsigned long)((offset + (loff_t)count - 1) >> PAGE_SHIFT);
      ret = force_page_cache_readahead(mapping, f.file, start, end - start + 1);
    }
  }
  fdput(f);
  return ret;
}
