// The ELF program loader: maps a 32-bit little-endian MIPS program (fixed-address or
// position-independent) and its program interpreter into the fresh map that exec prepared,
// builds the initial stack with the argument, environment and auxiliary vectors, and starts it.
//
// Everything up to flush_old_exec leaves the old program running and returns the error; past it
// the exec core kills the task with SIGSEGV for any error returned here.
#include <asm/cpu-info.h>
#include <asm/elf.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/signal.h>
#include <asm/thread_info.h>
#include <asm/vdso.h>
#include "binfmt_elf.h"
#include <vorex/binfmts.h>
#include <vorex/capability.h>
#include <vorex/cred.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/init.h>
#include <vorex/mm.h>
#include <vorex/mman.h>
#include <vorex/personality.h>
#include <vorex/random.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/slab.h>
#include <vorex/string.h>
#include <vorex/uaccess.h>

static_assert(PT_MIPS_ABIFLAGS == 0x70000003u && PT_GNU_STACK == 0x6474e551u);
static_assert(sizeof(((struct mm_struct *)nullptr)->saved_auxv) == AT_VECTOR_SIZE * sizeof(u32));
static_assert(READ_IMPLIES_EXEC == 0x400000u && MMAP_PAGE_ZERO == 0x100000u && ADDR_NO_RANDOMIZE == 0x40000u);

namespace {

unsigned long elf_pagestart(unsigned long v) { return v & ~(ELF_MIN_ALIGN - 1); }
unsigned long elf_pageoffset(unsigned long v) { return v & (ELF_MIN_ALIGN - 1); }
unsigned long elf_pagealign(unsigned long v) { return (v + ELF_MIN_ALIGN - 1) & ~(ELF_MIN_ALIGN - 1); }
// User addresses lie below TASK_SIZE; an errno encoded as an address lies far above.
bool bad_addr(unsigned long v) { return v >= TASK_SIZE; }

// A file opened by open_exec: writes were denied while it was held.
void put_exec_file(struct file *file) {
  atomic_inc(&file_inode(file)->i_writecount);
  fput(file);
}

unsigned long segment_prot(u32 p_flags) {
  unsigned long prot = 0;
  if (p_flags & PF_R) prot |= PROT_READ;
  if (p_flags & PF_W) prot |= PROT_WRITE;
  if (p_flags & PF_X) prot |= PROT_EXEC;
  return prot;
}

u32 user_id(kuid_t uid) { return uid_valid(uid) ? uid.val : (u32)overflowuid; }
u32 group_id(kgid_t gid) { return gid.val != (u32)-1 ? gid.val : (u32)overflowgid; }

}  // namespace

static int load_elf_binary(struct vorex_binprm *bprm);
static int load_elf_library(struct file *file);

struct vorex_binfmt elf_format = {
    .lh = LIST_HEAD_INIT(elf_format.lh),
    .module = nullptr,
    .load_binary = load_elf_binary,
    .load_shlib = load_elf_library,
    .core_dump = nullptr,  // the core file writer comes with core dumps
    .min_coredump = ELF_MIN_ALIGN,
};

// Anonymous memory for a bss range, and the map's break at its end.
static int set_brk(unsigned long start, unsigned long end) {
  start = elf_pagealign(start);
  end = elf_pagealign(end);
  if (end > start) {
    int err = vm_brk(start, end - start);
    if (err) return err;
  }
  current->mm->start_brk = current->mm->brk = end;
  return 0;
}

// Zeroes the rest of the page after a file's last byte: the mapping shows the file's following
// bytes there, but they belong to the bss.
static int padzero(unsigned long elf_bss) {
  unsigned long nbyte = elf_pageoffset(elf_bss);
  if (nbyte) {
    nbyte = ELF_MIN_ALIGN - nbyte;
    if (clear_user((void *)elf_bss, nbyte)) return -EFAULT;
  }
  return 0;
}

