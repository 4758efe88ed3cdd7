// Character major 1: physical and kernel memory, the null, zero and full devices, the two random
// devices and the kernel log. One open routine dispatches on the minor.
#include <vorex/capability.h>
#include <vorex/device.h>
#include <vorex/bug.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/fs.h>
#include <vorex/gfp.h>
#include <vorex/init.h>
#include <vorex/kernel.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mman.h>
#include <vorex/mmzone.h>
#include <vorex/poll.h>
#include <vorex/printk.h>
#include <vorex/random.h>
#include <vorex/root_dev.h>
#include <vorex/sched.h>
#include <vorex/signal.h>
#include <vorex/splice.h>
#include <vorex/tlmd_coherent.h>
#include <vorex/tty.h>
#include <vorex/uaccess.h>
#include <vorex/uio.h>
#include <vorex/vmalloc.h>
#include <asm/pgtable.h>
#include <asm/pgtable-bits.h>

#include "../../kernel/printk/devkmsg.h"

// Character major shared by all the entries in devlist below; memory_open picks the device by
// minor.
#define MEM_MAJOR 1
// read_mem treats offsets at or above this as end of file, while write_mem refuses them with
// -EFBIG.
#define FOUR_GB (1ull << 32)

// Returns the bytes from start to the end of its page, capped at size, so each copy stays inside
// one page. With PAGE_SIZE 4096, start 0x1ff0 and size 100 give 16, and start 0x2000 and size 100
// give 100.
static inline unsigned long size_inside_page(unsigned long start, unsigned long size) {
  unsigned long sz = PAGE_SIZE - (start & (PAGE_SIZE - 1));
  return size < sz ? size : sz;
}

// Physical address just past the directly mapped memory; every /dev/mem read or write must end at
// or below it.
static inline u64 high_memory_phys() { return (u64)__pa(high_memory); }

// Open routine of both /dev/mem and /dev/kmem: only callers with CAP_SYS_RAWIO get in, others get
// -EPERM.
static int open_port(struct inode *, struct file *) { return capable(CAP_SYS_RAWIO) ? 0 : -EPERM; }

// Copies page by page from the direct mapping of the physical address *ppos. *ppos advances only
// when the whole request succeeds.
static ssize_t read_mem(struct file *, char *buf, size_t count, loff_t *ppos) {
  u64 p = (u64)*ppos;
  // Physical addresses have 32 bits: beyond them there is nothing to read.
  if (p >= FOUR_GB) return 0;
  // A request running past the mapped memory fails whole before any byte is copied, rather than
  // being shortened. For example, p = high - 10 with count 20 gives -EFAULT.
  if (p + count > high_memory_phys()) return -EFAULT;
  ssize_t read = 0;
  while (count > 0) {
    unsigned long sz = size_inside_page((unsigned long)p, count);
    const char *ptr = (const char *)__va((phys_addr_t)p);
    // A fault reports no count: the caller cannot tell which bytes were real.
    if (!ptr || copy_to_user(buf, ptr, sz)) return -EFAULT;
    buf += sz, p += sz, count -= sz, read += (ssize_t)sz;
  }
  *ppos += read;
  return read;
}

// Works like read_mem, with two differences: an offset at or past 4 GB gives -EFBIG, and a fault
// after some bytes got through reports those bytes.
static ssize_t write_mem(struct file *, const char *buf, size_t count, loff_t *ppos) {
  u64 p = (u64)*ppos;
  if (p >= FOUR_GB) return -EFBIG;
  if (p + count > high_memory_phys()) return -EFAULT;
  ssize_t written = 0;
  while (count > 0) {
    unsigned long sz = size_inside_page((unsigned long)p, count);
    char *ptr = (char *)__va((phys_addr_t)p);
    // copy_from_user returns the bytes it could not copy. A null mapping counts the whole chunk as
    // uncopied.
    unsigned long copied = ptr ? copy_from_user(ptr, buf, sz) : sz;
    // Partial progress wins over the error. With 4096-byte pages, if the first page copies fully
    // and the second copies 100 bytes before faulting, written is 4096 + 100 = 4196, *ppos
    // advances by that and 4196 is returned. Only a fault with nothing written gives -EFAULT.
    if (copied) {
      written += (ssize_t)(sz - copied);
      if (written) break;
      return -EFAULT;
    }
    buf += sz, p += sz, count -= sz, written += (ssize_t)sz;
  }
  *ppos += written;
  return written;
}

