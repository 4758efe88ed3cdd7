// Associative array.
//
// A node consumes 4 bits of the key per level, starting from bit 0; a shortcut skips a run of
// levels in which every key beneath it agrees, and carries those key bits so that a walk can
// check them. Editors build every new node and shortcut completely before apply makes them
// reachable with single pointer stores, so a lock-free reader sees either the old or the new
// shape at each step; replaced parts are freed after an RCU grace period.
#include <limits.h>

#include <vorex/assoc_array_priv.h>
#include <vorex/bug.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/kernel.h>
#include <vorex/slab.h>
#include <vorex/string.h>

namespace {

constexpr u8 SEGMENT_META = 0xff;

int round_up_int(int bits) { return (bits + ASSOC_ARRAY_KEY_CHUNK_MASK) & ~ASSOC_ARRAY_KEY_CHUNK_MASK; }

u32 key_chunk(const struct assoc_array_ops *ops, const void *index_key, int level) {
  return (u32)ops->get_key_chunk(index_key, level);
}

u32 object_segment(const struct assoc_array_ops *ops, const struct assoc_array_ptr *leaf, int level) {
  u32 chunk = (u32)ops->get_object_key_chunk(assoc_array_ptr_to_leaf(leaf), level);
  return (chunk >> (level & ASSOC_ARRAY_KEY_CHUNK_MASK)) & ASSOC_ARRAY_FAN_MASK;
}

size_t shortcut_words(int skip_to_level) {
  return (size_t)(round_up_int(skip_to_level)) >> ASSOC_ARRAY_KEY_CHUNK_SHIFT;
}

struct assoc_array_shortcut *alloc_shortcut(size_t words, gfp_t gfp) {
  return static_cast<struct assoc_array_shortcut *>(
      kmalloc(sizeof(struct assoc_array_shortcut) + words * sizeof(u32), gfp));
}

// Clears the key bits at and above `level` in a shortcut's words.
void trim_index_key(u32 *words, size_t nwords, int level) {
  for (size_t w = 0; w < nwords; w++) {
    int first = (int)w * ASSOC_ARRAY_KEY_CHUNK_SIZE;
    if (first >= level)
      words[w] = 0;
    else if (level - first < ASSOC_ARRAY_KEY_CHUNK_SIZE)
      words[w] &= ~(0xffffffffu << (level - first));
  }
}

// ---- Iteration ----

// Calls iterator on every object below root, stopping at the first non-zero result. Each node's
// leaves are visited before its children, so a concurrent split can show a reader some objects
// twice but never hides one.
int subtree_iterate(const struct assoc_array_ptr *root, const struct assoc_array_ptr *stop,
                    int (*iterator)(const void *leaf, void *data), void *data) {
  const struct assoc_array_ptr *cursor = root, *ptr, *parent;
  const struct assoc_array_node *node;
  int slot, ret;
  uintptr_t has_meta;

begin_node:
  if (assoc_array_ptr_is_shortcut(cursor)) cursor = READ_ONCE(assoc_array_ptr_to_shortcut(cursor)->next_node);
  node = assoc_array_ptr_to_node(cursor);
  has_meta = 0;
  for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
    ptr = READ_ONCE(node->slots[slot]);
    has_meta |= (uintptr_t)ptr;
    if (ptr && assoc_array_ptr_is_leaf(ptr)) {
      ret = iterator(assoc_array_ptr_to_leaf(ptr), data);
      if (ret) return ret;
    }
  }
  if (!(has_meta & 1)) goto finished_node;
  slot = 0;

continue_node:
  node = assoc_array_ptr_to_node(cursor);
  for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
    ptr = READ_ONCE(node->slots[slot]);
    if (assoc_array_ptr_is_meta(ptr)) {
      cursor = ptr;
      goto begin_node;
    }
  }

finished_node:
  parent = READ_ONCE(node->parent);
  slot = node->parent_slot;
  if (parent == stop) return 0;
  if (assoc_array_ptr_is_shortcut(parent)) {
    const struct assoc_array_shortcut *sc = assoc_array_ptr_to_shortcut(parent);
    parent = READ_ONCE(sc->parent);
    slot = sc->parent_slot;
    if (parent == stop) return 0;
  }
  cursor = parent;
  slot++;
  goto continue_node;
}

// ---- The walk ----

enum class walk_status { tree_empty, found_terminal_node, found_wrong_shortcut };

struct walk_result {
  struct {
    struct assoc_array_node *node;
    int level;
    int slot;
  } terminal_node;
  struct {
    struct assoc_array_shortcut *shortcut;
    int level;
    int sc_level;
    u32 sc_segments;
    u32 dissimilarity;
  } wrong_shortcut;
};

