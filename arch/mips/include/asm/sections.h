// Boundaries of the kernel image's sections, from the linker script.
#pragma once

extern char _text[], _etext[], _sdata[], _edata[], __bss_start[], __bss_stop[], _end[];
// The kernel's read-only data (constant strings among it).
extern char __start_rodata[], __end_rodata[];
// The image's ELF notes (the linker's build identifier).
extern char __start_notes[], __stop_notes[];
extern char __init_begin[], __init_end[], _sinittext[], _einittext[];
extern "C" char __sched_text_start[], __sched_text_end[];
// The initramfs archive linked into the image (the .init.ramfs section).
extern char __initramfs_start[], __initramfs_end[];
