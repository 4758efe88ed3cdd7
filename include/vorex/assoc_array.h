// Associative array: objects indexed by keys of any length, presented in 32-bit chunks, in a
// 16-way trie whose runs of identical key bits are skipped by shortcuts. Readers find and
// iterate under RCU without locks; every change is prepared as an edit (all memory allocated,
// nothing visible) and then applied with stores that cannot fail.
#pragma once

#include <vorex/types.h>

#define ASSOC_ARRAY_KEY_CHUNK_SIZE 32

struct assoc_array_ptr;  // tagged: a leaf (bit 0 clear), a node (01) or a shortcut (11)

struct assoc_array {
  struct assoc_array_ptr *root;
  unsigned long leaf_count;
};

struct assoc_array_ops {
  // The 32-bit chunk of the key that holds bit `level`.
  unsigned long (*get_key_chunk)(const void *index_key, int level);
  unsigned long (*get_object_key_chunk)(const void *object, int level);
  bool (*compare_object)(const void *object, const void *index_key);
  // The number of the first (lowest) bit in which the keys differ, or -1 when equal.
  int (*diff_objects)(const void *object, const void *index_key);
  void (*free_object)(void *object);
};

struct assoc_array_edit;

static inline void assoc_array_init(struct assoc_array *array) {
  array->root = nullptr;
  array->leaf_count = 0;
}

// RCU readers.
void *assoc_array_find(const struct assoc_array *array, const struct assoc_array_ops *ops, const void *index_key);
int assoc_array_iterate(const struct assoc_array *array, int (*iterator)(const void *object, void *iterator_data),
                        void *iterator_data);

// Editors, serialised by the caller's lock. Preparation may sleep; apply never fails.
struct assoc_array_edit *assoc_array_insert(struct assoc_array *array, const struct assoc_array_ops *ops,
                                            const void *index_key, void *object);
void assoc_array_insert_set_object(struct assoc_array_edit *edit, void *object);
struct assoc_array_edit *assoc_array_delete(struct assoc_array *array, const struct assoc_array_ops *ops,
                                            const void *index_key);
struct assoc_array_edit *assoc_array_clear(struct assoc_array *array, const struct assoc_array_ops *ops);
void assoc_array_apply_edit(struct assoc_array_edit *edit);
void assoc_array_cancel_edit(struct assoc_array_edit *edit);
int assoc_array_gc(struct assoc_array *array, const struct assoc_array_ops *ops,
                   bool (*keep)(void *object, void *iterator_data), void *iterator_data);
void assoc_array_destroy(struct assoc_array *array, const struct assoc_array_ops *ops);