// Maps one segment's file part; with total_size, first reserves the whole image there so later
// segments fit, and gives back what lies beyond this segment.
static unsigned long elf_map(struct file *filep, unsigned long addr, const struct elf32_phdr *eppnt,
                             unsigned long prot, unsigned long type, unsigned long total_size) {
  unsigned long size = eppnt->p_filesz + elf_pageoffset(eppnt->p_vaddr);
  const unsigned long off = eppnt->p_offset - elf_pageoffset(eppnt->p_vaddr);
  addr = elf_pagestart(addr);
  size = elf_pagealign(size);
  if (!size) return addr;  // nothing from the file: the bss code maps it
  if (total_size) {
    total_size = elf_pagealign(total_size);
    unsigned long map_addr = vm_mmap(filep, addr, total_size, prot, type, off);
    if (!bad_addr(map_addr) && total_size > size) vm_munmap(map_addr + size, total_size - size);
    return map_addr;
  }
  return vm_mmap(filep, addr, size, prot, type, off);
}

// The program-header table of an accepted header, read in one piece; null when it is malformed
// or cannot be read whole.
static struct elf32_phdr *load_elf_phdrs(const struct elf32_hdr *ex, struct file *file) {
  const int size = elf_phdrs_size(ex);
  if (size < 0) return nullptr;
  auto *phdrs = (struct elf32_phdr *)kmalloc(size, GFP_KERNEL);
  if (!phdrs) return nullptr;
  if (kernel_read(file, ex->e_phoff, (char *)phdrs, size) != size) {
    kfree(phdrs);
    return nullptr;
  }
  return phdrs;
}

// Maps the program interpreter: its load address (0 for a fixed-address one), or an error
// encoded as an address (-1 for a file that is not an acceptable interpreter).
static unsigned long load_elf_interp(const struct elf32_hdr *ex, struct file *interpreter, unsigned long no_base,
                                     const struct elf32_phdr *phdrs) {
  if (ex->e_type != ET_EXEC && ex->e_type != ET_DYN) return ~0ul;
  if (!elf_check_arch(ex) || !interpreter->f_op->mmap) return ~0ul;
  unsigned long total_size = total_mapping_size(phdrs, ex->e_phnum);
  if (!total_size) return (unsigned long)-EINVAL;

  unsigned long load_addr = 0, elf_bss = 0, last_bss = 0;
  bool load_addr_set = false;
  for (int i = 0; i < ex->e_phnum; i++) {
    const struct elf32_phdr *p = &phdrs[i];
    if (p->p_type != PT_LOAD) continue;
    unsigned long type = MAP_PRIVATE | MAP_DENYWRITE;
    const unsigned long vaddr = p->p_vaddr;
    if (ex->e_type == ET_EXEC || load_addr_set)
      type |= MAP_FIXED;
    else if (no_base && ex->e_type == ET_DYN)
      load_addr = -vaddr;  // the program took its own place: let the kernel choose from 0
    const unsigned long map_addr = elf_map(interpreter, load_addr + vaddr, p, segment_prot(p->p_flags), type,
                                           total_size);
    total_size = 0;
    if (bad_addr(map_addr)) return map_addr;
    if (!load_addr_set && ex->e_type == ET_DYN) {
      load_addr = map_addr - elf_pagestart(vaddr);
      load_addr_set = true;
    }
    if (!elf_segment_fits(p, load_addr)) return (unsigned long)-ENOMEM;
    const unsigned long file_end = load_addr + p->p_vaddr + p->p_filesz;
    const unsigned long mem_end = load_addr + p->p_vaddr + p->p_memsz;
    if (file_end > elf_bss) elf_bss = file_end;
    if (mem_end > last_bss) last_bss = mem_end;
  }

  if (padzero(elf_bss)) return (unsigned long)-EFAULT;
  elf_bss = elf_pagealign(elf_bss);
  last_bss = elf_pagealign(last_bss);
  if (last_bss > elf_bss) {
    int err = vm_brk(elf_bss, last_bss - elf_bss);
    if (err) return (unsigned long)err;
  }
  return load_addr;
}

