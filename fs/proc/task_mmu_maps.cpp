// maps and smaps: one line (and for smaps a block of figures) per mapping of a process.
//
// A read pass holds the map's semaphore from start to stop. Between passes the seq_file's
// version remembers the start of the last mapping shown whole (-1 after the last one), so that a
// reader with a small buffer neither repeats nor skips a mapping when others go away between
// its reads.
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/page-flags.h>
#include <vorex/pagemap.h>
#include <vorex/pagewalk.h>
#include <vorex/ptrace.h>
#include <vorex/radix-tree.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/sched_mm.h>
#include <vorex/seq_file.h>
#include <vorex/shmem_fs.h>
#include <vorex/signal.h>
#include <vorex/spinlock.h>
#include <vorex/string.h>

#include "internal.h"

namespace {

// The width the fixed fields of a maps line are padded to before a name.
constexpr unsigned int kMapsNameColumn = 48;
// Proportional sizes are kept in bytes shifted up by this, so that a page shared three ways
// still adds up.
constexpr unsigned int PSS_SHIFT = 12;

struct proc_maps_private {
  struct inode *inode;
  struct task_struct *task;
  struct mm_struct *mm;
  bool is_pid;  // the thread group's file (not a thread's)
};

int maps_open(struct inode *inode, struct file *file, const struct seq_operations *ops, bool is_pid) {
  auto *priv = static_cast<struct proc_maps_private *>(
      __seq_open_private(file, ops, (int)sizeof(struct proc_maps_private)));
  if (!priv) return -ENOMEM;
  priv->inode = inode;
  priv->is_pid = is_pid;
  priv->mm = proc_mem_open(inode, PTRACE_MODE_READ);
  if (IS_ERR(priv->mm)) {
    int err = (int)PTR_ERR(priv->mm);
    seq_release_private(inode, file);
    return err;
  }
  return 0;
}

int maps_release(struct inode *inode, struct file *file) {
  auto *seq = static_cast<struct seq_file *>(file->private_data);
  auto *priv = static_cast<struct proc_maps_private *>(seq->priv);
  if (priv->mm) mmdrop(priv->mm);
  return seq_release_private(inode, file);
}

// Ends a pass early or at its end: the semaphore and the user reference go.
void vma_stop(struct proc_maps_private *priv) {
  struct mm_struct *mm = priv->mm;
  up_read(&mm->mmap_sem);
  mmput(mm);
}

void *m_start(struct seq_file *m, loff_t *ppos) {
  auto *priv = static_cast<struct proc_maps_private *>(m->priv);
  unsigned long last_addr = (unsigned long)m->version;
  if (last_addr == -1ul) return nullptr;
  priv->task = get_proc_task(priv->inode);
  if (!priv->task) return ERR_PTR(-ESRCH);
  struct mm_struct *mm = priv->mm;
  if (!mm || !proc_mm_get_user(mm)) return nullptr;
  down_read(&mm->mmap_sem);
  m->version = 0;
  if (last_addr) {
    // Continue after the mapping shown last; when it has gone, with the first one above it.
    struct vm_area_struct *vma = find_vma(mm, last_addr);
    if (vma && vma->vm_start <= last_addr) vma = vma->vm_next;
    if (vma) return vma;
  } else {
    loff_t pos = *ppos;
    struct vm_area_struct *vma = mm->vma_list;
    for (; vma && pos > 0; vma = vma->vm_next, pos--) m->version = vma->vm_start;
    if (vma) return vma;
  }
  vma_stop(priv);
  return nullptr;
}

void *m_next(struct seq_file *m, void *v, loff_t *pos) {
  auto *priv = static_cast<struct proc_maps_private *>(m->priv);
  auto *vma = static_cast<struct vm_area_struct *>(v);
  (*pos)++;
  struct vm_area_struct *next = vma->vm_next;
  if (!next) vma_stop(priv);
  return next;
}

void m_stop(struct seq_file *m, void *v) {
  auto *priv = static_cast<struct proc_maps_private *>(m->priv);
  if (!IS_ERR_OR_NULL(v)) vma_stop(priv);
  if (priv->task) {
    put_task_struct(priv->task);
    priv->task = nullptr;
  }
}

// Records a mapping as shown, unless its text did not fit (the reader retries it).
void m_cache_vma(struct seq_file *m, struct vm_area_struct *vma) {
  if (m->count < m->size) m->version = vma->vm_next ? vma->vm_start : -1ul;
}

// A grows-down mapping's lowest page is its guard, unless another grows-down mapping ends
// right there (then the two are one stack).
bool stack_guard_page_start(struct vm_area_struct *vma) {
  if (!(vma->vm_flags & VM_GROWSDOWN)) return false;
  struct vm_area_struct *prev = vma->vm_prev;
  return !(prev && prev->vm_end == vma->vm_start && (prev->vm_flags & VM_GROWSDOWN));
}

// The bracketed name of a mapping without a file, or null.
const char *anon_vma_name(struct vm_area_struct *vma, struct proc_maps_private *priv) {
  if (vma->vm_ops && vma->vm_ops->name) {
    const char *name = vma->vm_ops->name(vma);
    if (name) return name;
  }
  const char *name = arch_vma_name(vma);
  if (name) return name;
  struct mm_struct *mm = vma->vm_mm;
  if (!mm) return "[vdso]";
  if (vma->vm_start <= mm->brk && vma->vm_end >= mm->start_brk) return "[heap]";
  if (priv->is_pid) {
    if (vma->vm_start <= mm->start_stack && vma->vm_end >= mm->start_stack) return "[stack]";
  } else if (priv->task && vma_is_stack_for_task(vma, priv->task)) {
    return "[stack]";
  }
  return nullptr;
}

void show_map_vma(struct seq_file *m, struct vm_area_struct *vma, bool is_pid) {
  auto *priv = static_cast<struct proc_maps_private *>(m->priv);
  priv->is_pid = is_pid;
  unsigned long flags = vma->vm_flags;
  struct file *file = vma->vm_file;
  dev_t dev = 0;
  unsigned long ino = 0;
  unsigned long long pgoff = 0;
  if (file) {
    struct inode *inode = file_inode(file);
    dev = inode->i_sb->s_dev;
    ino = inode->i_ino;
    pgoff = (unsigned long long)vma->vm_pgoff << PAGE_SHIFT;
  }
  unsigned long start = vma->vm_start;
  if (stack_guard_page_start(vma)) start += PAGE_SIZE;
  // The name, if any, starts after the padding and one blank; an unnamed line ends at the
  // inode number, without a trailing blank.
  m->pad_to = m->count + kMapsNameColumn;
  seq_printf(m, "%08lx-%08lx %c%c%c%c %08llx %02x:%02x %lu", start, vma->vm_end, flags & VM_READ ? 'r' : '-',
             flags & VM_WRITE ? 'w' : '-', flags & VM_EXEC ? 'x' : '-', flags & VM_MAYSHARE ? 's' : 'p', pgoff,
             (unsigned int)(dev >> 20), (unsigned int)(dev & 0xfffff), ino);
  if (file) {
    seq_pad(m, ' ');
    seq_file_path(m, file, "\n");
  } else {
    const char *name = anon_vma_name(vma, priv);
    if (name) {
      seq_pad(m, ' ');
      seq_puts(m, name);
    }
  }
  seq_putc(m, '\n');
}

int show_map(struct seq_file *m, void *v, bool is_pid) {
  auto *vma = static_cast<struct vm_area_struct *>(v);
  show_map_vma(m, vma, is_pid);
  m_cache_vma(m, vma);
  return 0;
}
int show_pid_map(struct seq_file *m, void *v) { return show_map(m, v, true); }
int show_tid_map(struct seq_file *m, void *v) { return show_map(m, v, false); }

// ---- smaps ----------------------------------------------------------------------------------

struct mem_size_stats {
  unsigned long resident;
  unsigned long shared_clean;
  unsigned long shared_dirty;
  unsigned long private_clean;
  unsigned long private_dirty;
  unsigned long referenced;
  unsigned long anonymous;
  unsigned long anonymous_thp;
  unsigned long shmem_thp;
  unsigned long swap;
  unsigned long shared_hugetlb;
  unsigned long private_hugetlb;
  u64 pss;
  u64 swap_pss;
  bool check_shmem_swap;
};

void smaps_account(struct mem_size_stats *mss, struct page *page, bool young, bool dirty) {
  constexpr unsigned long size = PAGE_SIZE;
  if (PageAnon(page)) mss->anonymous += size;
  mss->resident += size;
  if (young || PageReferenced(page)) mss->referenced += size;
  int mapcount = page_mapcount(page);
  if (page_count(page) == 1 || mapcount < 2) {
    if (dirty || PageDirty(page))
      mss->private_dirty += size;
    else
      mss->private_clean += size;
    mss->pss += (u64)size << PSS_SHIFT;
    return;
  }
  if (dirty || PageDirty(page))
    mss->shared_dirty += size;
  else
    mss->shared_clean += size;
  mss->pss += ((u64)size << PSS_SHIFT) / (u64)mapcount;
}

// A page-table page of the mapping, under the page-table lock.
int smaps_pte_range(pgd_t *pmd, unsigned long addr, unsigned long end, struct mm_walk *walk) {
  auto *mss = static_cast<struct mem_size_stats *>(walk->private_data);
  struct vm_area_struct *vma = walk->vma;
  {
    spin_guard g(&walk->mm->page_table_lock);
    pte_t *pte = pte_offset_map(pmd, addr);
    for (; addr != end; addr += PAGE_SIZE, pte++) {
      const pte_t entry = *pte;
      if (pte_present(entry)) {
        struct page *page = vm_normal_page(vma, addr, entry);
        if (page) smaps_account(mss, page, pte_young(entry), pte_dirty(entry));
      } else if (!pte_none(entry)) {
        // A swapped-out page; sharing of swap slots is not tracked, so it counts whole.
        mss->swap += PAGE_SIZE;
        mss->swap_pss += (u64)PAGE_SIZE << PSS_SHIFT;
      } else if (mss->check_shmem_swap && vma->vm_file) {
        // A private writable mapping of tmpfs: a page it never touched may be out on swap.
        unsigned long index = ((addr - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
        struct page *page = find_get_entry(vma->vm_file->f_mapping, index);
        if (radix_tree_exceptional_entry(page))
          mss->swap += PAGE_SIZE;
        else if (page)
          put_page(page);
      }
    }
  }
  _cond_resched();
  return 0;
}

int smaps_pte_hole(unsigned long addr, unsigned long end, struct mm_walk *walk) {
  auto *mss = static_cast<struct mem_size_stats *>(walk->private_data);
  struct vm_area_struct *vma = walk->vma;
  if (!vma || !vma->vm_file) return 0;
  unsigned long first = ((addr - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
  unsigned long last = ((end - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
  mss->swap += shmem_partial_swap_usage(vma->vm_file->f_mapping, first, last);
  return 0;
}

// The flag words' mnemonics, one per bit; "??" for bits without a meaning here.
constexpr char mnemonics[32][3] = {
    "rd", "wr", "ex", "sh", "mr", "mw", "me", "ms", "gd", "um", "pf", "dw", "uw", "lo", "io", "sr",
    "rr", "dc", "de", "??", "ac", "nr", "ht", "??", "ar", "??", "dd", "??", "mm", "hg", "nh", "mg",
};

void show_smap_vma_flags(struct seq_file *m, struct vm_area_struct *vma) {
  seq_puts(m, "VmFlags: ");
  for (unsigned int i = 0; i < 32; i++)
    if (vma->vm_flags & (1ul << i)) seq_printf(m, "%c%c ", mnemonics[i][0], mnemonics[i][1]);
  seq_putc(m, '\n');
}

int show_smap(struct seq_file *m, void *v, bool is_pid) {
  auto *vma = static_cast<struct vm_area_struct *>(v);
  struct mem_size_stats mss = {};
  struct mm_walk walk = {};
  walk.on_table = smaps_pte_range;
  walk.mm = vma->vm_mm;
  walk.private_data = &mss;
  if (vma->vm_file && shmem_mapping(vma->vm_file->f_mapping)) {
    unsigned long shmem_swapped = shmem_swap_usage(vma);
    if (shmem_swapped && !(vma->vm_flags & VM_SHARED) && (vma->vm_flags & VM_WRITE)) {
      mss.check_shmem_swap = true;
      walk.on_hole = smaps_pte_hole;
    } else {
      mss.swap = shmem_swapped;
    }
  }
  if (vma->vm_mm) walk_page_vma(vma, &walk);
  show_map_vma(m, vma, is_pid);
  seq_printf(m,
             "Size:           %8lu kB\nRss:            %8lu kB\nPss:            %8lu kB\n"
             "Shared_Clean:   %8lu kB\nShared_Dirty:   %8lu kB\nPrivate_Clean:  %8lu kB\n"
             "Private_Dirty:  %8lu kB\nReferenced:     %8lu kB\nAnonymous:      %8lu kB\n"
             "AnonHugePages:  %8lu kB\nShmemPmdMapped: %8lu kB\nShared_Hugetlb: %8lu kB\n"
             "Private_Hugetlb: %7lu kB\nSwap:           %8lu kB\nSwapPss:        %8lu kB\n"
             "KernelPageSize: %8lu kB\nMMUPageSize:    %8lu kB\nLocked:         %8lu kB\n",
             (vma->vm_end - vma->vm_start) >> 10, mss.resident >> 10, (unsigned long)(mss.pss >> (10 + PSS_SHIFT)),
             mss.shared_clean >> 10, mss.shared_dirty >> 10, mss.private_clean >> 10, mss.private_dirty >> 10,
             mss.referenced >> 10, mss.anonymous >> 10, mss.anonymous_thp >> 10, mss.shmem_thp >> 10,
             mss.shared_hugetlb >> 10, mss.private_hugetlb >> 10, mss.swap >> 10,
             (unsigned long)(mss.swap_pss >> (10 + PSS_SHIFT)), PAGE_SIZE >> 10, PAGE_SIZE >> 10,
             (vma->vm_flags & VM_LOCKED) ? (unsigned long)(mss.pss >> (10 + PSS_SHIFT)) : 0ul);
  show_smap_vma_flags(m, vma);
  m_cache_vma(m, vma);
  return 0;
}
int show_pid_smap(struct seq_file *m, void *v) { return show_smap(m, v, true); }
int show_tid_smap(struct seq_file *m, void *v) { return show_smap(m, v, false); }

constinit const struct seq_operations proc_pid_maps_op = {m_start, m_stop, m_next, show_pid_map};
constinit const struct seq_operations proc_tid_maps_op = {m_start, m_stop, m_next, show_tid_map};
constinit const struct seq_operations proc_pid_smaps_op = {m_start, m_stop, m_next, show_pid_smap};
constinit const struct seq_operations proc_tid_smaps_op = {m_start, m_stop, m_next, show_tid_smap};

int pid_maps_open(struct inode *inode, struct file *file) { return maps_open(inode, file, &proc_pid_maps_op, true); }
int tid_maps_open(struct inode *inode, struct file *file) { return maps_open(inode, file, &proc_tid_maps_op, false); }
int pid_smaps_open(struct inode *inode, struct file *file) {
  return maps_open(inode, file, &proc_pid_smaps_op, true);
}
int tid_smaps_open(struct inode *inode, struct file *file) {
  return maps_open(inode, file, &proc_tid_smaps_op, false);
}

}  // namespace

#define MAPS_FOPS(NAME, OPEN) \
  constinit const struct file_operations NAME = {.llseek = seq_lseek, .read = seq_read, .open = OPEN, .release = maps_release}
MAPS_FOPS(proc_pid_maps_operations, pid_maps_open);
MAPS_FOPS(proc_tid_maps_operations, tid_maps_open);
MAPS_FOPS(proc_pid_smaps_operations, pid_smaps_open);
MAPS_FOPS(proc_tid_smaps_operations, tid_smaps_open);
#undef MAPS_FOPS
