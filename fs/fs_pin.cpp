// Fs pins. The lists a pin sits on change under pin_lock; its state under its wait queue's lock,
// so that one caller of pin_kill wins the kill and later callers sleep until pin_remove.
#include <vorex/fs_pin.h>

#include <vorex/fs.h>
#include <vorex/mount.h>
#include <vorex/rcupdate.h>
#include <vorex/sched.h>
#include <vorex/spinlock.h>

#include "mount.h"

static DEFINE_SPINLOCK(pin_lock);

void pin_remove(struct fs_pin *pin) {
  spin_lock(&pin_lock);
  hlist_del_init(&pin->m_list);
  hlist_del_init(&pin->s_list);
  spin_unlock(&pin_lock);
  spin_lock_irq(&pin->wait.lock);
  pin->done = 1;
  wake_up_all_locked(&pin->wait);
  spin_unlock_irq(&pin->wait.lock);
}

void pin_insert_group(struct fs_pin *pin, struct vfsmount *m, struct hlist_head *group) {
  spin_lock(&pin_lock);
  if (group) hlist_add_head(&pin->s_list, group);
  hlist_add_head(&pin->m_list, &real_mount(m)->mnt_pins);
  spin_unlock(&pin_lock);
}

void pin_insert(struct fs_pin *pin, struct vfsmount *m) { pin_insert_group(pin, m, &m->mnt_sb->s_pins); }

// The caller is in an RCU read section, which keeps the pin's memory while it is found on a list;
// the section ends before the kill or the wait, and is entered again before returning.
void pin_kill(struct fs_pin *p) {
  if (!p) {
    rcu_read_unlock();
    rcu_read_lock();
    return;
  }
  DEFINE_WAIT(wait);
  spin_lock_irq(&p->wait.lock);
  if (!p->done) {
    p->done = -1;
    spin_unlock_irq(&p->wait.lock);
    rcu_read_unlock();
    p->kill(p);
    rcu_read_lock();
    return;
  }
  if (p->done > 0) {
    spin_unlock_irq(&p->wait.lock);
    return;
  }
  // Another task is killing it: wait for its pin_remove.
  __add_wait_queue(&p->wait, &wait);
  for (;;) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    spin_unlock_irq(&p->wait.lock);
    rcu_read_unlock();
    schedule();
    rcu_read_lock();
    if (list_empty(&wait.task_list)) break;
    // Woken by someone else: look again under the lock.
    spin_lock_irq(&p->wait.lock);
    if (p->done > 0) {
      list_del_init(&wait.task_list);
      spin_unlock_irq(&p->wait.lock);
      break;
    }
  }
  __set_current_state(TASK_RUNNING);
}

// Each kill unlinks its pin (pin_remove), so the first pin of the list is a new one each round.
void mnt_pin_kill(struct mount *m) {
  rcu_read_lock();
  for (;;) {
    struct hlist_node *q = READ_ONCE(m->mnt_pins.first);
    if (!q) break;
    pin_kill(hlist_entry(q, struct fs_pin, m_list));
  }
  rcu_read_unlock();
}

void group_pin_kill(struct hlist_head *p) {
  rcu_read_lock();
  for (;;) {
    struct hlist_node *q = READ_ONCE(p->first);
    if (!q) break;
    pin_kill(hlist_entry(q, struct fs_pin, s_list));
  }
  rcu_read_unlock();
}