// The initial stack below the strings: platform name, random bytes, the auxiliary vector (kept
// in the map too), the environment and argument pointers and argc at the final stack pointer.
static int create_elf_tables(struct vorex_binprm *bprm, const struct elf32_hdr *exec, unsigned long load_addr,
                             unsigned long interp_load_addr, unsigned long entry) {
  struct mm_struct *mm = current->mm;
  unsigned long p = arch_align_stack(bprm->p);

  unsigned long u_platform = 0;
  if (__elf_platform) {
    const size_t len = strlen(__elf_platform) + 1;
    p -= len;
    if (copy_to_user((void *)p, __elf_platform, len)) return -EFAULT;
    u_platform = p;
  }

  u8 random_bytes[16];
  get_random_bytes(random_bytes, sizeof(random_bytes));
  p -= sizeof(random_bytes);
  const unsigned long u_random = p;
  if (copy_to_user((void *)u_random, random_bytes, sizeof(random_bytes))) return -EFAULT;

  const struct cred *cred = current_cred();
  struct elf_aux_values v = {};
  v.sysinfo_ehdr = mm->context.vdso;
  v.hwcap = elf_hwcap;
  v.phdr = load_addr + exec->e_phoff;
  v.phnum = exec->e_phnum;
  v.base = interp_load_addr;
  v.entry = entry;
  v.uid = user_id(cred->uid);
  v.euid = user_id(cred->euid);
  v.gid = group_id(cred->gid);
  v.egid = group_id(cred->egid);
  v.secure = cap_bprm_secureexec(bprm) ? 1 : 0;
  v.random = u_random;
  v.execfn = bprm->exec;
  v.platform = u_platform;
  const int auxv_words = elf_fill_auxv(mm->saved_auxv, &v);

  const unsigned long sp = elf_initial_sp(p, auxv_words, bprm->argc, bprm->envc);
  bprm->p = sp;
  down_read(&mm->mmap_sem);
  struct vm_area_struct *vma = find_extend_vma(mm, sp);
  up_read(&mm->mmap_sem);
  if (!vma) return -EFAULT;

  u32 *out = (u32 *)sp;
  auto put = [&](u32 word) { return copy_to_user(out++, &word, sizeof(word)) ? -EFAULT : 0; };
  if (put((u32)bprm->argc)) return -EFAULT;
  // The strings lie from the argument start upwards: the arguments, then the environment.
  unsigned long str = mm->arg_start;
  auto put_strings = [&](int count) {
    for (int i = 0; i < count; i++) {
      if (put((u32)str)) return -EFAULT;
      const long len = strnlen_user((const char *)str, ELF_MAX_ARG_STRLEN);
      if (!len || len > (long)ELF_MAX_ARG_STRLEN) return -EINVAL;
      str += len;
    }
    return put(0);
  };
  int err = put_strings(bprm->argc);
  if (err) return err;
  mm->arg_end = mm->env_start = str;
  err = put_strings(bprm->envc);
  if (err) return err;
  mm->env_end = str;
  if (copy_to_user(out, mm->saved_auxv, auxv_words * sizeof(u32))) return -EFAULT;
  return 0;
}

// Reads the PT_INTERP path and opens it. The file, or an ERR_PTR.
static struct file *open_elf_interpreter(struct vorex_binprm *bprm, const struct elf32_phdr *p) {
  if (p->p_filesz > ELF_MAX_INTERP || p->p_filesz < 2) return (struct file *)ERR_PTR(-ENOEXEC);
  char *path = (char *)kmalloc(p->p_filesz, GFP_KERNEL);
  if (!path) return (struct file *)ERR_PTR(-ENOMEM);
  struct file *interpreter;
  const int got = kernel_read(bprm->file, p->p_offset, path, p->p_filesz);
  if (got != (int)p->p_filesz)
    interpreter = (struct file *)ERR_PTR(got < 0 ? got : -EIO);
  else if (path[p->p_filesz - 1] != '\0')
    interpreter = (struct file *)ERR_PTR(-ENOEXEC);
  else
    interpreter = open_exec(path);
  kfree(path);
  return interpreter;
}

