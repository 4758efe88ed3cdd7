// The personality word: what remains of execution domains. It is kept for the program loader
// and for uname.
#pragma once

#define UNAME26 0x0020000u  // uname reports a 2.6 release
#define MMAP_PAGE_ZERO 0x0100000u  // the program loader maps page 0 (old programs read through null)

// Stores `personality` unless it is 0xffffffff; the previous word either way.
extern "C" long sys_personality(unsigned int personality);