walk_status assoc_array_walk(const struct assoc_array *array, const struct assoc_array_ops *ops,
                             const void *index_key, struct walk_result *result) {
  struct assoc_array_ptr *cursor = READ_ONCE(array->root), *ptr;
  struct assoc_array_node *node;
  struct assoc_array_shortcut *shortcut;
  u32 segments, sc_segments, dissimilarity;
  int level = 0, sc_level, next_sc_level, slot;

  if (!cursor) return walk_status::tree_empty;

jumped:
  segments = key_chunk(ops, index_key, level);
  if (assoc_array_ptr_is_shortcut(cursor)) goto follow_shortcut;

consider_node:
  node = assoc_array_ptr_to_node(cursor);
  slot = (int)((segments >> (level & ASSOC_ARRAY_KEY_CHUNK_MASK)) & ASSOC_ARRAY_FAN_MASK);
  ptr = READ_ONCE(node->slots[slot]);
  if (!assoc_array_ptr_is_meta(ptr)) {
    // NULL or a leaf: the key belongs in this node.
    result->terminal_node.node = node;
    result->terminal_node.level = level;
    result->terminal_node.slot = slot;
    return walk_status::found_terminal_node;
  }
  if (assoc_array_ptr_is_node(ptr)) {
    cursor = ptr;
    level += ASSOC_ARRAY_LEVEL_STEP;
    if ((level & ASSOC_ARRAY_KEY_CHUNK_MASK) != 0) goto consider_node;
    goto jumped;
  }
  cursor = ptr;

follow_shortcut:
  // Compare the key with the shortcut's a word at a time, trimming the last word to the bits
  // below skip_to_level.
  shortcut = assoc_array_ptr_to_shortcut(cursor);
  sc_level = level + ASSOC_ARRAY_LEVEL_STEP;
  VX_ASSERT(sc_level <= shortcut->skip_to_level);
  do {
    if ((sc_level & ASSOC_ARRAY_KEY_CHUNK_MASK) == 0) segments = key_chunk(ops, index_key, sc_level);
    sc_segments = shortcut->index_key[sc_level >> ASSOC_ARRAY_KEY_CHUNK_SHIFT];
    dissimilarity = segments ^ sc_segments;
    // The word holding skip_to_level is the last one, and only its bits below that level count.
    if ((sc_level & ~ASSOC_ARRAY_KEY_CHUNK_MASK) + ASSOC_ARRAY_KEY_CHUNK_SIZE > shortcut->skip_to_level) {
      int shift = shortcut->skip_to_level & ASSOC_ARRAY_KEY_CHUNK_MASK;
      dissimilarity &= ~(0xffffffffu << shift);
      next_sc_level = shortcut->skip_to_level;
    } else {
      next_sc_level = (sc_level + ASSOC_ARRAY_KEY_CHUNK_SIZE) & ~ASSOC_ARRAY_KEY_CHUNK_MASK;
    }
    if (dissimilarity != 0) {
      result->wrong_shortcut.shortcut = shortcut;
      result->wrong_shortcut.level = level;
      result->wrong_shortcut.sc_level = sc_level;
      result->wrong_shortcut.sc_segments = sc_segments;
      result->wrong_shortcut.dissimilarity = dissimilarity;
      return walk_status::found_wrong_shortcut;
    }
    sc_level = next_sc_level;
  } while (sc_level < shortcut->skip_to_level);

  cursor = READ_ONCE(shortcut->next_node);
  if (((level ^ sc_level) & ~ASSOC_ARRAY_KEY_CHUNK_MASK) != 0) {
    level = sc_level;
    goto jumped;
  }
  level = sc_level;
  goto consider_node;
}

// ---- Destruction ----

// Frees every node and shortcut below root, and with ops every object; checks that each child's
// back pointer and slot match where it was found.
void destroy_subtree(struct assoc_array_ptr *root, const struct assoc_array_ops *ops) {
  struct assoc_array_ptr *cursor = root, *parent = nullptr, *ptr;
  struct assoc_array_node *node;
  struct assoc_array_shortcut *shortcut;
  int slot = -1;

  if (!root) return;

descend:
  if (assoc_array_ptr_is_shortcut(cursor)) {
    shortcut = assoc_array_ptr_to_shortcut(cursor);
    VX_ASSERT(shortcut->parent == parent);
    VX_ASSERT(slot == -1 || shortcut->parent_slot == slot);
    parent = cursor;
    cursor = shortcut->next_node;
    slot = -1;
    VX_ASSERT(assoc_array_ptr_is_node(cursor));
  }
  node = assoc_array_ptr_to_node(cursor);
  VX_ASSERT(node->parent == parent);
  VX_ASSERT(slot == -1 || node->parent_slot == slot);
  slot = 0;

continue_node:
  for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
    ptr = node->slots[slot];
    if (!ptr) continue;
    if (assoc_array_ptr_is_meta(ptr)) {
      parent = cursor;
      cursor = ptr;
      goto descend;
    }
    if (ops) ops->free_object(assoc_array_ptr_to_leaf(ptr));
  }

  parent = node->parent;
  slot = node->parent_slot;
  kfree(node);
  if (!parent) return;
  if (assoc_array_ptr_is_shortcut(parent)) {
    shortcut = assoc_array_ptr_to_shortcut(parent);
    parent = shortcut->parent;
    slot = shortcut->parent_slot;
    kfree(shortcut);
    if (!parent) return;
    VX_ASSERT(assoc_array_ptr_is_node(parent));
  }
  cursor = parent;
  node = assoc_array_ptr_to_node(cursor);
  slot++;
  goto continue_node;
}

void free_meta(struct assoc_array_ptr *ptr) {
  if (ptr) kfree(assoc_array_ptr_to_node(ptr));  // node or shortcut: the same untagging
}

// ---- Insertion ----