static int load_elf_binary(struct vorex_binprm *bprm) {
  // Both headers in one allocation: the buffer is reused for the interpreter's header below.
  struct headers {
    struct elf32_hdr elf_ex;
    struct elf32_hdr interp_elf_ex;
  } *loc = (struct headers *)kzalloc(sizeof(struct headers), GFP_KERNEL);
  if (!loc) return -ENOMEM;
  loc->elf_ex = *(const struct elf32_hdr *)bprm->buf;
  const struct elf32_hdr *ex = &loc->elf_ex;

  struct elf32_phdr *phdrs = nullptr, *interp_phdrs = nullptr;
  struct file *interpreter = nullptr;
  int executable_stack = EXSTACK_DEFAULT;
  struct arch_elf_state arch_state = INIT_ARCH_ELF_STATE;
  int retval = -ENOEXEC;

  if (!elf_check_header(ex) || !bprm->file->f_op->mmap) goto out;
  phdrs = load_elf_phdrs(ex, bprm->file);
  if (!phdrs) goto out;

  for (int i = 0; i < ex->e_phnum; i++) {
    if (phdrs[i].p_type != PT_INTERP) continue;
    interpreter = open_elf_interpreter(bprm, &phdrs[i]);
    if (IS_ERR(interpreter)) {
      retval = (int)PTR_ERR(interpreter);
      interpreter = nullptr;
      goto out_free_ph;
    }
    would_dump(bprm, interpreter);
    retval = kernel_read(interpreter, 0, (char *)&loc->interp_elf_ex, sizeof(loc->interp_elf_ex));
    if (retval != (int)sizeof(loc->interp_elf_ex)) {
      if (retval >= 0) retval = -EIO;
      goto out_free_dentry;
    }
    break;  // only the first PT_INTERP counts
  }

  for (int i = 0; i < ex->e_phnum; i++) {
    const struct elf32_phdr *p = &phdrs[i];
    if (p->p_type == PT_GNU_STACK) {
      executable_stack = (p->p_flags & PF_X) ? EXSTACK_ENABLE_X : EXSTACK_DISABLE_X;
    } else if (p->p_type >= PT_LOPROC && p->p_type <= PT_HIPROC) {
      retval = arch_elf_pt_proc(ex, p, bprm->file, false, &arch_state);
      if (retval) goto out_free_dentry;
    }
  }

  if (interpreter) {
    retval = -ELIBBAD;
    if (!elf_check_arch(&loc->interp_elf_ex)) goto out_free_dentry;
    interp_phdrs = load_elf_phdrs(&loc->interp_elf_ex, interpreter);
    if (!interp_phdrs) goto out_free_dentry;
    for (int i = 0; i < loc->interp_elf_ex.e_phnum; i++) {
      const struct elf32_phdr *p = &interp_phdrs[i];
      if (p->p_type < PT_LOPROC || p->p_type > PT_HIPROC) continue;
      retval = arch_elf_pt_proc(&loc->interp_elf_ex, p, interpreter, true, &arch_state);
      if (retval) goto out_free_dentry;
    }
  }

  retval = arch_check_elf(ex, interpreter != nullptr, &loc->interp_elf_ex, &arch_state);
  if (retval) goto out_free_dentry;

  retval = flush_old_exec(bprm);
  if (retval) goto out_free_dentry;

  // From here on the old program is gone: any error kills the task.
  {
    if (current->personality & 0xffu) current->personality &= ~0xffu;  // the native personality
    set_ti_thread_flag(current_thread_info(), TIF_32BIT_FPREGS);
    clear_ti_thread_flag(current_thread_info(), TIF_HYBRID_FPREGS);
    current->thread.abi = &mips_abi;
    mips_set_personality_fp(&arch_state);
    mips_set_personality_nan(&arch_state);
    if (mips_elf_read_implies_exec(ex, executable_stack)) current->personality |= READ_IMPLIES_EXEC;
    if (!(current->personality & ADDR_NO_RANDOMIZE) && randomize_va_space) current->flags |= TF_RANDOMIZE;

    setup_new_exec(bprm);
    install_exec_creds(bprm);

    unsigned long stack_top = ELF_STACK_TOP;
    if (current->flags & TF_RANDOMIZE) stack_top -= (unsigned long)(get_random_int() & 0x7ff) << PAGE_SHIFT;
    retval = setup_arg_pages(bprm, stack_top, executable_stack);
    if (retval) goto out_free_dentry;
    struct mm_struct *mm = current->mm;
    mm->start_stack = bprm->p;

    unsigned long load_addr = 0, load_bias = 0, total_size = 0;
    bool load_addr_set = false;
    unsigned long start_code = ~0ul, end_code = 0, start_data = 0, end_data = 0;
    unsigned long elf_bss = 0, elf_brk = 0;
    for (int i = 0; i < ex->e_phnum; i++) {
      const struct elf32_phdr *p = &phdrs[i];
      if (p->p_type != PT_LOAD) continue;

      if (elf_brk > elf_bss) {
        // The previous segment's bss, before this segment may map over its last page.
        retval = set_brk(elf_bss + load_bias, elf_brk + load_bias);
        if (retval) goto out_free_dentry;
        const unsigned long nbyte = elf_pageoffset(elf_bss);
        // A failure here is ignored: the page may be read-only text shared with the bss.
        if (nbyte) (void)clear_user((void *)(elf_bss + load_bias), ELF_MIN_ALIGN - nbyte);
      }

      const unsigned long prot = segment_prot(p->p_flags);
      unsigned long type = MAP_PRIVATE | MAP_DENYWRITE | MAP_EXECUTABLE;
      const unsigned long vaddr = p->p_vaddr;
      if (ex->e_type == ET_EXEC || load_addr_set) {
        type |= MAP_FIXED;
      } else {
        load_bias = ELF_ET_DYN_BASE - vaddr;
        if (current->flags & TF_RANDOMIZE) load_bias += arch_mmap_rnd();
        load_bias = elf_pagestart(load_bias);
        total_size = total_mapping_size(phdrs, ex->e_phnum);
        if (!total_size) {
          retval = -EINVAL;
          goto out_free_dentry;
        }
      }

      const unsigned long map_addr = elf_map(bprm->file, load_bias + vaddr, p, prot, type, total_size);
      total_size = 0;
      if (bad_addr(map_addr)) {
        retval = IS_ERR_VALUE(map_addr) ? (int)map_addr : -EINVAL;
        goto out_free_dentry;
      }
      if (!load_addr_set) {
        load_addr_set = true;
        load_addr = p->p_vaddr - p->p_offset;
        if (ex->e_type == ET_DYN) {
          load_bias += map_addr - elf_pagestart(load_bias + vaddr);
          load_addr += load_bias;
        }
      }

      if (!elf_segment_fits(p, 0)) {
        retval = -EINVAL;
        goto out_free_dentry;
      }
      const unsigned long k = p->p_vaddr;
      if (k < start_code) start_code = k;
      if (start_data < k) start_data = k;
      if (k + p->p_filesz > elf_bss) elf_bss = k + p->p_filesz;
      if ((p->p_flags & PF_X) && end_code < k + p->p_filesz) end_code = k + p->p_filesz;
      if (end_data < k + p->p_filesz) end_data = k + p->p_filesz;
      if (k + p->p_memsz > elf_brk) elf_brk = k + p->p_memsz;
    }

    unsigned long elf_entry = ex->e_entry + load_bias;
    elf_bss += load_bias;
    elf_brk += load_bias;
    start_code += load_bias;
    end_code += load_bias;
    start_data += load_bias;
    end_data += load_bias;

    retval = set_brk(elf_bss, elf_brk);
    if (retval) goto out_free_dentry;
    if (elf_bss != elf_brk && padzero(elf_bss)) {
      retval = -EFAULT;
      goto out_free_dentry;
    }

    const unsigned long program_entry = elf_entry;
    const bool has_interp = interpreter != nullptr;
    unsigned long interp_load_addr = 0;
    if (interpreter) {
      const unsigned long addr = load_elf_interp(&loc->interp_elf_ex, interpreter, load_bias, interp_phdrs);
      if (bad_addr(addr)) {
        retval = IS_ERR_VALUE(addr) ? (int)addr : -1;
        goto out_free_dentry;
      }
      interp_load_addr = addr;
      elf_entry = addr + loc->interp_elf_ex.e_entry;
      if (bad_addr(elf_entry)) {
        retval = -EINVAL;
        goto out_free_dentry;
      }
      put_exec_file(interpreter);
      interpreter = nullptr;
    } else if (bad_addr(elf_entry)) {
      retval = -EINVAL;
      goto out_free_dentry;
    }

    kfree(interp_phdrs);
    interp_phdrs = nullptr;
    kfree(phdrs);
    phdrs = nullptr;
    set_binfmt(&elf_format);

    retval = arch_setup_additional_pages(bprm, has_interp);
    if (retval < 0) goto out;

    retval = create_elf_tables(bprm, ex, load_addr, interp_load_addr, program_entry);
    if (retval < 0) goto out;

    mm->end_code = end_code;
    mm->start_code = start_code;
    mm->start_data = start_data;
    mm->end_data = end_data;
    mm->start_stack = bprm->p;
    if ((current->flags & TF_RANDOMIZE) && randomize_va_space > 1) {
      mm->brk = mm->start_brk = arch_randomize_brk(mm);
      current->brk_randomized = 1;
    }

    if (current->personality & MMAP_PAGE_ZERO) {
      // Old programs that read through null pointers: the zero page, readable and executable.
      (void)vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_EXEC, MAP_FIXED | MAP_PRIVATE, 0);
    }

    struct pt_regs *regs = current_pt_regs();
    for (int r = 1; r <= 28; r++) regs->regs[r] = 0;
    regs->regs[30] = 0;
    regs->regs[31] = 0;
    start_thread(regs, elf_entry, bprm->p);
    retval = 0;
  }
