// Flexible arrays.
//
// No allocation is ever larger than a page: the base page holds up to 1019 part pointers, each
// part a page of whole elements. Element space that was never written (or was cleared) holds
// FLEX_ARRAY_FREE, which is how flex_array_shrink recognises parts nobody uses.
#include <vorex/errno.h>
#include <vorex/flex_array.h>
#include <vorex/kernel.h>
#include <vorex/slab.h>
#include <vorex/string.h>

namespace {

bool elements_fit_in_base(const struct flex_array *fa) {
  return (u64)(u32)fa->element_size * (u32)fa->total_elements <= FLEX_ARRAY_BASE_BYTES_LEFT;
}

char *base_elements(struct flex_array *fa) { return reinterpret_cast<char *>(fa->parts); }

u32 fa_element_to_part_nr(const struct flex_array *fa, u32 element_nr) {
  return reciprocal_divide(element_nr, fa->reciprocal_elems);
}

u32 index_inside_part(const struct flex_array *fa, u32 element_nr, u32 part_nr) {
  u32 part_offset = element_nr - part_nr * (u32)fa->elems_per_part;
  return part_offset * (u32)fa->element_size;
}

struct flex_array_part *get_or_alloc_part(struct flex_array *fa, u32 part_nr, gfp_t flags) {
  struct flex_array_part *part = fa->parts[part_nr];
  if (!part) {
    part = static_cast<struct flex_array_part *>(kmalloc(sizeof(*part), flags));
    if (!part) return nullptr;
    if (!(flags & __GFP_ZERO)) memset(part, FLEX_ARRAY_FREE, sizeof(*part));
    fa->parts[part_nr] = part;
  }
  return part;
}

bool part_is_free(const struct flex_array_part *part) {
  for (size_t i = 0; i < sizeof(part->elements); i++)
    if ((u8)part->elements[i] != FLEX_ARRAY_FREE) return false;
  return true;
}

}  // namespace

// Returns the array or NULL when the capacity is above what 1019 parts can hold, the element
// size is negative, or memory is short.
struct flex_array *flex_array_alloc(int element_size, unsigned int total, gfp_t flags) {
  if (element_size < 0) return nullptr;
  u32 elems_per_part = 0;
  struct reciprocal_value reciprocal = {0, 0, 0};
  if (element_size) elems_per_part = FLEX_ARRAY_ELEMENTS_PER_PART(element_size);
  // Elements above a page give 0 per part (and a capacity of 0): there is nothing to divide by.
  if (elems_per_part) reciprocal = reciprocal_value(elems_per_part);
  u64 max_size = (u64)FLEX_ARRAY_NR_BASE_PTRS * elems_per_part;
  if (total > max_size) return nullptr;

  auto *fa = static_cast<struct flex_array *>(kzalloc(sizeof(struct flex_array), flags));
  if (!fa) return nullptr;
  fa->element_size = element_size;
  fa->total_elements = (s32)total;
  fa->elems_per_part = (s32)elems_per_part;
  fa->reciprocal_elems = reciprocal;
  if (elements_fit_in_base(fa) && !(flags & __GFP_ZERO))
    memset(base_elements(fa), FLEX_ARRAY_FREE, FLEX_ARRAY_BASE_BYTES_LEFT);
  return fa;
}

void flex_array_free_parts(struct flex_array *fa) {
  if (elements_fit_in_base(fa)) return;
  for (int i = 0; i < FLEX_ARRAY_NR_BASE_PTRS; i++) kfree(fa->parts[i]);
}

void flex_array_free(struct flex_array *fa) {
  flex_array_free_parts(fa);
  kfree(fa);
}

// Stores element_size bytes from src as element element_nr, allocating its part with `flags`
// when needed. Returns 0, -ENOSPC beyond the capacity, -ENOMEM.
int flex_array_put(struct flex_array *fa, unsigned int element_nr, void *src, gfp_t flags) {
  if (element_nr >= (u32)fa->total_elements) return -ENOSPC;
  if (!fa->element_size) return 0;
  char *dst;
  if (elements_fit_in_base(fa)) {
    dst = base_elements(fa) + element_nr * (u32)fa->element_size;
  } else {
    u32 part_nr = fa_element_to_part_nr(fa, element_nr);
    struct flex_array_part *part = get_or_alloc_part(fa, part_nr, flags);
    if (!part) return -ENOMEM;
    dst = &part->elements[index_inside_part(fa, element_nr, part_nr)];
  }
  memcpy(dst, src, (size_t)fa->element_size);
  return 0;
}

// Marks an element free again. Returns 0, -ENOSPC beyond the capacity, -EINVAL when its part was
// never allocated.
int flex_array_clear(struct flex_array *fa, unsigned int element_nr) {
  if (element_nr >= (u32)fa->total_elements) return -ENOSPC;
  if (!fa->element_size) return 0;
  char *dst;
  if (elements_fit_in_base(fa)) {
    dst = base_elements(fa) + element_nr * (u32)fa->element_size;
  } else {
    u32 part_nr = fa_element_to_part_nr(fa, element_nr);
    struct flex_array_part *part = fa->parts[part_nr];
    if (!part) return -EINVAL;
    dst = &part->elements[index_inside_part(fa, element_nr, part_nr)];
  }
  memset(dst, FLEX_ARRAY_FREE, (size_t)fa->element_size);
  return 0;
}

// Allocates every part that elements start .. start + nr_elements - 1 live in. Parts made
// before a failure stay. Returns 0, -ENOSPC, -ENOMEM.
int flex_array_prealloc(struct flex_array *fa, unsigned int start, unsigned int nr_elements, gfp_t flags) {
  if (!start && !nr_elements) return 0;
  if (start >= (u32)fa->total_elements) return -ENOSPC;
  if (!nr_elements) return 0;
  u64 end = (u64)start + nr_elements - 1;
  if (end >= (u32)fa->total_elements) return -ENOSPC;
  if (!fa->element_size || elements_fit_in_base(fa)) return 0;
  u32 start_part = fa_element_to_part_nr(fa, start);
  u32 end_part = fa_element_to_part_nr(fa, (u32)end);
  for (u32 p = start_part; p <= end_part; p++)
    if (!get_or_alloc_part(fa, p, flags)) return -ENOMEM;
  return 0;
}

void *flex_array_get(struct flex_array *fa, unsigned int element_nr) {
  if (!fa->element_size || element_nr >= (u32)fa->total_elements) return nullptr;
  if (elements_fit_in_base(fa)) return base_elements(fa) + element_nr * (u32)fa->element_size;
  u32 part_nr = fa_element_to_part_nr(fa, element_nr);
  struct flex_array_part *part = fa->parts[part_nr];
  if (!part) return nullptr;
  return &part->elements[index_inside_part(fa, element_nr, part_nr)];
}

void *flex_array_get_ptr(struct flex_array *fa, unsigned int element_nr) {
  void **p = static_cast<void **>(flex_array_get(fa, element_nr));
  if (!p) return nullptr;
  void *v;
  memcpy(&v, p, sizeof(v));
  return v;
}

// Frees every part that holds only free element space; returns how many were freed.
int flex_array_shrink(struct flex_array *fa) {
  if (!fa->total_elements || !fa->element_size || elements_fit_in_base(fa)) return 0;
  int freed = 0;
  for (int i = 0; i < FLEX_ARRAY_NR_BASE_PTRS; i++) {
    struct flex_array_part *part = fa->parts[i];
    if (part && part_is_free(part)) {
      fa->parts[i] = nullptr;
      kfree(part);
      freed++;
    }
  }
  return freed;
}