bool insert_in_empty_tree(struct assoc_array_edit *edit) {
  auto *new_n0 = static_cast<struct assoc_array_node *>(kzalloc(sizeof(struct assoc_array_node), GFP_KERNEL));
  if (!new_n0) return false;
  edit->new_meta[0] = assoc_array_node_to_ptr(new_n0);
  edit->leaf_slot = &new_n0->slots[0];
  edit->adjust_count_on = new_n0;
  edit->set[0].ptr = &edit->array->root;
  edit->set[0].to = assoc_array_node_to_ptr(new_n0);
  return true;
}

// The link through which `node` is reached: the root, a slot of its parent node, or its parent
// shortcut's next_node.
struct assoc_array_ptr **link_to_node(struct assoc_array_edit *edit, const struct assoc_array_node *node) {
  struct assoc_array_ptr *ptr = node->parent;
  if (!ptr) return &edit->array->root;
  if (assoc_array_ptr_is_node(ptr)) return &assoc_array_ptr_to_node(ptr)->slots[node->parent_slot];
  return &assoc_array_ptr_to_shortcut(ptr)->next_node;
}

bool insert_into_terminal_node(struct assoc_array_edit *edit, const struct assoc_array_ops *ops,
                               const void *index_key, const struct walk_result *result) {
  struct assoc_array_node *node = result->terminal_node.node;
  int level = result->terminal_node.level;
  int free_slot = -1, slot, next_slot, i, j;
  struct assoc_array_ptr *ptr;
  struct assoc_array_node *new_n0, *new_n1;
  bool have_meta = false;

  edit->segment_cache[ASSOC_ARRAY_FAN_OUT] = (u8)result->terminal_node.slot;

  // An object with this key is replaced in place.
  for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
    ptr = node->slots[i];
    if (!ptr) {
      free_slot = i;
      continue;
    }
    if (assoc_array_ptr_is_leaf(ptr) && ops->compare_object(assoc_array_ptr_to_leaf(ptr), index_key)) {
      edit->leaf_slot = &node->slots[i];
      edit->dead_leaf = node->slots[i];
      return true;
    }
  }
  if (free_slot >= 0) {
    edit->leaf_slot = &node->slots[free_slot];
    edit->adjust_count_on = node;
    return true;
  }

  // The node is full: it is replaced by a node A that keeps some of it and a child B that takes
  // the objects sharing one segment.
  new_n0 = static_cast<struct assoc_array_node *>(kzalloc(sizeof(struct assoc_array_node), GFP_KERNEL));
  if (!new_n0) return false;
  edit->new_meta[0] = assoc_array_node_to_ptr(new_n0);
  new_n1 = static_cast<struct assoc_array_node *>(kzalloc(sizeof(struct assoc_array_node), GFP_KERNEL));
  if (!new_n1) return false;
  edit->new_meta[1] = assoc_array_node_to_ptr(new_n1);

  for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
    ptr = node->slots[i];
    if (assoc_array_ptr_is_meta(ptr)) {
      edit->segment_cache[i] = SEGMENT_META;
      have_meta = true;
      continue;
    }
    edit->segment_cache[i] = (u8)object_segment(ops, ptr, level);
  }

  if (!have_meta) {
    u8 base_seg = edit->segment_cache[0];
    u8 dissimilarity = 0;
    for (i = 1; i < ASSOC_ARRAY_FAN_OUT; i++) dissimilarity |= edit->segment_cache[i] ^ base_seg;
    if (dissimilarity == 0) {
      if (edit->segment_cache[ASSOC_ARRAY_FAN_OUT] == base_seg) goto all_leaves_cluster_together;

      // The old objects all share one segment and the new one has another: A holds the new
      // object and, in the shared segment's slot, B with all the old ones.
      new_n0->parent = node->parent;
      new_n0->parent_slot = node->parent_slot;
      new_n0->leaf_count = node->leaf_count;
      new_n1->parent = assoc_array_node_to_ptr(new_n0);
      new_n1->parent_slot = base_seg;
      new_n1->leaf_count = node->leaf_count;
      for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) new_n1->slots[i] = node->slots[i];
      new_n0->slots[base_seg] = assoc_array_node_to_ptr(new_n1);
      edit->leaf_slot = &new_n0->slots[edit->segment_cache[ASSOC_ARRAY_FAN_OUT]];
      edit->adjust_count_on = new_n0;
      edit->set[0].ptr = link_to_node(edit, node);
      edit->set[0].to = assoc_array_node_to_ptr(new_n0);
      edit->excised_meta[0] = assoc_array_node_to_ptr(node);
      return true;
    }
  }

  edit->set[0].to = assoc_array_node_to_ptr(new_n0);
  new_n0->parent = node->parent;
  new_n0->parent_slot = node->parent_slot;
  new_n1->parent = assoc_array_node_to_ptr(new_n0);

