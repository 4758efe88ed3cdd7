// Fs pins: records hung on a mount, and on a group list (an unmount batch or a super block), whose
// kill callback finishes a release at a safe time. Exactly one caller runs a pin's kill; others
// wait until the kill has removed the pin.
#pragma once

#include <vorex/list.h>
#include <vorex/wait.h>

struct fs_pin;
struct vfsmount;

struct fs_pin {
  wait_queue_head_t wait;  // its lock guards `done`
  int done;                // 0 live, -1 being killed, 1 removed
  struct hlist_node s_list;  // in the group list
  struct hlist_node m_list;  // in the mount's pin list
  void (*kill)(struct fs_pin *pin);
};

static inline void init_fs_pin(struct fs_pin *p, void (*kill)(struct fs_pin *)) {
  init_waitqueue_head(&p->wait);
  p->done = 0;
  INIT_HLIST_NODE(&p->s_list);
  INIT_HLIST_NODE(&p->m_list);
  p->kill = kill;
}

// Hangs `pin` on the mount and, when `group` is given, on that list too.
void pin_insert_group(struct fs_pin *pin, struct vfsmount *m, struct hlist_head *group);
// Hangs `pin` on the mount and on its super block's pin list.
void pin_insert(struct fs_pin *pin, struct vfsmount *m);
// Unlinks the pin from both lists and marks it done, waking those waiting in pin_kill.
void pin_remove(struct fs_pin *pin);
// Runs the pin's kill, or waits for the kill another task is running (null: nothing). Called in
// an RCU read section, which it leaves while it waits or kills. May sleep.
void pin_kill(struct fs_pin *pin);
// Kills every pin of a group list. May sleep.
void group_pin_kill(struct hlist_head *p);
