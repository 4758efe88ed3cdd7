// MIPS REL relocations of loadable modules (o32: the addend is in the relocated word).
//
// A HI16 word cannot be finished alone: the carry from the low half decides it, and the low half
// comes with the LO16 that follows. HI16s therefore wait on a list until their LO16 arrives.
#include <asm/module.h>
#include <vorex/errno.h>
#include <vorex/module_elf.h>
#include <vorex/printk.h>
#include <vorex/slab.h>

namespace {

int apply_r_mips_none(const mips_reloc *, u32) { return 0; }

int apply_r_mips_32(const mips_reloc *r, u32 v) {
  *r->location += v;
  return 0;
}

int apply_r_mips_26(const mips_reloc *r, u32 v) {
  if (v % 4) {
    printk(KERN_ERR "module %s: dangerous R_MIPS_26 REL relocation\n", r->modname);
    return -ENOEXEC;
  }
  // A jump stays in the 256 MB region of the instruction after it.
  if (((r->loc_addr + 4) ^ v) >= 0x10000000u) {
    printk(KERN_ERR "module %s: relocation overflow\n", r->modname);
    return -ENOEXEC;
  }
  *r->location = (*r->location & ~0x03ffffffu) | ((*r->location + (v >> 2)) & 0x03ffffffu);
  return 0;
}

int apply_r_mips_hi16(const mips_reloc *r, u32 v) {
  auto *n = static_cast<mips_hi16 *>(kmalloc(sizeof(mips_hi16), GFP_KERNEL));
  if (!n) return -ENOMEM;
  n->addr = r->location;
  n->value = v;
  n->next = *r->pending;
  *r->pending = n;
  return 0;
}

int apply_r_mips_lo16(const mips_reloc *r, u32 v) {
  u32 insnlo = *r->location;
  u32 vallo = (u32)(s32)(s16)(insnlo & 0xffff);
  for (mips_hi16 *l = *r->pending; l;) {
    if (l->value != v) {
      printk(KERN_ERR "module %s: dangerous R_MIPS_LO16 REL relocation\n", r->modname);
      mips_free_hi16_list(r->pending);
      return -ENOEXEC;
    }
    u32 insn = *l->addr;
    u32 val = ((insn & 0xffff) << 16) + vallo + v;
    // The low half is sign-extended when used: round the high half for it.
    val = ((val >> 16) + ((val & 0x8000) != 0)) & 0xffff;
    *l->addr = (insn & ~0xffffu) | val;
    mips_hi16 *next = l->next;
    kfree(l);
    l = next;
  }
  *r->pending = nullptr;
  *r->location = (insnlo & ~0xffffu) | ((vallo + v) & 0xffff);
  return 0;
}

// PC-relative branches: a signed field of `bits` counting words from the instruction.
int apply_r_mips_pc(const mips_reloc *r, u32 v, unsigned int bits) {
  if (v % 4) {
    printk(KERN_ERR "module %s: dangerous R_MIPS_PC%u REL relocation\n", r->modname, bits);
    return -ENOEXEC;
  }
  u32 mask = (1u << bits) - 1;
  s32 field = (s32)((*r->location & mask) << (32 - bits)) >> (32 - bits);
  s64 offset = (s64)field + ((s64)(s32)(v - r->loc_addr) >> 2);
  if (offset >= ((s64)1 << (bits - 1)) || offset < -((s64)1 << (bits - 1))) {
    printk(KERN_ERR "module %s: relocation overflow\n", r->modname);
    return -ENOEXEC;
  }
  *r->location = (*r->location & ~mask) | ((u32)offset & mask);
  return 0;
}

int apply_r_mips_pc16(const mips_reloc *r, u32 v) { return apply_r_mips_pc(r, v, 16); }
int apply_r_mips_pc21(const mips_reloc *r, u32 v) { return apply_r_mips_pc(r, v, 21); }
int apply_r_mips_pc26(const mips_reloc *r, u32 v) { return apply_r_mips_pc(r, v, 26); }

using reloc_handler = int (*)(const mips_reloc *, u32);

consteval auto build_reloc_handlers() {
  struct {
    reloc_handler fn[MIPS_RELOC_TYPES];
  } t{};
  t.fn[R_MIPS_NONE] = apply_r_mips_none;
  t.fn[R_MIPS_32] = apply_r_mips_32;
  t.fn[R_MIPS_26] = apply_r_mips_26;
  t.fn[R_MIPS_HI16] = apply_r_mips_hi16;
  t.fn[R_MIPS_LO16] = apply_r_mips_lo16;
  t.fn[R_MIPS_PC16] = apply_r_mips_pc16;
  t.fn[R_MIPS_PC21_S2] = apply_r_mips_pc21;
  t.fn[R_MIPS_PC26_S2] = apply_r_mips_pc26;
  return t;
}
constinit const auto reloc_handlers_rel = build_reloc_handlers();
static_assert(sizeof(reloc_handlers_rel.fn) / sizeof(reloc_handlers_rel.fn[0]) == 62);

}  // namespace

void mips_free_hi16_list(mips_hi16 **pending) {
  for (mips_hi16 *l = *pending; l;) {
    mips_hi16 *next = l->next;
    kfree(l);
    l = next;
  }
  *pending = nullptr;
}

int mips_apply_reloc(const mips_reloc *r, unsigned int type, u32 v) {
  if (type >= MIPS_RELOC_TYPES || !reloc_handlers_rel.fn[type]) {
    printk(KERN_ERR "%s: Unknown relocation type %u\n", r->modname, type);
    return -EINVAL;
  }
  return reloc_handlers_rel.fn[type](r, v);
}

int mips_apply_relocate_rel(const char *modname, mips_hi16 **pending, const elf32_rel *rel, unsigned int count,
                            const elf32_sym *syms, const char *strtab, void *target, u32 target_addr) {
  *pending = nullptr;
  for (unsigned int i = 0; i < count; i++) {
    const elf32_sym *sym = &syms[ELF32_R_SYM(rel[i].r_info)];
    // An unresolved symbol's value is an error code.
    if (sym->st_value >= 0xfffff001u) {
      if (ELF32_ST_BIND(sym->st_info) == STB_WEAK) continue;
      printk(KERN_WARNING "%s: Unknown symbol %s\n", modname, strtab + sym->st_name);
      mips_free_hi16_list(pending);
      return -ENOENT;
    }
    mips_reloc r = {modname, pending, (u32 *)((char *)target + rel[i].r_offset), target_addr + rel[i].r_offset};
    int err = mips_apply_reloc(&r, ELF32_R_TYPE(rel[i].r_info), sym->st_value);
    if (err) {
      mips_free_hi16_list(pending);
      return err;
    }
  }
  if (*pending) {
    // A HI16 whose LO16 never came.
    mips_free_hi16_list(pending);
    return -ENOEXEC;
  }
  return 0;
}