do_split_node:
  new_n0->leaf_count = node->leaf_count;
  new_n1->leaf_count = 0;

  // Two of the 16 leaves and the new one must share a segment: any leaf that would match a
  // slot holding a metadata pointer would be behind that pointer, not here.
  slot = -1;
  for (i = 0; i < ASSOC_ARRAY_FAN_OUT && slot < 0; i++) {
    if (edit->segment_cache[i] == SEGMENT_META) continue;
    for (j = i + 1; j < ASSOC_ARRAY_FAN_OUT + 1; j++)
      if (edit->segment_cache[j] == edit->segment_cache[i]) {
        slot = edit->segment_cache[i];
        break;
      }
  }
  VX_ASSERT(slot >= 0 && slot < ASSOC_ARRAY_FAN_OUT);
  new_n1->parent_slot = (u8)slot;

  // Metadata pointers keep their slots.
  for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++)
    new_n0->slots[i] = assoc_array_ptr_is_meta(node->slots[i]) ? node->slots[i] : nullptr;
  VX_ASSERT(!new_n0->slots[slot]);
  new_n0->slots[slot] = assoc_array_node_to_ptr(new_n1);

  free_slot = -1;
  next_slot = 0;
  for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
    if (assoc_array_ptr_is_meta(node->slots[i])) continue;
    if (edit->segment_cache[i] == slot) {
      new_n1->slots[next_slot++] = node->slots[i];
      new_n1->leaf_count++;
    } else {
      do {
        free_slot++;
      } while (new_n0->slots[free_slot]);
      new_n0->slots[free_slot] = node->slots[i];
    }
  }

  if (edit->segment_cache[ASSOC_ARRAY_FAN_OUT] != slot) {
    do {
      free_slot++;
    } while (new_n0->slots[free_slot]);
    edit->leaf_slot = &new_n0->slots[free_slot];
    edit->adjust_count_on = new_n0;
  } else {
    edit->leaf_slot = &new_n1->slots[next_slot++];
    edit->adjust_count_on = new_n1;
  }
  VX_ASSERT(next_slot > 1);

  edit->fix_parents_to = assoc_array_node_to_ptr(new_n0);
  for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
    if (edit->segment_cache[i] != SEGMENT_META) continue;
    ptr = node->slots[i];
    if (assoc_array_ptr_is_node(ptr))
      edit->fix_parents[i] = &assoc_array_ptr_to_node(ptr)->parent;
    else
      edit->fix_parents[i] = &assoc_array_ptr_to_shortcut(ptr)->parent;
  }

  edit->set[0].ptr = link_to_node(edit, node);
  edit->excised_meta[0] = assoc_array_node_to_ptr(node);
  return true;

all_leaves_cluster_together: {
  // All 16 objects and the new one share this segment: a shortcut skips to the first 4-bit
  // group in which any of them differs, and the node behind it is split there.
  int diff = INT_MAX;
  for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
    int x = ops->diff_objects(assoc_array_ptr_to_leaf(node->slots[i]), index_key);
    if (x < diff) {
      VX_ASSERT(x >= 0);
      diff = x;
    }
  }
  VX_ASSERT(diff != INT_MAX);
  VX_ASSERT(diff >= level + ASSOC_ARRAY_LEVEL_STEP);

  size_t keylen = shortcut_words(diff);
  struct assoc_array_shortcut *new_s0 = alloc_shortcut(keylen, GFP_KERNEL | __GFP_ZERO);
  if (!new_s0) return false;
  edit->new_meta[2] = assoc_array_shortcut_to_ptr(new_s0);

  edit->set[0].to = assoc_array_shortcut_to_ptr(new_s0);
  new_s0->parent = node->parent;
  new_s0->parent_slot = node->parent_slot;
  new_s0->next_node = assoc_array_node_to_ptr(new_n0);
  new_n0->parent = assoc_array_shortcut_to_ptr(new_s0);
  new_n0->parent_slot = 0;
  new_n1->parent = assoc_array_node_to_ptr(new_n0);

  new_s0->skip_to_level = level = diff & ~ASSOC_ARRAY_LEVEL_STEP_MASK;
  VX_ASSERT(level > 0);
  for (size_t w = 0; w < keylen; w++)
    new_s0->index_key[w] = key_chunk(ops, index_key, (int)w * ASSOC_ARRAY_KEY_CHUNK_SIZE);
  trim_index_key(new_s0->index_key, keylen, level);

  for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) edit->segment_cache[i] = (u8)object_segment(ops, node->slots[i], level);
  edit->segment_cache[ASSOC_ARRAY_FAN_OUT] =
      (u8)((key_chunk(ops, index_key, level) >> (level & ASSOC_ARRAY_KEY_CHUNK_MASK)) & ASSOC_ARRAY_FAN_MASK);
  goto do_split_node;
}
}

