// A fake memory map natively: section 0 has records for 2048 frames backed by a host buffer;
// zone Normal spans frames [0, 1536) and zone Movable [1536, 2048), both pageblock-typed as the
// test asks. Counters fold on every update (threshold 0) unless a test sets one.
#pragma once

#include <vorex/mmzone.h>

namespace mmfix {
constexpr unsigned long kFrames = 2048;
constexpr unsigned long kNormalEnd = 1536;
// Builds the map with every frame allocated (refcount 1); free_all() then frees each frame.
void build(int pageblock_type = MIGRATE_MOVABLE, unsigned long normal_end = kNormalEnd);
void free_all();
struct zone *normal();
struct zone *movable();
// Σ nr_free × 2^order over the zone, and a check that the free blocks are aligned, disjoint and
// agree with the zone's free-page counter. Returns the sum.
unsigned long check_free_lists(struct zone *zone);
}  // namespace mmfix
