// The MIPS hooks of the ELF loader: a program's FP ABI (from its ABI-flags header), its NaN
// encoding against what the kernel runs, the FCSR it starts with, and read-implies-exec.
#include <asm/cpu-info.h>
#include <asm/cpu-probe.h>
#include <asm/elf.h>
#include <asm/fpu_csr.h>
#include <vorex/bug.h>
#include <vorex/elf.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/sched.h>

namespace {

bool is_elf64(const void *ehdr) { return ((const struct elf32_hdr *)ehdr)->e_ident[EI_CLASS] == ELFCLASS64; }

u32 elf_flags(const void *ehdr) {
  return is_elf64(ehdr) ? ((const struct elf64_hdr *)ehdr)->e_flags : ((const struct elf32_hdr *)ehdr)->e_flags;
}

}  // namespace

int mips_elf_read_implies_exec(const void *, int exstack) {
  if (exstack != EXSTACK_DISABLE_X) return 1;  // no request for a non-executable stack
  // Without execute inhibit the CPU cannot refuse to run readable pages anyway.
  return (cpu_data[0].option_bits & CPU_OPT_RIXI) ? 0 : 1;
}

int arch_elf_pt_proc(const void *ehdr, const void *phdr, struct file *elf, bool is_interp,
                     struct arch_elf_state *state) {
  int *fp_abi = is_interp ? &state->interp_fp_abi : &state->fp_abi;
  const bool elf64 = is_elf64(ehdr);
  if (!elf64 && (elf_flags(ehdr) & EF_MIPS_FP64)) *fp_abi = MIPS_ABI_FP_OLD_64;

  u32 type;
  u64 filesz, offset;
  if (elf64) {
    const struct elf64_phdr *p = (const struct elf64_phdr *)phdr;
    type = p->p_type, filesz = p->p_filesz, offset = p->p_offset;
  } else {
    const struct elf32_phdr *p = (const struct elf32_phdr *)phdr;
    type = p->p_type, filesz = p->p_filesz, offset = p->p_offset;
  }
  if (type != PT_MIPS_ABIFLAGS) return 0;
  if (filesz < MIPS_ABIFLAGS_SIZE) return -EINVAL;

  u8 abiflags[MIPS_ABIFLAGS_SIZE];
  int got = kernel_read(elf, (loff_t)offset, (char *)abiflags, sizeof(abiflags));
  if (got < 0) return got;
  if ((unsigned int)got < sizeof(abiflags)) return -EIO;
  *fp_abi = abiflags[MIPS_ABIFLAGS_FP_ABI];
  return 0;
}

int arch_check_elf(const void *ehdr, bool has_interpreter, const void *interp_ehdr, struct arch_elf_state *state) {
  const int nan_2008 = (elf_flags(ehdr) & EF_MIPS_NAN2008) ? 1 : 0;
  if (!(nan_2008 ? mips_use_nan_2008 : mips_use_nan_legacy)) return -ENOEXEC;
  state->nan_2008 = nan_2008;
  // The FP ABI values are recorded for core dumps; this system does not check them.
  if (has_interpreter && ((elf_flags(interp_ehdr) & EF_MIPS_NAN2008) ? 1 : 0) != nan_2008) return -ELIBBAD;
  return 0;
}

void mips_set_personality_fp(struct arch_elf_state *) {}

void mips_set_personality_nan(struct arch_elf_state *state) {
  const struct cpuinfo_mips &c = cpu_data[0];
  u32 fcsr = c.fcsr_fixed;
  switch (state->nan_2008) {
    case 0:
      break;
    case 1:
      if (!(c.fcsr_ro_mask & FPU_CSR_NAN2008)) fcsr |= FPU_CSR_NAN2008;
      if (!(c.fcsr_ro_mask & FPU_CSR_ABS2008)) fcsr |= FPU_CSR_ABS2008;
      break;
    default:
      BUG();
  }
  current->thread.fpu.fcsr = fcsr;
}