// The key differs from a shortcut's: a node is put in at the first differing 4-bit group, with
// what is left of the shortcut before and after it.
bool insert_mid_shortcut(struct assoc_array_edit *edit, const struct walk_result *result) {
  struct assoc_array_shortcut *shortcut = result->wrong_shortcut.shortcut;
  int level = result->wrong_shortcut.level;
  int sc_level = result->wrong_shortcut.sc_level;
  u32 sc_segments = result->wrong_shortcut.sc_segments;
  u32 dissimilarity = result->wrong_shortcut.dissimilarity;

  int diff = (__builtin_ctz(dissimilarity) & ~ASSOC_ARRAY_LEVEL_STEP_MASK) + (sc_level & ~ASSOC_ARRAY_KEY_CHUNK_MASK);

  if (!shortcut->parent)
    edit->set[0].ptr = &edit->array->root;
  else if (assoc_array_ptr_is_node(shortcut->parent))
    edit->set[0].ptr = &assoc_array_ptr_to_node(shortcut->parent)->slots[shortcut->parent_slot];
  else
    VX_UNREACHABLE();  // a shortcut never follows a shortcut

  edit->excised_meta[0] = assoc_array_shortcut_to_ptr(shortcut);

  auto *new_n0 = static_cast<struct assoc_array_node *>(kzalloc(sizeof(struct assoc_array_node), GFP_KERNEL));
  if (!new_n0) return false;
  edit->new_meta[0] = assoc_array_node_to_ptr(new_n0);
  edit->adjust_count_on = new_n0;

  level += ASSOC_ARRAY_LEVEL_STEP;
  if (diff > level) {
    size_t keylen = shortcut_words(diff);
    struct assoc_array_shortcut *new_s0 = alloc_shortcut(keylen, GFP_KERNEL | __GFP_ZERO);
    if (!new_s0) return false;
    edit->new_meta[1] = assoc_array_shortcut_to_ptr(new_s0);
    edit->set[0].to = assoc_array_shortcut_to_ptr(new_s0);
    new_s0->parent = shortcut->parent;
    new_s0->parent_slot = shortcut->parent_slot;
    new_s0->next_node = assoc_array_node_to_ptr(new_n0);
    new_s0->skip_to_level = diff;
    new_n0->parent = assoc_array_shortcut_to_ptr(new_s0);
    new_n0->parent_slot = 0;
    memcpy(new_s0->index_key, shortcut->index_key, keylen * sizeof(u32));
    trim_index_key(new_s0->index_key, keylen, diff);
  } else {
    edit->set[0].to = assoc_array_node_to_ptr(new_n0);
    new_n0->parent = shortcut->parent;
    new_n0->parent_slot = (u8)shortcut->parent_slot;
  }

  struct assoc_array_node *side = assoc_array_ptr_to_node(shortcut->next_node);
  new_n0->leaf_count = side->leaf_count;

  int sc_slot = (int)((sc_segments >> (diff & ASSOC_ARRAY_KEY_CHUNK_MASK)) & ASSOC_ARRAY_FAN_MASK);

  level = diff + ASSOC_ARRAY_LEVEL_STEP;
  if (level < shortcut->skip_to_level) {
    size_t keylen = shortcut_words(shortcut->skip_to_level);
    struct assoc_array_shortcut *new_s1 = alloc_shortcut(keylen, GFP_KERNEL | __GFP_ZERO);
    if (!new_s1) return false;
    edit->new_meta[2] = assoc_array_shortcut_to_ptr(new_s1);
    new_s1->parent = assoc_array_node_to_ptr(new_n0);
    new_s1->parent_slot = sc_slot;
    new_s1->next_node = shortcut->next_node;
    new_s1->skip_to_level = shortcut->skip_to_level;
    new_n0->slots[sc_slot] = assoc_array_shortcut_to_ptr(new_s1);
    memcpy(new_s1->index_key, shortcut->index_key, keylen * sizeof(u32));
    edit->set[1].ptr = &side->parent;
    edit->set[1].to = assoc_array_shortcut_to_ptr(new_s1);
  } else {
    // The target node moves under the new node directly; its slot number is stored before its
    // back pointer, and means nothing to the old shortcut.
    new_n0->slots[sc_slot] = shortcut->next_node;
    edit->set_parent_slot[0].p = &side->parent_slot;
    edit->set_parent_slot[0].to = (u8)sc_slot;
    edit->set[1].ptr = &side->parent;
    edit->set[1].to = assoc_array_node_to_ptr(new_n0);
  }

  edit->leaf_slot = &new_n0->slots[sc_slot == 0 ? 1 : 0];
  return true;
}

struct assoc_array_edit *alloc_edit(struct assoc_array *array, const struct assoc_array_ops *ops) {
  auto *edit = static_cast<struct assoc_array_edit *>(kzalloc(sizeof(struct assoc_array_edit), GFP_KERNEL));
  if (!edit) return nullptr;
  edit->array = array;
  edit->ops = ops;
  return edit;
}

// ---- Deletion ----

struct collapse_context {
  struct assoc_array_node *node;
  const void *skip_leaf;
  int slot;
};

int collapse_iterator(const void *leaf, void *data) {
  auto *c = static_cast<struct collapse_context *>(data);
  if (leaf == c->skip_leaf) return 0;
  VX_ASSERT(c->slot < ASSOC_ARRAY_FAN_OUT);
  c->node->slots[c->slot++] = assoc_array_leaf_to_ptr(leaf);
  return 0;
}

void rcu_cleanup(struct rcu_head *head) {
  auto *edit = container_of(head, struct assoc_array_edit, rcu);
  if (edit->dead_leaf) edit->ops->free_object(assoc_array_ptr_to_leaf(edit->dead_leaf));
  for (struct assoc_array_ptr *m : edit->excised_meta) free_meta(m);
  if (edit->excised_subtree) {
    VX_ASSERT(!assoc_array_ptr_is_leaf(edit->excised_subtree));
    if (assoc_array_ptr_is_node(edit->excised_subtree))
      assoc_array_ptr_to_node(edit->excised_subtree)->parent = nullptr;
    else
      assoc_array_ptr_to_shortcut(edit->excised_subtree)->parent = nullptr;
    destroy_subtree(edit->excised_subtree, edit->excised_ops);
  }
  kfree(edit);
}

}  // namespace

