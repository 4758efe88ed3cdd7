// Frame vectors: the pinned pages, or raw frame numbers, behind a range of user addresses, for
// drivers whose buffers may be ordinary memory or a device's frames.
#pragma once

#include <vorex/types.h>

struct page;
struct frame_vector {
  u32 nr_allocated;  // capacity
  u32 nr_frames;     // entries filled
  bool got_ref;      // the entries are pages holding a reference
  bool is_pfns;      // the entries are frame numbers rather than page pointers
  void *ptrs[];
};
static_assert(sizeof(struct frame_vector) == 12 && __builtin_offsetof(struct frame_vector, ptrs) == 12);

// A vector for nr_frames entries (from the general allocator up to 4096 bytes, else vmalloc), or
// null: 0 and 0x10000000 or more are refused with a warning.
struct frame_vector *frame_vector_create(unsigned int nr_frames);
// Frees it; the caller has put the frames first.
void frame_vector_destroy(struct frame_vector *vec);
// Fills vec with the frames of nr_frames pages from start of the current space: pinned pages
// for ordinary areas, frame numbers for "io" and "pfnmap" ones. Frames done or a negative errno.
int get_vaddr_frames(unsigned long start, unsigned int nr_frames, bool write, bool force,
                     struct frame_vector *vec);
// Drops the references the vector holds and empties it.
void put_vaddr_frames(struct frame_vector *vec);
// Turns frame numbers into pages (-EINVAL, nothing changed, when one has no page record) and back.
int frame_vector_to_pages(struct frame_vector *vec);
void frame_vector_to_pfns(struct frame_vector *vec);
static inline unsigned int frame_vector_count(const struct frame_vector *vec) { return vec->nr_frames; }
static inline struct page **frame_vector_pages(struct frame_vector *vec) {
  return (struct page **)vec->ptrs;
}
static inline unsigned long *frame_vector_pfns(struct frame_vector *vec) { return (unsigned long *)vec->ptrs; }
