// Flexible arrays: fixed-size elements spread over page-sized parts, so that a large array needs
// no virtually contiguous memory. Small arrays keep their elements in the base page.
#pragma once

#include <vorex/gfp.h>
#include <vorex/reciprocal_div.h>
#include <vorex/types.h>

#define FLEX_ARRAY_PART_SIZE 4096
#define FLEX_ARRAY_BASE_SIZE 4096
// Element space of a part, or of the base, that was never written or was cleared.
#define FLEX_ARRAY_FREE 0x6c

struct flex_array_part {
  char elements[FLEX_ARRAY_PART_SIZE];
};

#define FLEX_ARRAY_NR_BASE_PTRS 1019

// The base page: the geometry, then either the elements themselves or the part pointers.
struct flex_array {
  s32 element_size;
  s32 total_elements;
  s32 elems_per_part;
  struct reciprocal_value reciprocal_elems;  // of elems_per_part: finds a part without a divide
  struct flex_array_part *parts[FLEX_ARRAY_NR_BASE_PTRS];
};

#define FLEX_ARRAY_BASE_BYTES_LEFT 4076
#define FLEX_ARRAY_ELEMENTS_PER_PART(size) (FLEX_ARRAY_PART_SIZE / (size))

#if !defined(VOREX_NATIVE)
static_assert(sizeof(struct flex_array) == FLEX_ARRAY_BASE_SIZE);
static_assert(__builtin_offsetof(struct flex_array, parts) == FLEX_ARRAY_BASE_SIZE - FLEX_ARRAY_BASE_BYTES_LEFT);
static_assert(FLEX_ARRAY_NR_BASE_PTRS * sizeof(void *) == FLEX_ARRAY_BASE_BYTES_LEFT);
#endif

struct flex_array *flex_array_alloc(int element_size, unsigned int total, gfp_t flags);
void flex_array_free(struct flex_array *fa);
void flex_array_free_parts(struct flex_array *fa);
int flex_array_prealloc(struct flex_array *fa, unsigned int start, unsigned int nr_elements, gfp_t flags);
int flex_array_put(struct flex_array *fa, unsigned int element_nr, void *src, gfp_t flags);
int flex_array_clear(struct flex_array *fa, unsigned int element_nr);
void *flex_array_get(struct flex_array *fa, unsigned int element_nr);
void *flex_array_get_ptr(struct flex_array *fa, unsigned int element_nr);
int flex_array_shrink(struct flex_array *fa);
