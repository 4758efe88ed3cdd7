// Iterators for sequential files whose records sit on linked lists, hash chains or per-CPU hash
// chains. A position is a record index; with a header, position 0 is the header.
#include <vorex/cpumask.h>
#include <vorex/list.h>
#include <vorex/percpu.h>
#include <vorex/rcupdate.h>
#include <vorex/seq_file.h>

// Counts pos down from the first entry: the entry at index pos, or null when the list is shorter
// (always null for an empty list).
struct list_head *seq_list_start(struct list_head *head, loff_t pos) {
  for (struct list_head *lh = head->next; lh != head; lh = lh->next)
    if (pos-- == 0) return lh;
  return nullptr;
}

// Position 0 is the head itself, standing for the header, so pos 3 asks for entry index 2.
struct list_head *seq_list_start_head(struct list_head *head, loff_t pos) {
  if (!pos) return head;
  return seq_list_start(head, pos - 1);
}

// The position advances even at the end of the list, so it finishes one past the last record.
struct list_head *seq_list_next(void *v, struct list_head *head, loff_t *ppos) {
  struct list_head *lh = static_cast<struct list_head *>(v)->next;
  ++*ppos;
  return lh == head ? nullptr : lh;
}

struct hlist_node *seq_hlist_start(struct hlist_head *head, loff_t pos) {
  for (struct hlist_node *node = head->first; node; node = node->next)
    if (pos-- == 0) return node;
  return nullptr;
}

struct hlist_node *seq_hlist_start_head(struct hlist_head *head, loff_t pos) {
  if (!pos) return static_cast<struct hlist_node *>(SEQ_HEADER_TOKEN);
  return seq_hlist_start(head, pos - 1);
}

// After the header token comes the chain's first node, which is null for an empty chain.
struct hlist_node *seq_hlist_next(void *v, struct hlist_head *head, loff_t *ppos) {
  ++*ppos;
  if (v == SEQ_HEADER_TOKEN) return head->first;
  return static_cast<struct hlist_node *>(v)->next;
}

// Each link is read through rcu_dereference, for walking the chain under the RCU read lock.
struct hlist_node *seq_hlist_start_rcu(struct hlist_head *head, loff_t pos) {
  for (struct hlist_node *node = rcu_dereference(head->first); node; node = rcu_dereference(node->next))
    if (pos-- == 0) return node;
  return nullptr;
}

struct hlist_node *seq_hlist_start_head_rcu(struct hlist_head *head, loff_t pos) {
  if (!pos) return static_cast<struct hlist_node *>(SEQ_HEADER_TOKEN);
  return seq_hlist_start_rcu(head, pos - 1);
}

struct hlist_node *seq_hlist_next_rcu(void *v, struct hlist_head *head, loff_t *ppos) {
  ++*ppos;
  if (v == SEQ_HEADER_TOKEN) return rcu_dereference(head->first);
  return rcu_dereference(static_cast<struct hlist_node *>(v)->next);
}

// The chains of the possible CPUs are counted in turn; on success *cpu names the CPU holding the
// node, where seq_hlist_next_percpu resumes.
struct hlist_node *seq_hlist_start_percpu(struct hlist_head *head, int *cpu, loff_t pos) {
  for_each_possible_cpu(*cpu) {
    for (struct hlist_node *node = per_cpu_ptr(head, *cpu)->first; node; node = node->next)
      if (pos-- == 0) return node;
  }
  return nullptr;
}

struct hlist_node *seq_hlist_next_percpu(void *v, struct hlist_head *head, int *cpu, loff_t *pos) {
  auto *node = static_cast<struct hlist_node *>(v);
  ++*pos;
  if (node->next) return node->next;
  // The current chain has ended: the result is the first node of the next possible CPU with a
  // non-empty chain, or null after the last one.
  for (*cpu = (int)cpumask_next(*cpu, cpu_possible_mask); (unsigned int)*cpu < nr_cpu_ids;
       *cpu = (int)cpumask_next(*cpu, cpu_possible_mask)) {
    struct hlist_head *bucket = per_cpu_ptr(head, *cpu);
    if (!hlist_empty(bucket)) return bucket->first;
  }
  return nullptr;
}