// Returns the object with this key, or NULL. Runs under RCU.
void *assoc_array_find(const struct assoc_array *array, const struct assoc_array_ops *ops, const void *index_key) {
  struct walk_result result;
  if (assoc_array_walk(array, ops, index_key, &result) != walk_status::found_terminal_node) return nullptr;
  const struct assoc_array_node *node = result.terminal_node.node;
  for (int slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
    const struct assoc_array_ptr *ptr = READ_ONCE(node->slots[slot]);
    if (ptr && assoc_array_ptr_is_leaf(ptr) && ops->compare_object(assoc_array_ptr_to_leaf(ptr), index_key))
      return assoc_array_ptr_to_leaf(ptr);
  }
  return nullptr;
}

// Calls iterator on every object; returns 0 or the first non-zero result. Runs under RCU.
int assoc_array_iterate(const struct assoc_array *array, int (*iterator)(const void *object, void *iterator_data),
                        void *iterator_data) {
  struct assoc_array_ptr *root = READ_ONCE(array->root);
  if (!root) return 0;
  return subtree_iterate(root, nullptr, iterator, iterator_data);
}

// Prepares the insertion (or replacement) of object under index_key; returns the edit or
// ERR_PTR(-ENOMEM). May sleep.
struct assoc_array_edit *assoc_array_insert(struct assoc_array *array, const struct assoc_array_ops *ops,
                                            const void *index_key, void *object) {
  VX_ASSERT(!assoc_array_ptr_is_meta(assoc_array_leaf_to_ptr(object)));
  struct assoc_array_edit *edit = alloc_edit(array, ops);
  if (!edit) return ERR_PTR(-ENOMEM);
  edit->leaf = assoc_array_leaf_to_ptr(object);
  edit->adjust_count_by = 1;

  struct walk_result result;
  bool ok = false;
  switch (assoc_array_walk(array, ops, index_key, &result)) {
    case walk_status::tree_empty: ok = insert_in_empty_tree(edit); break;
    case walk_status::found_terminal_node: ok = insert_into_terminal_node(edit, ops, index_key, &result); break;
    case walk_status::found_wrong_shortcut: ok = insert_mid_shortcut(edit, &result); break;
  }
  if (!ok) {
    assoc_array_cancel_edit(edit);
    return ERR_PTR(-ENOMEM);
  }
  return edit;
}

void assoc_array_insert_set_object(struct assoc_array_edit *edit, void *object) {
  VX_ASSERT(object);
  edit->leaf = assoc_array_leaf_to_ptr(object);
}

// Prepares the removal of the object with index_key: the edit, NULL when there is none, or
// ERR_PTR(-ENOMEM). May sleep.
struct assoc_array_edit *assoc_array_delete(struct assoc_array *array, const struct assoc_array_ops *ops,
                                            const void *index_key) {
  struct assoc_array_edit *edit = alloc_edit(array, ops);
  if (!edit) return ERR_PTR(-ENOMEM);
  edit->adjust_count_by = -1;

  struct walk_result result;
  struct assoc_array_node *node = nullptr;
  int slot = ASSOC_ARRAY_FAN_OUT;
  if (assoc_array_walk(array, ops, index_key, &result) == walk_status::found_terminal_node) {
    node = result.terminal_node.node;
    for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
      struct assoc_array_ptr *ptr = node->slots[slot];
      if (ptr && assoc_array_ptr_is_leaf(ptr) && ops->compare_object(assoc_array_ptr_to_leaf(ptr), index_key))
        break;
    }
  }
  if (slot == ASSOC_ARRAY_FAN_OUT) {
    assoc_array_cancel_edit(edit);
    return nullptr;
  }

  VX_ASSERT(array->leaf_count > 0);
  edit->dead_leaf = node->slots[slot];
  edit->set[0].ptr = &node->slots[slot];
  edit->set[0].to = nullptr;
  edit->adjust_count_on = node;

  if (array->leaf_count == 1) {
    edit->set[1].ptr = &array->root;
    edit->set[1].to = nullptr;
    edit->adjust_count_on = nullptr;
    edit->excised_subtree = array->root;
    return edit;
  }

  // Fold a small subtree (this node's, or the highest small ancestor's) into one node.
  if (node->leaf_count <= ASSOC_ARRAY_FAN_OUT + 1) {
    bool has_meta = false;
    for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++)
      if (assoc_array_ptr_is_meta(node->slots[i])) has_meta = true;

    struct assoc_array_node *parent = node;
    for (;;) {
      struct assoc_array_ptr *ptr = parent->parent;
      if (!ptr) break;
      if (assoc_array_ptr_is_shortcut(ptr)) {
        ptr = assoc_array_ptr_to_shortcut(ptr)->parent;
        if (!ptr) break;
      }
      struct assoc_array_node *grandparent = assoc_array_ptr_to_node(ptr);
      if (grandparent->leaf_count > ASSOC_ARRAY_FAN_OUT + 1) break;
      parent = grandparent;
    }

    if (has_meta || parent != node) {
      node = parent;
      auto *new_n0 = static_cast<struct assoc_array_node *>(kzalloc(sizeof(struct assoc_array_node), GFP_KERNEL));
      if (!new_n0) {
        assoc_array_cancel_edit(edit);
        return ERR_PTR(-ENOMEM);
      }
      edit->new_meta[0] = assoc_array_node_to_ptr(new_n0);
      new_n0->parent = node->parent;
      new_n0->parent_slot = node->parent_slot;
      new_n0->leaf_count = node->leaf_count;
      edit->adjust_count_on = new_n0;

      struct collapse_context collapse = {new_n0, assoc_array_ptr_to_leaf(edit->dead_leaf), 0};
      subtree_iterate(assoc_array_node_to_ptr(node), node->parent, collapse_iterator, &collapse);
      VX_ASSERT((unsigned long)collapse.slot == new_n0->leaf_count - 1);

      edit->set[1].ptr = link_to_node(edit, node);
      edit->set[1].to = assoc_array_node_to_ptr(new_n0);
      edit->excised_subtree = assoc_array_node_to_ptr(node);
    }
  }
  return edit;
}