out:
  kfree(loc);
  return retval;

out_free_dentry:
  kfree(interp_phdrs);
  if (interpreter) put_exec_file(interpreter);
out_free_ph:
  kfree(phdrs);
  goto out;
}

// uselib: maps an old-style shared library with exactly one loadable segment at its address.
static int load_elf_library(struct file *file) {
  struct elf32_hdr ex;
  int retval = -ENOEXEC;
  if (kernel_read(file, 0, (char *)&ex, sizeof(ex)) != (int)sizeof(ex)) return -ENOEXEC;
  if (memcmp(ex.e_ident, ELFMAG, SELFMAG) != 0) return -ENOEXEC;
  if (ex.e_type != ET_EXEC || ex.e_phnum > 2 || !elf_check_arch(&ex) || !file->f_op->mmap) return -ENOEXEC;
  if (elf_phdrs_size(&ex) < 0) return -ENOEXEC;

  const unsigned int size = ex.e_phnum * (unsigned int)sizeof(struct elf32_phdr);
  auto *phdrs = (struct elf32_phdr *)kmalloc(size, GFP_KERNEL);
  if (!phdrs) return -ENOMEM;
  const struct elf32_phdr *seg = nullptr;
  do {
    if (kernel_read(file, ex.e_phoff, (char *)phdrs, size) != (int)size) break;
    int loads = 0;
    for (int i = 0; i < ex.e_phnum; i++)
      if (phdrs[i].p_type == PT_LOAD) {
        loads++;
        seg = &phdrs[i];
      }
    if (loads != 1) break;

    const unsigned long start = elf_pagestart(seg->p_vaddr);
    const unsigned long addr = vm_mmap(file, start, seg->p_filesz + elf_pageoffset(seg->p_vaddr),
                                       PROT_READ | PROT_WRITE | PROT_EXEC, MAP_FIXED | MAP_PRIVATE | MAP_DENYWRITE,
                                       seg->p_offset - elf_pageoffset(seg->p_vaddr));
    if (addr != start) {
      retval = IS_ERR_VALUE(addr) ? (int)addr : -EINVAL;
      break;
    }
    const unsigned long file_end = seg->p_vaddr + seg->p_filesz;
    if (padzero(file_end)) {
      retval = -EFAULT;
      break;
    }
    const unsigned long len = elf_pagealign(file_end);
    const unsigned long bss = seg->p_memsz + seg->p_vaddr;
    if (bss > len) {
      retval = vm_brk(len, bss - len);
      if (retval) break;
    }
    retval = 0;
  } while (false);
  kfree(phdrs);
  return retval;
}

static int __init init_elf_binfmt() {
  register_binfmt(&elf_format);
  return 0;
}
core_initcall(init_elf_binfmt);

void exit_elf_binfmt() { unregister_binfmt(&elf_format); }
