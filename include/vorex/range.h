// Sorted, merged lists of physical ranges in fixed arrays that their callers own. An entry with
// end 0 is free.
#pragma once

#include <vorex/types.h>

struct range {
  u64 start;
  u64 end;
};
static_assert(sizeof(struct range) == 16);

// Appends [start, end) unless it is empty or the array is full: the new count (unchanged when
// dropped, which the caller can test).
int add_range(struct range *range, int az, int nr_range, u64 start, u64 end);
// The same after merging every entry that overlaps or touches the new range into it.
int add_range_with_merge(struct range *range, int az, int nr_range, u64 start, u64 end);
// Cuts [start, end) out of every entry. A split needs a free slot; without one the tail beyond
// the cut is dropped (with an error line), so a range may go missing but never wrongly appears.
void subtract_range(struct range *range, int az, u64 start, u64 end);
// Packs the used entries to the front and sorts them by start: their count.
int clean_sort_range(struct range *range, int az);
void sort_range(struct range *range, int nr_range);