// Prepares emptying the array; the objects are released after the grace period.
struct assoc_array_edit *assoc_array_clear(struct assoc_array *array, const struct assoc_array_ops *ops) {
  if (!array->root) return nullptr;
  struct assoc_array_edit *edit = alloc_edit(array, ops);
  if (!edit) return ERR_PTR(-ENOMEM);
  edit->set[1].ptr = &array->root;
  edit->set[1].to = nullptr;
  edit->excised_subtree = array->root;
  edit->excised_ops = ops;
  return edit;
}

// Makes a prepared edit visible with ordered stores, then hands the replaced parts to RCU.
void assoc_array_apply_edit(struct assoc_array_edit *edit) {
  __atomic_thread_fence(__ATOMIC_RELEASE);
  if (edit->leaf_slot) rcu_assign_pointer(*edit->leaf_slot, edit->leaf);

  __atomic_thread_fence(__ATOMIC_RELEASE);
  for (auto &s : edit->set_parent_slot)
    if (s.p) WRITE_ONCE(*s.p, s.to);

  __atomic_thread_fence(__ATOMIC_RELEASE);
  for (struct assoc_array_ptr **p : edit->fix_parents)
    if (p) WRITE_ONCE(*p, edit->fix_parents_to);

  __atomic_thread_fence(__ATOMIC_RELEASE);
  for (auto &s : edit->set)
    if (s.ptr) WRITE_ONCE(*s.ptr, s.to);

  if (!edit->array->root) {
    edit->array->leaf_count = 0;
  } else if (edit->adjust_count_on) {
    struct assoc_array_node *node = edit->adjust_count_on;
    for (;;) {
      node->leaf_count += edit->adjust_count_by;
      struct assoc_array_ptr *ptr = node->parent;
      if (!ptr) break;
      if (assoc_array_ptr_is_shortcut(ptr)) {
        ptr = assoc_array_ptr_to_shortcut(ptr)->parent;
        if (!ptr) break;
      }
      node = assoc_array_ptr_to_node(ptr);
    }
    edit->array->leaf_count += edit->adjust_count_by;
  }

  call_rcu_sched(&edit->rcu, rcu_cleanup);
}

void assoc_array_cancel_edit(struct assoc_array_edit *edit) {
  for (struct assoc_array_ptr *m : edit->new_meta) free_meta(m);
  kfree(edit);
}