// Empty operations: the mapping is a plain PFN range with every hook left null.
static const struct vm_operations_struct mmap_mem_ops = {};

// Maps the physical pages starting at page frame vm_pgoff straight into the caller's range. The
// mapping is uncached where __uncached_access says so.
static int mmap_mem(struct file *file, struct vm_area_struct *vma) {
  size_t size = vma->vm_end - vma->vm_start;
  phys_addr_t offset = (phys_addr_t)vma->vm_pgoff << PAGE_SHIFT;
  // Device registers and O_DSYNC mappings must not sit in the cache.
  if (__uncached_access(file, offset)) vma->vm_page_prot = (vma->vm_page_prot & ~_CACHE_MASK) | _CACHE_UNCACHED;
  vma->vm_ops = &mmap_mem_ops;
  // Any failure of remap_pfn_range is reported as -EAGAIN, whatever code it returned.
  if (remap_pfn_range(vma, vma->vm_start, vma->vm_pgoff, size, vma->vm_page_prot)) return -EAGAIN;
  return 0;
}

// The offset is a kernel virtual address in the direct mapping. It is turned into a page frame
// number, checked, and mapped as /dev/mem maps that frame. With PAGE_SHIFT 12, offset PAGE_OFFSET
// + 0x5000 gives pfn 5.
static int mmap_kmem(struct file *file, struct vm_area_struct *vma) {
  unsigned long pfn = ((vma->vm_pgoff << PAGE_SHIFT) - PAGE_OFFSET) >> PAGE_SHIFT;
  if (!pfn_valid(pfn)) return -EIO;
  // mmap_mem takes the frame from vm_pgoff, so vm_pgoff must be rewritten before the call.
  vma->vm_pgoff = pfn;
  return mmap_mem(file, vma);
}

// Reads kernel virtual memory at *ppos in two phases. The first copies directly from the linear
// mapping below high_memory; the second uses vread for vmalloc or module addresses above it.
static ssize_t read_kmem(struct file *, char *buf, size_t count, loff_t *ppos) {
  unsigned long p = (unsigned long)*ppos;
  ssize_t read = 0, err = 0;
  if (p < (unsigned long)high_memory) {
    unsigned long low_count = count;
    // Only the part below high_memory is copied in this phase, and count keeps the rest for the
    // second one. For example, p = high - 100 with count 300 copies 100 bytes here and leaves 200.
    if (count > (unsigned long)high_memory - p) low_count = (unsigned long)high_memory - p;
    while (low_count > 0) {
      unsigned long sz = size_inside_page(p, low_count);
      // A fault in the direct phase fails the whole read and leaves *ppos unchanged, even if
      // earlier pages were copied.
      if (copy_to_user(buf, (const void *)p, sz)) return -EFAULT;
      buf += sz, p += sz, read += (ssize_t)sz, low_count -= sz, count -= sz;
    }
  }
  if (count > 0) {
    // One page serves as a bounce buffer. size_inside_page keeps every vread chunk within it.
    char *kbuf = (char *)__get_free_pages(GFP_KERNEL, 0);
    if (!kbuf) return -ENOMEM;
    while (count > 0) {
      unsigned long sz = size_inside_page(p, count);
      // An address outside vmalloc and module space ends the read. Its -ENXIO is returned only if
      // nothing was read.
      if (!is_vmalloc_or_module_addr((void *)p)) {
        err = -ENXIO;
        break;
      }
      long got = vread(kbuf, (char *)p, sz);
      // vread returning 0 stops the loop without an error.
      if (!got) break;
      if (copy_to_user(buf, kbuf, (unsigned long)got)) {
        err = -EFAULT;
        break;
      }
      count -= (unsigned long)got, buf += got, read += got, p += (unsigned long)got;
    }
    free_pages((unsigned long)kbuf, 0);
  }
  *ppos = (loff_t)p;
  return read ? read : err;
}

