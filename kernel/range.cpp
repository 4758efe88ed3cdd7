// Range arrays: fixed arrays of [start, end) physical ranges, kept merged and sorted.
#include <vorex/kernel.h>
#include <vorex/printk.h>
#include <vorex/range.h>
#include <vorex/sort.h>

// Appends [start, end) without merging and returns the new count; an empty or reversed range, or a
// full array, leaves the count unchanged.
int add_range(struct range *range, int az, int nr_range, u64 start, u64 end) {
  if (start >= end) return nr_range;
  if (nr_range >= az) return nr_range;  // full: dropped
  range[nr_range].start = start;
  range[nr_range].end = end;
  return nr_range + 1;
}

// Merges [start, end) with every entry it overlaps or touches, removes those, then appends the
// union: entries [10,20) and [30,40) plus [20,30) end as one [10,40).
int add_range_with_merge(struct range *range, int az, int nr_range, u64 start, u64 end) {
  if (start >= end) return nr_range;
  for (int i = 0; i < nr_range; i++) {
    // An end of 0 marks a free slot.
    if (!range[i].end) continue;
    u64 common_start = range[i].start > start ? range[i].start : start;
    u64 common_end = range[i].end < end ? range[i].end : end;
    if (common_start > common_end) continue;  // neither overlapping nor touching
    if (range[i].start < start) start = range[i].start;
    if (range[i].end > end) end = range[i].end;
    // Take the entry out; the slots behind it move up.
    for (int j = i; j < nr_range - 1; j++) range[j] = range[j + 1];
    range[nr_range - 1] = {0, 0};
    nr_range--;
    // Stepping back rechecks the entry just moved into slot i.
    i--;
  }
  return add_range(range, az, nr_range, start, end);
}

// Cuts [start, end) out of every used entry, by whole removal, front trim, back trim or a split.
void subtract_range(struct range *range, int az, u64 start, u64 end) {
  if (start >= end) return;
  for (int j = 0; j < az; j++) {
    if (!range[j].end) continue;
    if (start <= range[j].start && end >= range[j].end) {
      range[j] = {0, 0};
    } else if (start <= range[j].start && end < range[j].end && range[j].start < end) {
      range[j].start = end;
    } else if (start > range[j].start && end >= range[j].end && range[j].end > start) {
      range[j].end = start;
    } else if (start > range[j].start && end < range[j].end) {
      // Split: [10,50) minus [20,30) keeps [10,20) here and puts [30,50) in the first free slot;
      // with none, that tail is lost and an error printed.
      int i;
      for (i = 0; i < az; i++)
        if (range[i].end == 0) break;
      u64 tail_end = range[j].end;
      range[j].end = start;
      if (i < az) {
        range[i].start = end;
        range[i].end = tail_end;
      } else {
        printk(KERN_ERR "%s: run out of slot in ranges\n", __func__);
      }
    }
  }
}

static int cmp_range(const void *x1, const void *x2) {
  const auto *r1 = static_cast<const struct range *>(x1), *r2 = static_cast<const struct range *>(x2);
  if (r1->start < r2->start) return -1;
  return r1->start > r2->start;
}

// Packs the used entries to the front, sorts them by start and returns their count.
int clean_sort_range(struct range *range, int az) {
  // Fill each free slot near the front with the last used entry.
  int i = 0, k = az - 1, nr_range = az;
  while (i < k) {
    if (range[i].end) {
      i++;
      continue;
    }
    while (k > i && !range[k].end) k--;
    if (k == i) break;
    range[i++] = range[k];
    range[k--] = {0, 0};
  }
  for (int i = 0; i < az; i++) {
    if (!range[i].end) {
      nr_range = i;
      break;
    }
  }
  // cmp_range orders by start alone.
  sort(range, (size_t)nr_range, sizeof(struct range), cmp_range, nullptr);
  return nr_range;
}

void sort_range(struct range *range, int nr_range) {
  sort(range, (size_t)nr_range, sizeof(struct range), cmp_range, nullptr);
}
