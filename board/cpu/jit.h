// The translator: runs of MIPS instructions compiled to host x86-64 code, the default engine.
// See board/README.md ("Speed") for how it keeps every observable step of the interpreter.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "cpu.h"

namespace vxb {

class Machine;

// The translated blocks of one physical RAM page: host code by the slot each block starts at.
// Translated code reads `entry` directly (it must stay the first member).
struct JitTable {
  void *entry[kInsnPerPage] = {};
  uint8_t heat[kInsnPerPage] = {};  // times run() reached a slot without a block there
  struct Range {
    uint16_t first, last;  // slots the block was compiled from
    // For a block that started in the page before and ran on into this one: its table and slot.
    JitTable *owner;
    uint16_t owner_slot;
  };
  std::vector<Range> blocks;
};

// Whether this host can run translated code (x86-64); elsewhere the threaded interpreter runs.
bool jit_supported();

struct JitCode;

class Jit {
 public:
  explicit Jit(Machine &m);
  ~Jit();
  // Runs `c` until its budget is used up or the machine asks it to stop, with the same steps as
  // the interpreter.
  void run(Cpu &c);
  // Words [first, last] of RAM page `page` were written: drop the blocks compiled from them.
  void forget(uint32_t page, uint32_t first, uint32_t last);
  // The board was reset: every block and every slot's heat goes, as in a new translator (the
  // code buffer itself is kept, so a reset costs no new executable mapping).
  void reset();
  // Bumps whenever blocks are dropped, so code running a block can tell that it may be stale.
  uint64_t generation = 0;

 private:
  JitTable *table_for(Cpu &c);
  void *compile(Cpu &c, JitTable &t, uint32_t slot);
  JitTable *table_at(const uint8_t *host);
  void flush_all();
  Machine &m_;
  std::unique_ptr<JitCode> code_;
  JitTable **tables_ = nullptr;  // by RAM page index
  size_t ntables_ = 0;
  std::vector<JitTable *> owned_;  // the tables that exist
  std::vector<size_t> owned_pages_;  // and their RAM page indexes
  // VOREX_BOARD_PERF_MAP set: each block's host code is listed in /tmp/perf-PID.map for perf.
  FILE *perf_map_ = nullptr;
  // Times run() interprets an instruction that starts no block before compiling one there:
  // code that runs a few times only costs less to interpret than to compile.
  // VOREX_BOARD_JIT_HOT overrides it (0: compile at once, as the tests do).
  uint8_t hot_ = 64;
};

}  // namespace vxb
