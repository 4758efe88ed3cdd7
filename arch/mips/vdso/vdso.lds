/* The vDSO image: one page holding its own ELF headers, the dynamic symbols glibc looks up, the
   code, and the signal trampolines at +0x540 and +0x548. No relocations: the code finds the
   data page relative to itself. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)

SECTIONS
{
  . = SIZEOF_HEADERS;
  __vdso_image_base = 0;
  .hash           : { *(.hash) }                  :text
  .gnu.hash       : { *(.gnu.hash) }
  .dynsym         : { *(.dynsym) }
  .dynstr         : { *(.dynstr) }
  .gnu.version    : { *(.gnu.version) }
  .gnu.version_d  : { *(.gnu.version_d) }
  .gnu.version_r  : { *(.gnu.version_r) }
  .MIPS.abiflags  : { *(.MIPS.abiflags) }
  .dynamic        : { *(.dynamic) }               :text :dynamic

  . = 0x540;
  .sigreturn      : { *(.text.sigreturn) }        :text
  .text           : { *(.text .text.*) }
  .rodata         : { *(.rodata .rodata.*) }
  .got            : { *(.got) }

  /DISCARD/ : {
    *(.MIPS.options) *(.reginfo) *(.gnu.attributes) *(.note*) *(.comment) *(.pdr)
    *(.data .data.* .bss .bss.* .sdata .sbss)
  }
}

PHDRS
{
  text    PT_LOAD FLAGS(5) FILEHDR PHDRS;
  dynamic PT_DYNAMIC FLAGS(4);
}

/* One anonymous version node: the exported names carry no version, which a versioned lookup of
   the C library's accepts as well. */
VERSION
{
  {
  global:
    __vdso_clock_gettime;
    __vdso_gettimeofday;
    __vdso_clock_getres;
  local: *;
  };
}
