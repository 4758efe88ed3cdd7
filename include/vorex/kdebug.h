// The die notifier chain: called by the trap handlers before they act on a fault, so that
// debuggers and probes can claim it (a NOTIFY_STOP result suppresses the handler's action).
#pragma once

#include <vorex/notifier.h>

struct pt_regs;

enum die_val {
  DIE_OOPS = 1,
  DIE_FP = 2,
  DIE_TRAP = 3,
  DIE_RI = 4,
  DIE_PAGE_FAULT = 5,
  DIE_BREAK = 6,
  DIE_SSTEPBP = 7,
  DIE_MSAFP = 8,
  DIE_UPROBE = 9,
  DIE_UPROBE_XOL = 10,
};

// The data of a die notifier is a struct die_args; the chain's calls are in notifier.h.
