// The ELF loader's checks and arithmetic that need no task: which headers are ours, how large
// the program-header table may be, how much address space the image spans, and the auxiliary
// vector's order.
#include "binfmt_elf.h"
#include <vorex/errno.h>
#include <vorex/string.h>

// The ABI field may hold only 0 or O32: e_flags 0x1000 passes, while 0x2000 in that field is
// refused even though no refused flag is set.
bool elf_check_arch(const struct elf32_hdr *hdr) {
  if (memcmp(hdr->e_ident, ELFMAG, SELFMAG) != 0) return false;
  if (hdr->e_ident[EI_CLASS] != ELFCLASS32 || hdr->e_machine != EM_MIPS) return false;
  if (hdr->e_flags & ELF_REFUSED_FLAGS) return false;
  const u32 abi = hdr->e_flags & EF_MIPS_ABI;
  return abi == 0 || abi == EF_MIPS_ABI_O32;
}

bool elf_check_header(const struct elf32_hdr *hdr) {
  if (hdr->e_type != ET_EXEC && hdr->e_type != ET_DYN) return false;
  return elf_check_arch(hdr);
}

int elf_phdrs_size(const struct elf32_hdr *hdr) {
  if (hdr->e_phentsize != sizeof(struct elf32_phdr)) return -ENOEXEC;
  // ELF_MAX_PHNUM is 65536 / 32 = 2048, which keeps the product below from overflowing. Only the
  // byte limit is binding: 200 entries pass this test but give 6400 bytes and fail the next one.
  if (hdr->e_phnum < 1 || hdr->e_phnum > ELF_MAX_PHNUM) return -ENOEXEC;
  const unsigned int size = hdr->e_phnum * (unsigned int)sizeof(struct elf32_phdr);
  if (size > ELF_MAX_PHDR_BYTES) return -ENOEXEC;
  return (int)size;
}

// Only the first and last PT_LOAD are consulted, so the span assumes they are sorted by address.
// Example: first vaddr 0x400123, last vaddr 0x410000 with memsz 0x2000 gives start 0x400000 and a
// span of 0x12000.
unsigned long total_mapping_size(const struct elf32_phdr *phdrs, int nr) {
  int first = -1, last = -1;
  for (int i = 0; i < nr; i++) {
    if (phdrs[i].p_type != PT_LOAD) continue;
    if (first < 0) first = i;
    last = i;
  }
  if (first < 0) return 0;
  const unsigned long start = phdrs[first].p_vaddr & ~(ELF_MIN_ALIGN - 1);
  return (unsigned long)phdrs[last].p_vaddr + phdrs[last].p_memsz - start;
}

bool elf_segment_fits(const struct elf32_phdr *p, unsigned long bias) {
  const u64 top = 0x80000000ul;
  // The sum is cut to 32 bits, then widened, so addr + p_memsz cannot overflow. Example: addr
  // 0x7fff0000 with memsz 0x10000 ends exactly at top and is accepted; memsz 0x10001 is refused.
  const u64 addr = (u32)(bias + p->p_vaddr);
  if (addr >= top) return false;
  if (p->p_filesz > p->p_memsz) return false;
  if (p->p_memsz > top) return false;
  return addr + p->p_memsz <= top;
}

int elf_fill_auxv(u32 *auxv, const struct elf_aux_values *v) {
  int n = 0;
  auto add = [&](u32 type, u32 value) {
    auxv[n++] = type;
    auxv[n++] = value;
  };
  add(AT_SYSINFO_EHDR, v->sysinfo_ehdr);
  add(AT_HWCAP, v->hwcap);
  add(AT_PAGESZ, ELF_MIN_ALIGN);
  add(AT_CLKTCK, 100);
  add(AT_PHDR, v->phdr);
  add(AT_PHENT, sizeof(struct elf32_phdr));
  add(AT_PHNUM, v->phnum);
  add(AT_BASE, v->base);
  add(AT_FLAGS, 0);
  add(AT_ENTRY, v->entry);
  add(AT_UID, v->uid);
  add(AT_EUID, v->euid);
  add(AT_GID, v->gid);
  add(AT_EGID, v->egid);
  add(AT_SECURE, v->secure);
  add(AT_RANDOM, v->random);
  add(AT_EXECFN, v->execfn);
  if (v->platform) add(AT_PLATFORM, v->platform);
  add(AT_NULL, 0);
  // At most 19 pairs (38 words) are filled, so at least 6 words are zeroed.
  memset(auxv + n, 0, (AT_VECTOR_SIZE - n) * sizeof(u32));
  return n;
}

unsigned long elf_initial_sp(unsigned long p, int auxv_words, int argc, int envc) {
  // The final +1 is argc. Example: 38 auxv words, argc 2, envc 3 give 46 words (184 bytes); p
  // 0x7fffef00 yields 0x7fffee48, rounded down to 0x7fffee40.
  const unsigned long words = (unsigned long)auxv_words + (argc + 1) + (envc + 1) + 1;
  return (p - words * 4) & ~15ul;
}
