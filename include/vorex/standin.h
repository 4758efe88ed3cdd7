// Bring-up stand-ins. A call into a subsystem that is not built yet goes to a minimal body in
// that subsystem's own directory, behind its real header and names, marked with VX_STANDIN(owner).
// The mark makes the definition weak, so the owner's real code replaces it at link time without a
// consumer changing, and it names the owner, so `make standins` can list what is still missing and
// `scripts/check-standins` can fail when a stand-in outlives its owner's real definition.
//
// The owner is the directory that will hold the real code (`mm`, `kernel/sched`, ...); a stand-in
// lives in that directory's standin.cpp. A stand-in behaviour inside real code, which cannot be a
// weak definition, carries a `// VX_STANDIN(owner): ...` comment instead.
#pragma once

#include <vorex/printk.h>

#define VX_STANDIN(owner) __attribute__((weak))

// A start-up step whose owner is not built yet: it only logs that it ran.
#define VX_STANDIN_STEP(owner, fn) \
  VX_STANDIN(owner) void fn() { printk(KERN_DEBUG "STANDIN: " #fn "\n"); }

// A system call whose owner is not built yet: its table row answers ENOSYS (-89). Handlers have C
// linkage, so the owner's real definition of the same name replaces the stand-in. Only the
// system-call table (assembly) refers to the row, so its one declaration is here.
#define VX_STANDIN_SYSCALL(owner, fn) \
  extern "C" long fn();               \
  extern "C" VX_STANDIN(owner) long fn() { return -89; }