// Writes kernel virtual memory the way read_kmem reads it: direct copies below high_memory, then
// vwrite through a bounce page above it.
static ssize_t write_kmem(struct file *, const char *buf, size_t count, loff_t *ppos) {
  unsigned long p = (unsigned long)*ppos;
  ssize_t wrote = 0, written = 0, err = 0;
  if (p < (unsigned long)high_memory) {
    unsigned long to_write = count;
    if (count > (unsigned long)high_memory - p) to_write = (unsigned long)high_memory - p;
    while (to_write > 0) {
      unsigned long sz = size_inside_page(p, to_write);
      unsigned long left = copy_from_user((void *)p, buf, sz);
      // Same rule as write_mem: a fault after some bytes returns that count, and a fault with none
      // gives -EFAULT.
      if (left) {
        written += (ssize_t)(sz - left);
        if (written) break;
        return -EFAULT;
      }
      buf += sz, p += sz, count -= sz, to_write -= sz, written += (ssize_t)sz;
    }
    // Leftover to_write means the direct phase stopped on a fault. The count so far is returned
    // without trying the vmalloc phase.
    if (to_write) {
      *ppos += written;
      return written;
    }
  }
  if (count > 0) {
    char *kbuf = (char *)__get_free_pages(GFP_KERNEL, 0);
    if (!kbuf) return wrote ? wrote : -ENOMEM;
    while (count > 0) {
      unsigned long sz = size_inside_page(p, count);
      if (!is_vmalloc_or_module_addr((void *)p)) {
        err = -ENXIO;
        break;
      }
      // User data is staged in kbuf before vwrite. A fault here ends the loop with -EFAULT, which
      // is returned only if nothing was written in either phase.
      if (copy_from_user(kbuf, buf, sz)) {
        err = -EFAULT;
        break;
      }
      vwrite(kbuf, (char *)p, sz);
      count -= sz, buf += sz, wrote += (ssize_t)sz, p += sz;
    }
    free_pages((unsigned long)kbuf, 0);
  }
  *ppos = (loff_t)p;
  // Bytes from both phases are summed; err is returned only when the sum is zero.
  return wrote + written ? wrote + written : err;
}

// Accepts only SEEK_SET and SEEK_CUR; any other whence, SEEK_END included, gives -EINVAL. The
// inode lock keeps concurrent seeks on the same inode from interleaving their update of f_pos.
static loff_t memory_lseek(struct file *file, loff_t offset, int orig) {
  struct inode *inode = file_inode(file);
  inode_lock(inode);
  loff_t ret;
  switch (orig) {
    case SEEK_CUR:
      // SEEK_CUR becomes an absolute offset, which then passes through the same range check as
      // SEEK_SET.
      offset += file->f_pos;
      [[fallthrough]];
    case SEEK_SET:
      // A position that reads as an error value would be taken for one.
      if ((unsigned long long)offset >= -(unsigned long long)MAX_ERRNO) {
        ret = -EOVERFLOW;
        break;
      }
      file->f_pos = offset;
      ret = file->f_pos;
      break;
    default:
      ret = -EINVAL;
  }
  inode_unlock(inode);
  return ret;
}

// Every seek on null, zero and full succeeds and puts the position back at 0, whatever offset and
// whence say.
static loff_t null_lseek(struct file *file, loff_t, int) { return file->f_pos = 0; }
static ssize_t read_null(struct file *, char *, size_t, loff_t *) { return 0; }
// Reports the full count as written and discards the data. /dev/null and /dev/zero both use it.
static ssize_t write_null(struct file *, const char *, size_t count, loff_t *) { return (ssize_t)count; }
static ssize_t read_iter_null(struct kiocb *, struct iov_iter *) { return 0; }
// Advances the iterator over all its data, so the caller sees everything consumed.
static ssize_t write_iter_null(struct kiocb *, struct iov_iter *from) {
  size_t count = iov_iter_count(from);
  iov_iter_advance(from, count);
  return (ssize_t)count;
}
// Splice into /dev/null: each pipe buffer counts as fully consumed, and its pages are never read.
static int pipe_to_null(struct pipe_inode_info *, struct pipe_buffer *, struct splice_desc *sd) { return (int)sd->len; }
static ssize_t splice_write_null(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
                                 unsigned int flags) {
  return splice_from_pipe(pipe, out, ppos, len, flags, pipe_to_null);
}

