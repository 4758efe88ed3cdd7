// Bring-up stand-ins. A call into a subsystem that is not built yet goes to a minimal body in
// that subsystem's own directory, behind its real header and names, marked with VX_STANDIN(owner).
// The mark makes the definition weak, so the owner's real code replaces it at link time without a
// consumer changing, and it names the owner, so `make standins` can list what is still missing and
// `scripts/check-standins` can fail when a stand-in outlives its owner's real definition.
#pragma once

#define VX_STANDIN(owner) __attribute__((weak))
