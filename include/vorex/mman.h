// Mapping flags of mmap as the kernel's layout code reads them.
#pragma once

#define MAP_SHARED 0x01ul
#define MAP_PRIVATE 0x02ul
#define MAP_FIXED 0x10ul

// Pages charged system-wide, batched per CPU.
struct percpu_counter;
extern struct percpu_counter vm_committed_as;
// The page limit of the strict policy: the kbytes or the ratio of RAM, plus swap.
unsigned long vm_commit_limit();