// Fills the iterator with zeros one page at a time. Between pages a pending signal can cut the
// read short, and _cond_resched gives the scheduler a chance to run.
static ssize_t read_iter_zero(struct kiocb *, struct iov_iter *iter) {
  size_t written = 0;
  while (iov_iter_count(iter)) {
    size_t chunk = iov_iter_count(iter);
    if (chunk > PAGE_SIZE) chunk = PAGE_SIZE;
    size_t n = iov_iter_zero(chunk, iter);
    // A fault returns the bytes already zeroed, or -EFAULT if there are none.
    if (!n) return written ? (ssize_t)written : -EFAULT;
    written += n;
    // Large reads stay interruptible.
    if (signal_pending(current)) return written ? (ssize_t)written : -ERESTARTSYS;
    _cond_resched();
  }
  return (ssize_t)written;
}

// A shared mapping is given shmem backing by shmem_zero_setup. A private one needs nothing further
// and returns 0.
static int mmap_zero(struct file *, struct vm_area_struct *vma) {
  if (vma->vm_flags & VM_SHARED) return shmem_zero_setup(vma);
  return 0;
}

static unsigned long get_unmapped_area_zero(struct file *file, unsigned long addr, unsigned long len,
                                            unsigned long pgoff, unsigned long flags) {
  struct mm_struct *mm = current_active_mm();
  if (flags & MAP_SHARED) {
    // Backed by an anonymous shared object, which searches as anonymous memory does.
    if (len > 0x80000000ul) return (unsigned long)-ENOMEM;
    return mm->get_unmapped_area(nullptr, addr, len, pgoff, flags);
  }
  // Private mappings search for space with the file, like any other file mapping.
  return mm->get_unmapped_area(file, addr, len, pgoff, flags);
}

// /dev/full refuses every write with -ENOSPC. Its reads give zeros through read_iter_zero.
static ssize_t write_full(struct file *, const char *, size_t, loff_t *) { return -ENOSPC; }

// /dev/kmsg: each open file has its own reader position.
static int devkmsg_open(struct inode *, struct file *file) {
  // A write-only open is flagged to devkmsg_user_open. An error pointer from it becomes the open's
  // return code.
  struct devkmsg_user *user = devkmsg_user_open((file->f_flags & O_ACCMODE) == O_WRONLY);
  if (IS_ERR(user)) return (int)PTR_ERR(user);
  // Every later kmsg operation passes this per-open reader back in, and release hands it to
  // devkmsg_user_release.
  file->private_data = user;
  return 0;
}
static ssize_t devkmsg_read(struct file *file, char *buf, size_t count, loff_t *) {
  // The file's O_NONBLOCK flag is passed through to the reader on every read.
  return devkmsg_user_read((struct devkmsg_user *)file->private_data, buf, count, file->f_flags & O_NONBLOCK);
}
static ssize_t devkmsg_write(struct file *file, const char *buf, size_t count, loff_t *) {
  return devkmsg_user_write((struct devkmsg_user *)file->private_data, buf, count);
}
static loff_t devkmsg_llseek(struct file *file, loff_t offset, int whence) {
  return devkmsg_user_llseek((struct devkmsg_user *)file->private_data, offset, whence);
}
static unsigned int devkmsg_poll(struct file *file, poll_table *wait) {
  return devkmsg_user_poll((struct devkmsg_user *)file->private_data, file, wait);
}
static int devkmsg_release(struct inode *, struct file *file) {
  devkmsg_user_release((struct devkmsg_user *)file->private_data);
  return 0;
}

// Tables that memory_open installs in place of memory_fops. Only mem, kmem and kmsg have an open
// of their own, which memory_open then runs.
static const struct file_operations mem_fops = {
    .llseek = memory_lseek, .read = read_mem, .write = write_mem, .mmap = mmap_mem, .open = open_port};
static const struct file_operations kmem_fops = {
    .llseek = memory_lseek, .read = read_kmem, .write = write_kmem, .mmap = mmap_kmem, .open = open_port};
