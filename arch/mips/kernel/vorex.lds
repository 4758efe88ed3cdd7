/* Link map of the kernel image: loaded and run at 0x80001000 (page 0 holds the vectors). */
OUTPUT_ARCH(mips)
ENTRY(kernel_entry)
jiffies = jiffies_64;

/* One loadable segment from _text on; the ELF headers are not part of it. */
PHDRS
{
  kernel PT_LOAD FLAGS(7);
}

SECTIONS
{
  . = 0x80001000;
  _text = .;
  .text : {
    KEEP(*(.head.text))
    /* The lock functions, together so that in_lock_functions can tell them by address. */
    . = ALIGN(8);
    __lock_text_start = .;
    *(.spinlock.text)
    __lock_text_end = .;
    /* The scheduler's sleeping functions, together so that in_sched_functions can tell them. */
    . = ALIGN(8);
    __sched_text_start = .;
    *(.sched.text)
    __sched_text_end = .;
    *(.text .text.*)
    *(.fixup)
  } :kernel
  _etext = .;

  . = ALIGN(16);
  __ex_table : {
    __start___ex_table = .;
    KEEP(*(__ex_table))
    __stop___ex_table = .;
  }

  . = ALIGN(4096);
  .rodata : {
    __start_rodata = .;
    *(.rodata .rodata.*)
    __end_rodata = .;
  }

  /* The build identifier the linker writes, read back through /sys/kernel/notes. */
  . = ALIGN(4);
  .notes : {
    __start_notes = .;
    KEEP(*(.note.gnu.build-id))
    __stop_notes = .;
  }

  /* In-kernel test cases (test image only). */
  . = ALIGN(8);
  ktest_cases : {
    __start_ktest_cases = .;
    KEEP(*(ktest_cases))
    __stop_ktest_cases = .;
  }

  /* The kernel's built-in parameter records, each registered by its owner in a section
     numbered after its place in the committed order, sorted here into that order. */
  . = ALIGN(4);
  __param : {
    __start___param = .;
    KEEP(*(SORT_BY_NAME(__param.*)))
    __stop___param = .;
  }

  /* The symbols exported to modules, one section per name, sorted here by name (a module's
     lookups are binary searches); their names follow. */
  . = ALIGN(4);
  __ksymtab : {
    __start___ksymtab = .;
    KEEP(*(SORT_BY_NAME(__ksymtab.*)))
    __stop___ksymtab = .;
  }
  __ksymtab_strings : { *(__ksymtab_strings) }

  . = ALIGN(4096);
  _sdata = .;
  /* Data hibernation does not save (what restoring the image uses), in whole pages; before
     .data, whose wildcard would take it otherwise. */
  .data..nosave : {
    __nosave_begin = .;
    *(.data..nosave)
    . = ALIGN(4096);
    __nosave_end = .;
  }
  .data : {
    /* The per-CPU section first, whole and page-aligned: it is the template every CPU's copy
       in the first per-CPU chunk is taken from. */
    . = ALIGN(4096);
    __per_cpu_start = .;
    *(.data..percpu)
    . = ALIGN(64);
    __per_cpu_end = .;
    *(.data .data.*)
    *(.sdata .sdata.*)
  }
  _edata = .;

  /* Boot-only code and data; freed once the first user program is about to start. */
  . = ALIGN(4096);
  __init_begin = .;
  .init.text : { _sinittext = .; *(.init.text .init.text.*) _einittext = .; }
  .init.data : {
    *(.init.data .init.data.*)
    *(.init.rodata .init.rodata.*)
    . = ALIGN(4);
    /* Boot options, sorted into the committed order like the parameters. */
    __setup_start = .; KEEP(*(SORT_BY_NAME(.init.setup.*))) __setup_end = .;
    /* Initcalls by level, in link order within a level, except the early and pure levels,
       whose order is committed; the rootfs level ends "fs". */
    __initcall_start = .; KEEP(*(SORT_BY_NAME(.initcallearly.init.*)))
    __initcall0_start = .; KEEP(*(SORT_BY_NAME(.initcall0.init.*)))
    __initcall1_start = .; KEEP(*(.initcall1.init))
    __initcall2_start = .; KEEP(*(.initcall2.init))
    __initcall3_start = .; KEEP(*(.initcall3.init))
    __initcall4_start = .; KEEP(*(.initcall4.init))
    __initcall5_start = .; KEEP(*(.initcall5.init)) KEEP(*(.initcallrootfs.init))
    __initcall6_start = .; KEEP(*(.initcall6.init))
    __initcall7_start = .; KEEP(*(.initcall7.init))
    __initcall_end = .;
    /* Console drivers' initcalls, run by console_init. */
    __con_initcall_start = .; KEEP(*(.con_initcall.init)) __con_initcall_end = .;
    /* Names of the early and pure initcalls, parallel to their entries. */
    __initcall_early_names_start = .; KEEP(*(SORT_BY_NAME(.init.initcall_names.early.*)))
    __initcall_early_names_end = .;
    __initcall0_names_start = .; KEEP(*(SORT_BY_NAME(.init.initcall_names.0.*)))
    __initcall0_names_end = .;
    /* Options and parameters still served by stand-ins (for the boot-registry check). */
    . = ALIGN(4);
    __standin_registry_start = .; KEEP(*(.init.standin_registry)) __standin_registry_end = .;
    . = ALIGN(16);
    __initramfs_start = .; KEEP(*(.init.ramfs)) __initramfs_end = .;
  }
  . = ALIGN(4096);
  __init_end = .;

  .exit.text : { *(.exit.text) }

  /* The symbol table, generated from the linked image: last, so that its size moves no symbol
     it lists (the kernel text and the init text stay where the first link put them). */
  . = ALIGN(4);
  .kallsyms : { KEEP(*(.kallsyms)) }

  . = ALIGN(4096);
  __bss_start = .;
  .sbss : { *(.sbss .sbss.*) *(.scommon) }
  .bss : { *(.bss .bss.*) *(COMMON) }
  . = ALIGN(4096);
  __bss_stop = .;
  _end = .;

  /DISCARD/ : {
    *(.MIPS.abiflags) *(.MIPS.options) *(.options) *(.pdr) *(.reginfo)
    *(.comment) *(.note.*) *(.eh_frame) *(.gnu.attributes)
    /* Carriers of the registries' assembler blocks (see <vorex/registry.h>). */
    *(.discard.*)
  }
}
