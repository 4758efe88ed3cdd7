/* Each section of the oracle module at a fixed address, as the module loader might place it. */
SECTIONS
{
  .text 0x40001000 : { *(.text) }
  .init.text 0x40002000 : { *(.init.text) }
  .data 0x40003000 : { *(.data) }
  .rodata 0x40004000 : { *(.rodata) }
  .bss 0x40010000 : { *(.bss) }
  .gnu.linkonce.this_module 0x40020000 : { *(.gnu.linkonce.this_module) }
  /DISCARD/ : { *(.pdr) *(.reginfo) *(.MIPS.abiflags) *(.comment) *(.gnu.attributes) *(.mdebug.abi32) }
}