static const struct file_operations null_fops = {.llseek = null_lseek,
                                                 .read = read_null,
                                                 .write = write_null,
                                                 .read_iter = read_iter_null,
                                                 .write_iter = write_iter_null,
                                                 .splice_write = splice_write_null};
static const struct file_operations zero_fops = {.llseek = null_lseek,
                                                 .write = write_null,
                                                 .read_iter = read_iter_zero,
                                                 .write_iter = write_iter_null,
                                                 .mmap = mmap_zero,
                                                 .get_unmapped_area = get_unmapped_area_zero};
static const struct file_operations full_fops = {.llseek = null_lseek, .write = write_full, .read_iter = read_iter_zero};
static const struct file_operations kmsg_fops = {.llseek = devkmsg_llseek,
                                                 .read = devkmsg_read,
                                                 .write = devkmsg_write,
                                                 .poll = devkmsg_poll,
                                                 .open = devkmsg_open,
                                                 .release = devkmsg_release};

// One minor's entry: the device name, the node mode (0 keeps the default), the file operations,
// and extra f_mode bits set on open.
struct memdev {
  const char *name;
  umode_t mode;
  const struct file_operations *fops;
  fmode_t fmode;
};

// Indexed by minor. Empty entries have null fops and name, so memory_open refuses them with -ENXIO
// and chr_dev_init creates no node for them. mem and kmem get FM_UNSIGNED_OFFSET because their
// offsets are addresses.
static const struct memdev devlist[] = {
    [0] = {},
    [1] = {"mem", 0, &mem_fops, FM_UNSIGNED_OFFSET},
    [2] = {"kmem", 0, &kmem_fops, FM_UNSIGNED_OFFSET},
    [3] = {"null", 0666, &null_fops, 0},
    [4] = {},
    [5] = {"zero", 0666, &zero_fops, 0},
    [6] = {},
    [7] = {"full", 0666, &full_fops, 0},
    [8] = {"random", 0666, &random_fops, 0},
    [9] = {"urandom", 0666, &urandom_fops, 0},
    [10] = {},
    [11] = {"kmsg", 0644, &kmsg_fops, 0},
};
// Fixes the minor range that memory_open and chr_dev_init walk.
static_assert(ARRAY_SIZE(devlist) == 12);

// Swaps in the minor's own operations, then runs that table's open if it has one; the capability
// check of mem and kmem and the reader set-up of kmsg happen there. Minor 4 has no fops and minor
// 12 lies past the table, so both give -ENXIO.
static int memory_open(struct inode *inode, struct file *filp) {
  unsigned minor = iminor(inode);
  if (minor >= ARRAY_SIZE(devlist) || !devlist[minor].fops) return -ENXIO;
  const struct memdev *dev = &devlist[minor];
  filp->f_op = dev->fops;
  filp->f_mode |= dev->fmode;
  return dev->fops->open ? dev->fops->open(inode, filp) : 0;
}

static const struct file_operations memory_fops = {.llseek = noop_llseek, .open = memory_open};

// Sets the node's mode only where the table gives a nonzero one, and returns no other node name.
static char *mem_devnode(struct device *dev, umode_t *mode) {
  if (mode && devlist[MINOR(dev->devt)].mode) *mode = devlist[MINOR(dev->devt)].mode;
  return nullptr;
}

static struct class_ *mem_class;

static int __init chr_dev_init() {
  // Failure to get the major is only logged; the class and nodes are still created.
  if (register_chrdev(MEM_MAJOR, "mem", &memory_fops)) printk("unable to get major %d for memory devs\n", MEM_MAJOR);
  mem_class = class_create(nullptr, "mem");
  if (IS_ERR(mem_class)) return (int)PTR_ERR(mem_class);
  mem_class->devnode = mem_devnode;
  // Minor 0 is skipped, and unnamed entries get no device.
  for (unsigned minor = 1; minor < ARRAY_SIZE(devlist); minor++) {
    if (!devlist[minor].name) continue;
    device_create_with_groups(mem_class, nullptr, MKDEV(MEM_MAJOR, minor), nullptr, nullptr, "%s",
                              devlist[minor].name);
  }
  // The tty layer is set up from here, and its result becomes this initcall's result.
  return tty_init();
}
fs_initcall(chr_dev_init);
