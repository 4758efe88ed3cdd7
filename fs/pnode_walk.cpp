// The walks over the propagation graph: every receiver of an event in order, and the slave groups
// below a peer group one group at a time. They read only the peer rings, the slave lists, the
// masters and the group ids, under namespace_sem.
#include <vorex/list.h>

#include "pnode.h"

static inline struct mount *next_peer(struct mount *p) { return list_entry(p->mnt_share.next, struct mount, mnt_share); }
static inline struct mount *first_slave(struct mount *p) {
  return list_entry(p->mnt_slave_list.next, struct mount, mnt_slave);
}
static inline struct mount *next_slave(struct mount *p) { return list_entry(p->mnt_slave.next, struct mount, mnt_slave); }

// Depth first: a mount's slaves come right after it, then its next peer (or the next slave of
// its master, climbing when a slave list is exhausted). Copies not yet in a namespace send nothing:
// their slaves (if any) are reached through the mounts they were copied for.
struct mount *propagation_next(struct mount *m, struct mount *origin) {
  if (!IS_MNT_NEW(m) && !list_empty(&m->mnt_slave_list)) return first_slave(m);
  for (;;) {
    struct mount *master = m->mnt_master;
    if (master == origin->mnt_master) {
      struct mount *next = next_peer(m);
      return next == origin ? nullptr : next;
    }
    if (m->mnt_slave.next != &master->mnt_slave_list) return next_slave(m);
    m = master;  // the master's slaves are done: go on after the master
  }
}

struct mount *next_group(struct mount *m, struct mount *origin) {
  for (;;) {
    // Through m's peer group: the first member with slaves leads to the next group.
    for (;;) {
      if (!IS_MNT_NEW(m) && !list_empty(&m->mnt_slave_list)) return first_slave(m);
      struct mount *next = next_peer(m);
      if (m->mnt_group_id == origin->mnt_group_id) {
        if (next == origin) return nullptr;
      } else if (m->mnt_slave.next != &next->mnt_slave) {
        break;  // the group's members are not neighbours in their master's list: done with it
      }
      m = next;
    }
    // m is the last member of its group: on to the next slave of its master, climbing as long as
    // the master's group is done as well.
    for (;;) {
      struct mount *master = m->mnt_master;
      if (m->mnt_slave.next != &master->mnt_slave_list) return next_slave(m);
      m = next_peer(master);
      if (master->mnt_group_id == origin->mnt_group_id) break;
      if (master->mnt_slave.next == &m->mnt_slave) break;
      m = master;
    }
    if (m == origin) return nullptr;
  }
}
