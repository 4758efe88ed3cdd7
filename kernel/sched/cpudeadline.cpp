// The deadline heap. Items 0..size-1 of the element array are heap positions; the index field
// of item c is CPU c's heap position (or -1), so a CPU's key is found without a search.
#include "cpudeadline.h"

#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/sched.h>
#include <vorex/slab.h>
#include <vorex/string.h>

static int parent(int i) { return (i - 1) >> 1; }
static int left_child(int i) { return (i << 1) + 1; }
static int right_child(int i) { return (i << 1) + 2; }
static bool cpu_is_present(int cpu) { return cpu >= 0 && (unsigned int)cpu < nr_cpu_ids; }

static void cpudl_exchange(struct cpudl *cp, int a, int b) {
  int cpu_a = cp->elements[a].cpu, cpu_b = cp->elements[b].cpu;
  u64 dl = cp->elements[a].dl;
  cp->elements[a].dl = cp->elements[b].dl;
  cp->elements[b].dl = dl;
  cp->elements[a].cpu = cpu_b;
  cp->elements[b].cpu = cpu_a;
  int idx = cp->elements[cpu_a].idx;
  cp->elements[cpu_a].idx = cp->elements[cpu_b].idx;
  cp->elements[cpu_b].idx = idx;
}

static void cpudl_heapify(struct cpudl *cp, int idx) {
  for (;;) {
    int l = left_child(idx), r = right_child(idx), largest = idx;
    if (l < cp->size && dl_time_before(cp->elements[idx].dl, cp->elements[l].dl)) largest = l;
    if (r < cp->size && dl_time_before(cp->elements[largest].dl, cp->elements[r].dl)) largest = r;
    if (largest == idx) break;
    cpudl_exchange(cp, largest, idx);
    idx = largest;
  }
}

static void cpudl_sift_up(struct cpudl *cp, int idx) {
  while (idx > 0 && dl_time_before(cp->elements[parent(idx)].dl, cp->elements[idx].dl)) {
    cpudl_exchange(cp, idx, parent(idx));
    idx = parent(idx);
  }
}

static void cpudl_change_key(struct cpudl *cp, int idx, u64 new_dl) {
  WARN_ON(idx == IDX_INVALID || !cpu_is_present(idx));
  if (idx == IDX_INVALID) return;
  if (dl_time_before(new_dl, cp->elements[idx].dl)) {
    cp->elements[idx].dl = new_dl;
    cpudl_heapify(cp, idx);
  } else {
    cp->elements[idx].dl = new_dl;
    cpudl_sift_up(cp, idx);
  }
}

static int cpudl_maximum(struct cpudl *cp) { return cp->elements[0].cpu; }

int cpudl_find(struct cpudl *cp, struct task_struct *p, struct cpumask *later_mask) {
  int best_cpu = -1;
  if (later_mask) {
    cpumask_t free;
    cpumask_and(&free, &cp->free_cpus, &p->cpus_allowed);
    if (!cpumask_empty(&free)) {
      cpumask_copy(later_mask, &free);
      best_cpu = (int)cpumask_first(later_mask);
      goto out;
    }
  }
  // Read without the lock: every user re-checks the target queue under its own lock.
  if (cpumask_test_cpu(cpudl_maximum(cp), &p->cpus_allowed) &&
      dl_time_before(p->dl.deadline, cp->elements[0].dl)) {
    best_cpu = cpudl_maximum(cp);
    if (later_mask) cpumask_set_cpu((unsigned int)best_cpu, later_mask);
  }
out:
  WARN_ON(best_cpu != -1 && !cpu_is_present(best_cpu));
  return best_cpu;
}

void cpudl_set(struct cpudl *cp, int cpu, u64 dl, int is_valid) {
  WARN_ON(!cpu_is_present(cpu));
  unsigned long flags;
  raw_spin_lock_irqsave(&cp->lock, flags);
  int old_idx = cp->elements[cpu].idx;
  if (!is_valid) {
    if (old_idx != IDX_INVALID) {
      // The last item fills the hole and is sifted whichever way it belongs.
      int new_cpu = cp->elements[cp->size - 1].cpu;
      cp->elements[old_idx].dl = cp->elements[cp->size - 1].dl;
      cp->elements[old_idx].cpu = new_cpu;
      cp->size--;
      cp->elements[new_cpu].idx = old_idx;
      cp->elements[cpu].idx = IDX_INVALID;
      cpudl_sift_up(cp, old_idx);
      cpumask_set_cpu((unsigned int)cpu, &cp->free_cpus);
      cpudl_heapify(cp, old_idx);
    }
  } else if (old_idx == IDX_INVALID) {
    cp->size++;
    cp->elements[cp->size - 1].dl = dl;
    cp->elements[cp->size - 1].cpu = cpu;
    cp->elements[cpu].idx = cp->size - 1;
    cpudl_change_key(cp, cp->size - 1, dl);
    cpumask_clear_cpu(cpu, &cp->free_cpus);
  } else {
    cpudl_change_key(cp, old_idx, dl);
  }
  raw_spin_unlock_irqrestore(&cp->lock, flags);
}

void cpudl_set_freecpu(struct cpudl *cp, int cpu) { cpumask_set_cpu((unsigned int)cpu, &cp->free_cpus); }
void cpudl_clear_freecpu(struct cpudl *cp, int cpu) { cpumask_clear_cpu(cpu, &cp->free_cpus); }

int cpudl_init(struct cpudl *cp) {
  memset(cp, 0, sizeof(*cp));
  raw_spin_lock_init(&cp->lock);
  cp->size = 0;
  cpumask_clear(&cp->free_cpus);
  if (nr_cpu_ids > 0x3fffffffu / sizeof(struct cpudl_item)) return -ENOMEM;
  cp->elements = (struct cpudl_item *)kcalloc(nr_cpu_ids, sizeof(struct cpudl_item), GFP_KERNEL);
  if (!cp->elements) return -ENOMEM;
  for (unsigned int i = 0; i < nr_cpu_ids; i++) cp->elements[i].idx = IDX_INVALID;
  return 0;
}

void cpudl_cleanup(struct cpudl *cp) {
  kfree(cp->elements);
  cp->elements = nullptr;
}