// Rebuilds the tree with only the objects keep() accepts (keep takes its own reference on each),
// folding sparse nodes and dropping needless shortcuts. The old tree and one reference of every
// object in it are released after the grace period. Returns 0, or -ENOMEM with the array
// unchanged. May sleep.
int assoc_array_gc(struct assoc_array *array, const struct assoc_array_ops *ops,
                   bool (*keep)(void *object, void *iterator_data), void *iterator_data) {
  struct assoc_array_shortcut *shortcut, *new_s;
  struct assoc_array_node *node, *new_n;
  struct assoc_array_ptr *cursor, *ptr;
  struct assoc_array_ptr *new_root = nullptr, *new_parent = nullptr, **new_ptr_pp;
  unsigned long leaf_count_on_tree;
  int slot, nr_free, next_slot, i;

  if (!array->root) return 0;

  struct assoc_array_edit *edit = alloc_edit(array, ops);
  if (!edit) return -ENOMEM;
  edit->excised_ops = ops;
  edit->set[0].ptr = &array->root;
  edit->excised_subtree = array->root;

  new_ptr_pp = &new_root;
  cursor = array->root;

descend:
  // Both copies are made before either is linked in, so that the partial copy stays a
  // well-formed tree whatever allocation fails.
  new_s = nullptr;
  if (assoc_array_ptr_is_shortcut(cursor)) {
    shortcut = assoc_array_ptr_to_shortcut(cursor);
    size_t bytes = sizeof(struct assoc_array_shortcut) + shortcut_words(shortcut->skip_to_level) * sizeof(u32);
    new_s = static_cast<struct assoc_array_shortcut *>(kmalloc(bytes, GFP_KERNEL));
    if (!new_s) goto enomem;
    memcpy(new_s, shortcut, bytes);
    cursor = shortcut->next_node;
  }
  new_n = static_cast<struct assoc_array_node *>(kzalloc(sizeof(struct assoc_array_node), GFP_KERNEL));
  if (!new_n) {
    kfree(new_s);
    goto enomem;
  }
  if (new_s) {
    new_s->parent = new_parent;
    *new_ptr_pp = new_parent = assoc_array_shortcut_to_ptr(new_s);
    new_ptr_pp = &new_s->next_node;
  }
  node = assoc_array_ptr_to_node(cursor);
  new_n->parent = new_parent;
  new_n->parent_slot = node->parent_slot;
  *new_ptr_pp = new_parent = assoc_array_node_to_ptr(new_n);
  new_ptr_pp = nullptr;
  slot = 0;

continue_node:
  for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
    ptr = node->slots[slot];
    if (!ptr) continue;
    if (assoc_array_ptr_is_leaf(ptr)) {
      if (keep(assoc_array_ptr_to_leaf(ptr), iterator_data)) new_n->slots[slot] = ptr;
      continue;
    }
    new_ptr_pp = &new_n->slots[slot];
    cursor = ptr;
    goto descend;
  }

  // Compact the copy: count its free slots and leaves, then fold in children small enough.
  new_n->leaf_count = 0;
  nr_free = 0;
  for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
    ptr = new_n->slots[slot];
    if (!ptr)
      nr_free++;
    else if (assoc_array_ptr_is_leaf(ptr))
      new_n->leaf_count++;
  }

  next_slot = 0;
  for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
    ptr = new_n->slots[slot];
    if (!ptr || assoc_array_ptr_is_leaf(ptr)) continue;
    struct assoc_array_shortcut *s = nullptr;
    if (assoc_array_ptr_is_shortcut(ptr)) {
      s = assoc_array_ptr_to_shortcut(ptr);
      ptr = s->next_node;
    }
    struct assoc_array_node *child = assoc_array_ptr_to_node(ptr);
    new_n->leaf_count += child->leaf_count;
    if (child->leaf_count <= (unsigned long)nr_free + 1) {
      // A shortcut in front of so small a child was already dropped on the way up.
      VX_ASSERT(!s);
      new_n->slots[slot] = nullptr;
      nr_free++;
      if (slot < next_slot) next_slot = slot;
      for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        struct assoc_array_ptr *p = child->slots[i];
        if (!p) continue;
        VX_ASSERT(!assoc_array_ptr_is_meta(p));
        while (new_n->slots[next_slot]) next_slot++;
        VX_ASSERT(next_slot < ASSOC_ARRAY_FAN_OUT);
        new_n->slots[next_slot++] = p;
        nr_free--;
      }
      kfree(child);
    }
  }

  leaf_count_on_tree = new_n->leaf_count;

  // A node holding nothing but one shortcut gives way to that shortcut.
  if (nr_free == ASSOC_ARRAY_FAN_OUT - 1) {
    for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++)
      if ((ptr = new_n->slots[slot])) break;
    if (assoc_array_ptr_is_shortcut(ptr)) {
      new_s = assoc_array_ptr_to_shortcut(ptr);
      new_parent = new_n->parent;
      slot = new_n->parent_slot;
      kfree(new_n);
      if (!new_parent) {
        new_s->parent = nullptr;
        new_s->parent_slot = 0;
        new_root = ptr;
        goto gc_complete;
      }
      if (assoc_array_ptr_is_shortcut(new_parent)) {
        // The shortcut in front of the dropped node goes too: the one behind it carries the
        // whole key prefix.
        struct assoc_array_shortcut *s = assoc_array_ptr_to_shortcut(new_parent);
        new_parent = new_s->parent = s->parent;
        slot = new_s->parent_slot = s->parent_slot;
        kfree(s);
        if (!new_parent) {
          new_s->parent = nullptr;
          new_s->parent_slot = 0;
          new_root = ptr;
          goto gc_complete;
        }
      }
      new_s->parent = new_parent;
      new_s->parent_slot = slot;
      new_n = assoc_array_ptr_to_node(new_parent);
      new_n->slots[slot] = ptr;
      goto ascend_old_tree;
    }
  }

  // A shortcut to a node that now holds 16 objects or fewer is dropped.
  ptr = new_n->parent;
  if (!ptr) goto gc_complete;
  if (assoc_array_ptr_is_shortcut(ptr)) {
    new_s = assoc_array_ptr_to_shortcut(ptr);
    new_parent = new_s->parent;
    slot = new_s->parent_slot;
    if (new_n->leaf_count <= ASSOC_ARRAY_FAN_OUT) {
      new_n->parent = new_parent;
      new_n->parent_slot = (u8)slot;
      kfree(new_s);
      if (!new_parent) {
        new_root = assoc_array_node_to_ptr(new_n);
        goto gc_complete;
      }
      assoc_array_ptr_to_node(new_parent)->slots[slot] = assoc_array_node_to_ptr(new_n);
    }
  } else {
    new_parent = ptr;
  }
  new_n = assoc_array_ptr_to_node(new_parent);

ascend_old_tree:
  ptr = node->parent;
  if (assoc_array_ptr_is_shortcut(ptr)) {
    shortcut = assoc_array_ptr_to_shortcut(ptr);
    slot = shortcut->parent_slot;
    cursor = shortcut->parent;
    if (!cursor) goto gc_complete;
  } else {
    slot = node->parent_slot;
    cursor = ptr;
  }
  VX_ASSERT(cursor);
  node = assoc_array_ptr_to_node(cursor);
  slot++;
  goto continue_node;

gc_complete:
  edit->set[0].to = new_root;
  assoc_array_apply_edit(edit);
  array->leaf_count = leaf_count_on_tree;
  return 0;

enomem:
  // keep() took a reference on every object in the partial copy; destroying the copy with the
  // array's operations gives those back.
  destroy_subtree(new_root, ops);
  kfree(edit);
  return -ENOMEM;
}

void assoc_array_destroy(struct assoc_array *array, const struct assoc_array_ops *ops) {
  destroy_subtree(array->root, ops);
  array->root = nullptr;
  array->leaf_count = 0;
}
