// epoll: an instance hooks an entry into every wait queue a watched file's poll names; the
// entry's wake function moves the watch to the instance's ready list, and epoll_wait reports
// the ready list. Watches live in a tree ordered by (file, descriptor).
//
// Locking, outermost first: epmutex (loop and path checks, release of watched files), the
// instance mutex `mtx` (the tree, control operations, transfers), nested instances' mutexes
// by depth, the instance spin lock `lock` (ready list, overflow chain, the `wq` waiters). The
// readiness callback runs under the watched queue's lock, possibly in a hard interrupt, and
// takes only `lock`. A transfer runs without `lock`: readiness arriving meanwhile goes on the
// overflow chain and is merged back afterwards.
#include <vorex/eventpoll.h>

#include <vorex/anon_inodes.h>
#include <vorex/capability.h>
#include <vorex/cred.h>
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/hrtimer.h>
#include <vorex/init.h>
#include <vorex/kernel.h>
#include <vorex/list.h>
#include <vorex/mm.h>
#include <vorex/mutex.h>
#include <vorex/pm_wakeup.h>
#include <vorex/poll.h>
#include <vorex/printk.h>
#include <vorex/rbtree.h>
#include <vorex/rcupdate.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/seq_file.h>
#include <vorex/signal.h>
#include <vorex/slab.h>
#include <vorex/smp.h>
#include <vorex/spinlock.h>
#include <vorex/sprintf.h>
#include <vorex/sysctl.h>
#include <vorex/uaccess.h>
#include <vorex/wait.h>

#include "eventpoll_internal.h"

// Recursive walks (loop checks, wake-ups and polls of instances watching instances) stop here.
#define EP_MAX_NESTS 4
// The overflow chain's "no transfer running" value, also a watch's "not chained".
#define EP_UNACTIVE_PTR ((struct epitem *)-1l)

long max_user_watches;

namespace {

// Serialises loop and path checks against each other and against file release.
DEFINE_MUTEX(epmutex);

// Files whose wake-up paths the current full check counts (under epmutex).
LIST_HEAD(tfile_check_list);
// Instances marked during a loop check (under epmutex).
LIST_HEAD(visited_list);

struct nested_call_node {
  struct list_head llink;
  void *cookie;
  void *ctx;
};
struct nested_calls {
  struct list_head tasks_call_list;
  spinlock_t lock;
};
#define NESTED_CALLS_INIT(name) {LIST_HEAD_INIT(name.tasks_call_list), __SPIN_LOCK_UNLOCKED(name.lock)}
nested_calls poll_loop_ncalls = NESTED_CALLS_INIT(poll_loop_ncalls);
nested_calls poll_safewake_ncalls = NESTED_CALLS_INIT(poll_safewake_ncalls);
nested_calls poll_readywalk_ncalls = NESTED_CALLS_INIT(poll_readywalk_ncalls);

struct kmem_cache *epi_cache;
struct kmem_cache *pwq_cache;

// Wake-up paths allowed per length (index 0: length 1, unlimited in practice).
constexpr int path_limits[] = {1000, 500, 100, 50, 10};
constexpr int PATH_ARR_SIZE = sizeof(path_limits) / sizeof(path_limits[0]);
static_assert(PATH_ARR_SIZE == EP_MAX_NESTS + 1);
int path_count[PATH_ARR_SIZE];

struct ep_pqueue {
  poll_table pt;
  struct epitem *epi;
};

struct ep_send_events_data {
  int maxevents;
  struct epoll_event *events;
};

inline bool ep_is_linked(const struct list_head *p) { return !list_empty(p); }
inline struct eppoll_entry *ep_pwq_from_wait(wait_queue_entry_t *p) { return container_of(p, struct eppoll_entry, wait); }
inline struct epitem *ep_item_from_epqueue(poll_table *p) { return container_of(p, struct ep_pqueue, pt)->epi; }
inline bool ep_op_has_event(int op) { return op != EPOLL_CTL_DEL; }
inline bool ep_events_available(struct eventpoll *ep) {
  return !list_empty(&ep->rdllist) || __atomic_load_n(&ep->ovflist, __ATOMIC_RELAXED) != EP_UNACTIVE_PTR;
}

int ep_cmp_ffd(const struct epoll_filefd *p1, const struct epoll_filefd *p2) {
  if (p1->file != p2->file) return p1->file > p2->file ? 1 : -1;
  return p1->fd - p2->fd;
}

// Runs nproc unless this context (task or CPU) already runs it for `cookie` or is already
// EP_MAX_NESTS deep: then -1.
int ep_call_nested(struct nested_calls *ncalls, int max_nests, int (*nproc)(void *, void *, int), void *priv,
                   void *cookie, void *ctx) {
  unsigned long flags;
  int call_nests = 0;
  bool refused = false;
  spin_lock_irqsave(&ncalls->lock, flags);
  struct nested_call_node *tncur;
  list_for_each_entry(tncur, &ncalls->tasks_call_list, llink) {
    if (tncur->ctx == ctx && (tncur->cookie == cookie || ++call_nests > max_nests)) {
      refused = true;
      break;
    }
  }
  struct nested_call_node tnode;
  if (!refused) {
    tnode.ctx = ctx;
    tnode.cookie = cookie;
    list_add(&tnode.llink, &ncalls->tasks_call_list);
  }
  spin_unlock_irqrestore(&ncalls->lock, flags);
  if (refused) return -1;

  int error = nproc(priv, cookie, call_nests);

  spin_lock_irqsave(&ncalls->lock, flags);
  list_del(&tnode.llink);
  spin_unlock_irqrestore(&ncalls->lock, flags);
  return error;
}

int ep_poll_wakeup_proc(void *, void *cookie, int) {
  __wake_up((struct wait_queue_head *)cookie, TASK_NORMAL, 1, (void *)(unsigned long)POLLIN);
  return 0;
}

// Wakes the pollers of an instance; an instance that (through others) watches itself stops
// the recursion at the repeated queue or after EP_MAX_NESTS levels.
void ep_poll_safewake(struct wait_queue_head *wq) {
  int this_cpu = get_cpu();
  ep_call_nested(&poll_safewake_ncalls, EP_MAX_NESTS, ep_poll_wakeup_proc, nullptr, wq,
                 (void *)(long)this_cpu);
  put_cpu();
}

// Wake-up sources. A watch's source is replaced under RCU-sched, so the callback reads it
// inside a read section.
inline void ep_pm_stay_awake(struct epitem *epi) { __pm_stay_awake(epi->ws); }
inline void ep_pm_stay_awake_rcu(struct epitem *epi) {
  rcu_read_lock_sched();
  __pm_stay_awake(__atomic_load_n(&epi->ws, __ATOMIC_ACQUIRE));
  rcu_read_unlock_sched();
}
inline bool ep_has_wakeup_source(struct epitem *epi) { return epi->ws != nullptr; }

int ep_create_wakeup_source(struct epitem *epi) {
  if (!epi->ep->ws) {
    epi->ep->ws = wakeup_source_register("eventpoll");
    if (!epi->ep->ws) return -ENOMEM;
  }
  struct wakeup_source *ws = wakeup_source_register((const char *)epi->ffd.file->f_path.dentry->d_name.name);
  if (!ws) return -ENOMEM;
  __atomic_store_n(&epi->ws, ws, __ATOMIC_RELEASE);
  return 0;
}

void ep_destroy_wakeup_source(struct epitem *epi) {
  struct wakeup_source *ws = epi->ws;
  __atomic_store_n(&epi->ws, (struct wakeup_source *)nullptr, __ATOMIC_RELEASE);
  // The callback may still be using it.
  synchronize_sched();
  wakeup_source_unregister(ws);
}

// Unhooks a hook entry from its queue, unless the queue's owner already detached it (POLLFREE).
void ep_remove_wait_queue(struct eppoll_entry *pwq) {
  rcu_read_lock_sched();
  struct wait_queue_head *whead = __atomic_load_n(&pwq->whead, __ATOMIC_ACQUIRE);
  if (whead) remove_wait_queue(whead, &pwq->wait);
  rcu_read_unlock_sched();
}

void ep_unregister_pollwait(struct epitem *epi) {
  while (!list_empty(&epi->pwqlist)) {
    struct eppoll_entry *pwq = list_first_entry(&epi->pwqlist, struct eppoll_entry, llink);
    list_del(&pwq->llink);
    ep_remove_wait_queue(pwq);
    kmem_cache_free(pwq_cache, pwq);
  }
}

unsigned int ep_item_poll(struct epitem *epi, poll_table *pt, int depth);

// Scan procedure of a poll of the instance: drops watches that are no longer ready; EPOLLIN |
// EPOLLRDNORM when one is.
int ep_read_events_proc(struct eventpoll *, struct list_head *head, void *priv) {
  int depth = *(int *)priv + 1;
  poll_table pt;
  init_poll_funcptr(&pt, nullptr);
  struct epitem *epi, *tmp;
  list_for_each_entry_safe(epi, tmp, head, rdllink) {
    if (ep_item_poll(epi, &pt, depth)) return EPOLLIN | EPOLLRDNORM;
    // Nothing to report: the next callback links it again.
    __pm_relax(epi->ws);
    list_del_init(&epi->rdllink);
  }
  return 0;
}

// Runs sproc over the ready list taken private; readiness arriving meanwhile is chained on the
// overflow chain and merged back afterwards, together with what sproc left.
int ep_scan_ready_list(struct eventpoll *ep, int (*sproc)(struct eventpoll *, struct list_head *, void *), void *priv,
                       bool ep_locked) {
  LIST_HEAD(txlist);
  unsigned long flags;
  bool pwake = false;

  if (!ep_locked) mutex_lock(&ep->mtx);

  spin_lock_irqsave(&ep->lock, flags);
  list_splice_init(&ep->rdllist, &txlist);
  __atomic_store_n(&ep->ovflist, (struct epitem *)nullptr, __ATOMIC_RELAXED);
  spin_unlock_irqrestore(&ep->lock, flags);

  int error = sproc(ep, &txlist, priv);

  spin_lock_irqsave(&ep->lock, flags);
  for (struct epitem *nepi = ep->ovflist, *epi; (epi = nepi) != nullptr; nepi = epi->next, epi->next = EP_UNACTIVE_PTR) {
    // A watch the transfer put back on the ready list (level-triggered) is linked already.
    if (!ep_is_linked(&epi->rdllink)) {
      list_add_tail(&epi->rdllink, &ep->rdllist);
      ep_pm_stay_awake(epi);
    }
  }
  __atomic_store_n(&ep->ovflist, EP_UNACTIVE_PTR, __ATOMIC_RELAXED);
  list_splice(&txlist, &ep->rdllist);
  __pm_relax(ep->ws);
  if (!list_empty(&ep->rdllist)) {
    if (waitqueue_active(&ep->wq)) __wake_up_locked(&ep->wq, TASK_NORMAL, 1);
    if (waitqueue_active(&ep->poll_wait)) pwake = true;
  }
  spin_unlock_irqrestore(&ep->lock, flags);

  if (!ep_locked) mutex_unlock(&ep->mtx);
  if (pwake) ep_poll_safewake(&ep->poll_wait);
  return error;
}

int ep_poll_readyevents_proc(void *priv, void *, int call_nests) {
  return ep_scan_ready_list((struct eventpoll *)priv, ep_read_events_proc, &call_nests, false);
}

// The events of a watch's file now, masked with what the watch wants. An epoll target is
// polled through the nesting guard; during an insert its mutex is already held.
unsigned int ep_item_poll(struct epitem *epi, poll_table *pt, int) {
  pt->_key = epi->event.events;
  struct file *file = epi->ffd.file;
  if (!is_file_epoll(file)) return file->f_op->poll(file, pt) & epi->event.events;

  struct eventpoll *ep = (struct eventpoll *)file->private_data;
  poll_wait(file, &ep->poll_wait, pt);
  int ret;
  if (pt->_qproc) {
    int depth = 0;
    ret = ep_scan_ready_list(ep, ep_read_events_proc, &depth, true);
  } else {
    ret = ep_call_nested(&poll_readywalk_ncalls, EP_MAX_NESTS, ep_poll_readyevents_proc, ep, ep, current);
  }
  return (ret > 0 ? (unsigned int)ret : 0) & epi->event.events;
}

// The readiness callback, hooked into every queue a watched file named.
int ep_poll_callback(wait_queue_entry_t *wait, unsigned, int, void *key) {
  struct eppoll_entry *pwq = ep_pwq_from_wait(wait);
  struct epitem *epi = pwq->base;
  struct eventpoll *ep = epi->ep;
  unsigned long pollflags = (unsigned long)key;
  int ewake = 0;
  bool pwake = false;

  if (pollflags & POLLFREE) {
    // The queue is about to be freed (its lock is held): unhook now, and tell a later remove
    // not to touch it.
    list_del_init(&wait->task_list);
    __atomic_store_n(&pwq->whead, (struct wait_queue_head *)nullptr, __ATOMIC_RELEASE);
  }

  unsigned long flags;
  spin_lock_irqsave(&ep->lock, flags);
  bool ignore = !(epi->event.events & ~EP_PRIVATE_BITS) || (key && !(pollflags & epi->event.events));
  if (!ignore) {
    if (ep->ovflist != EP_UNACTIVE_PTR) {
      // A transfer runs without the lock: chain it for the merge.
      if (epi->next == EP_UNACTIVE_PTR) {
        epi->next = ep->ovflist;
        ep->ovflist = epi;
        if (epi->ws) __pm_stay_awake(ep->ws);
      }
    } else {
      if (!ep_is_linked(&epi->rdllink)) {
        list_add_tail(&epi->rdllink, &ep->rdllist);
        ep_pm_stay_awake_rcu(epi);
      }
      if (waitqueue_active(&ep->wq)) {
        if ((epi->event.events & EPOLLEXCLUSIVE) && !(pollflags & POLLFREE)) {
          switch (pollflags & (POLLIN | POLLOUT)) {
            case POLLIN:
              if (epi->event.events & POLLIN) ewake = 1;
              break;
            case POLLOUT:
              if (epi->event.events & POLLOUT) ewake = 1;
              break;
            case 0:
              ewake = 1;
              break;
          }
        }
        __wake_up_locked(&ep->wq, TASK_NORMAL, 1);
      }
      if (waitqueue_active(&ep->poll_wait)) pwake = true;
    }
  }
  spin_unlock_irqrestore(&ep->lock, flags);

  if (pwake) ep_poll_safewake(&ep->poll_wait);
  if (epi->event.events & EPOLLEXCLUSIVE) return ewake;
  return 1;
}

// The queueing procedure of an insert: one hook entry per queue the target names.
void ep_ptable_queue_proc(struct file *, struct wait_queue_head *whead, poll_table *pt) {
  struct epitem *epi = ep_item_from_epqueue(pt);
  struct eppoll_entry *pwq;
  if (epi->nwait >= 0 && (pwq = (struct eppoll_entry *)kmem_cache_alloc(pwq_cache, GFP_KERNEL))) {
    init_waitqueue_func_entry(&pwq->wait, ep_poll_callback);
    pwq->whead = whead;
    pwq->base = epi;
    if (epi->event.events & EPOLLEXCLUSIVE)
      add_wait_queue_exclusive(whead, &pwq->wait);
    else
      add_wait_queue(whead, &pwq->wait);
    list_add_tail(&pwq->llink, &epi->pwqlist);
    epi->nwait++;
  } else {
    // The insert sees this and undoes itself.
    epi->nwait = -1;
  }
}

void ep_rbtree_insert(struct eventpoll *ep, struct epitem *epi) {
  struct rb_node **p = &ep->rbr.rb_node, *parent = nullptr;
  while (*p) {
    parent = *p;
    struct epitem *epic = rb_entry(parent, struct epitem, rbn);
    p = ep_cmp_ffd(&epi->ffd, &epic->ffd) > 0 ? &parent->right : &parent->left;
  }
  rb_link_node(&epi->rbn, parent, p);
  rb_insert_color(&epi->rbn, &ep->rbr);
}

struct epitem *ep_find(struct eventpoll *ep, struct file *file, int fd) {
  struct epoll_filefd ffd = {file, fd};
  for (struct rb_node *rbp = ep->rbr.rb_node; rbp;) {
    struct epitem *epi = rb_entry(rbp, struct epitem, rbn);
    int kcmp = ep_cmp_ffd(&ffd, &epi->ffd);
    if (kcmp > 0)
      rbp = rbp->right;
    else if (kcmp < 0)
      rbp = rbp->left;
    else
      return epi;
  }
  return nullptr;
}

void epi_rcu_free(struct rcu_head *head) {
  struct epitem *epi = container_of(head, struct epitem, rcu);
  kmem_cache_free(epi_cache, epi);
}

// Removes a watch; the instance mutex is held.
int ep_remove(struct eventpoll *ep, struct epitem *epi) {
  ep_unregister_pollwait(epi);

  struct file *file = epi->ffd.file;
  spin_lock(&file->f_lock);
  list_del_init(&epi->fllink);
  spin_unlock(&file->f_lock);

  rb_erase(&epi->rbn, &ep->rbr);

  unsigned long flags;
  spin_lock_irqsave(&ep->lock, flags);
  if (ep_is_linked(&epi->rdllink)) list_del_init(&epi->rdllink);
  spin_unlock_irqrestore(&ep->lock, flags);

  wakeup_source_unregister(epi->ws);
  // eventpoll_release_file's caller may still be looking at the file's list.
  call_rcu_sched(&epi->rcu, epi_rcu_free);
  atomic_long_add(-1, &ep->user->epoll_watches);
  return 0;
}

// Counts a wake-up path of length nests + 1; -1 past its limit.
int path_count_inc(int nests) {
  // Paths of length 1 (the file's own instance is not watched) are not limited.
  if (nests == 0) return 0;
  if (++path_count[nests] > path_limits[nests]) return -1;
  return 0;
}

int reverse_path_check_proc(void *priv, void *, int call_nests) {
  struct file *file = (struct file *)priv;
  if (call_nests > EP_MAX_NESTS) return -1;
  int error = 0;
  struct epitem *epi;
  rcu_read_lock_sched();
  list_for_each_entry(epi, &file->f_ep_links, fllink) {
    struct file *child_file = epi->ep->file;
    if (is_file_epoll(child_file)) {
      if (list_empty(&child_file->f_ep_links)) {
        if (path_count_inc(call_nests)) error = -1;
      } else {
        error = ep_call_nested(&poll_loop_ncalls, EP_MAX_NESTS, reverse_path_check_proc, child_file, child_file,
                               current);
      }
      if (error) break;
    } else {
      printk(KERN_ERR "reverse_path_check_proc: file is not an ep!\n");
    }
  }
  rcu_read_unlock_sched();
  return error;
}

// Counts the wake-up paths of every file on the check list: 0, or -1 when some length is over
// its limit (under epmutex).
int reverse_path_check() {
  struct file *current_file;
  list_for_each_entry(current_file, &tfile_check_list, f_tfile_llink) {
    for (int &count : path_count) count = 0;
    int error = ep_call_nested(&poll_loop_ncalls, EP_MAX_NESTS, reverse_path_check_proc, current_file,
                               current_file, current);
    if (error) return error;
  }
  return 0;
}

int ep_insert(struct eventpoll *ep, const struct epoll_event *event, struct file *tfile, int fd, bool full_check) {
  if (atomic_long_read(&ep->user->epoll_watches) >= max_user_watches) return -ENOSPC;
  struct epitem *epi = (struct epitem *)kmem_cache_alloc(epi_cache, GFP_KERNEL);
  if (!epi) return -ENOMEM;

  INIT_LIST_HEAD(&epi->rdllink);
  INIT_LIST_HEAD(&epi->fllink);
  INIT_LIST_HEAD(&epi->pwqlist);
  epi->ep = ep;
  epi->ffd = {tfile, fd};
  epi->nwait = 0;
  epi->next = EP_UNACTIVE_PTR;
  epi->event = *event;
  epi->ws = nullptr;
  int error;
  if (epi->event.events & EPOLLWAKEUP) {
    error = ep_create_wakeup_source(epi);
    if (error) {
      kmem_cache_free(epi_cache, epi);
      return error;
    }
  }

  struct ep_pqueue epq;
  epq.epi = epi;
  init_poll_funcptr(&epq.pt, ep_ptable_queue_proc);
  unsigned int revents = ep_item_poll(epi, &epq.pt, 1);

  unsigned long flags;
  bool pwake = false;
  if (epi->nwait < 0) {
    error = -ENOMEM;
    goto error_unregister;
  }

  spin_lock(&tfile->f_lock);
  list_add_tail(&epi->fllink, &tfile->f_ep_links);
  spin_unlock(&tfile->f_lock);
  ep_rbtree_insert(ep, epi);

  if (full_check && reverse_path_check()) {
    error = -EINVAL;
    spin_lock(&tfile->f_lock);
    list_del_init(&epi->fllink);
    spin_unlock(&tfile->f_lock);
    rb_erase(&epi->rbn, &ep->rbr);
    goto error_unregister;
  }

  spin_lock_irqsave(&ep->lock, flags);
  if (revents && !ep_is_linked(&epi->rdllink)) {
    list_add_tail(&epi->rdllink, &ep->rdllist);
    ep_pm_stay_awake(epi);
    if (waitqueue_active(&ep->wq)) __wake_up_locked(&ep->wq, TASK_NORMAL, 1);
    if (waitqueue_active(&ep->poll_wait)) pwake = true;
  }
  spin_unlock_irqrestore(&ep->lock, flags);

  atomic_long_add(1, &ep->user->epoll_watches);
  if (pwake) ep_poll_safewake(&ep->poll_wait);
  return 0;

error_unregister:
  ep_unregister_pollwait(epi);
  // A callback may have linked it meanwhile (no transfer can run: we hold the mutex).
  spin_lock_irqsave(&ep->lock, flags);
  if (ep_is_linked(&epi->rdllink)) list_del_init(&epi->rdllink);
  spin_unlock_irqrestore(&ep->lock, flags);
  wakeup_source_unregister(epi->ws);
  kmem_cache_free(epi_cache, epi);
  return error;
}

int ep_modify(struct eventpoll *ep, struct epitem *epi, const struct epoll_event *event) {
  epi->event.events = event->events;
  epi->event.data = event->data;
  if (epi->event.events & EPOLLWAKEUP) {
    // A failed creation leaves the watch without a source; the events still work.
    if (!ep_has_wakeup_source(epi)) ep_create_wakeup_source(epi);
  } else if (ep_has_wakeup_source(epi)) {
    ep_destroy_wakeup_source(epi);
  }
  // The new events must be visible to a callback before we look at the file: either it sees
  // them, or our poll sees its event.
  __atomic_thread_fence(__ATOMIC_SEQ_CST);

  poll_table pt;
  init_poll_funcptr(&pt, nullptr);
  bool pwake = false;
  if (ep_item_poll(epi, &pt, 1)) {
    unsigned long flags;
    spin_lock_irqsave(&ep->lock, flags);
    if (!ep_is_linked(&epi->rdllink)) {
      list_add_tail(&epi->rdllink, &ep->rdllist);
      ep_pm_stay_awake(epi);
      if (waitqueue_active(&ep->wq)) __wake_up_locked(&ep->wq, TASK_NORMAL, 1);
      if (waitqueue_active(&ep->poll_wait)) pwake = true;
    }
    spin_unlock_irqrestore(&ep->lock, flags);
  }
  if (pwake) ep_poll_safewake(&ep->poll_wait);
  return 0;
}

// Scan procedure of epoll_wait: stores ready events into the user array.
int ep_send_events_proc(struct eventpoll *ep, struct list_head *head, void *priv) {
  struct ep_send_events_data *esed = (struct ep_send_events_data *)priv;
  poll_table pt;
  init_poll_funcptr(&pt, nullptr);
  int eventcnt = 0;
  struct epoll_event *uevent = esed->events;
  while (!list_empty(head) && eventcnt < esed->maxevents) {
    struct epitem *epi = list_first_entry(head, struct epitem, rdllink);
    // Keep the system up through the instance's source until the user has seen the event.
    if (epi->ws && __atomic_load_n(&epi->ws->active, __ATOMIC_RELAXED)) __pm_stay_awake(ep->ws);
    __pm_relax(epi->ws);
    list_del_init(&epi->rdllink);

    unsigned int revents = ep_item_poll(epi, &pt, 1);
    if (!revents) continue;
    struct epoll_event ev = {.events = revents, .data = epi->event.data};
    if (copy_to_user(uevent, &ev, sizeof(ev))) {
      // Never lose a ready watch: it stays first.
      list_add(&epi->rdllink, head);
      ep_pm_stay_awake(epi);
      return eventcnt ? eventcnt : -EFAULT;
    }
    eventcnt++;
    uevent++;
    if (epi->event.events & EPOLLONESHOT) {
      epi->event.events &= EP_PRIVATE_BITS;
    } else if (!(epi->event.events & EPOLLET)) {
      // Level-triggered: polled again by the next call. Callbacks go to the overflow chain
      // meanwhile, so the ready list is ours without the lock.
      list_add_tail(&epi->rdllink, &ep->rdllist);
      ep_pm_stay_awake(epi);
    }
  }
  return eventcnt;
}

int ep_send_events(struct eventpoll *ep, struct epoll_event *events, int maxevents) {
  struct ep_send_events_data esed = {maxevents, events};
  return ep_scan_ready_list(ep, ep_send_events_proc, &esed, false);
}

// Waits for events: the count stored, 0 after the time-out, -EINTR or -EFAULT.
int ep_poll(struct eventpoll *ep, struct epoll_event *events, int maxevents, long timeout) {
  int res = 0;
  u64 slack = 0;
  ktime_t expires, *to = nullptr;
  bool timed_out = timeout == 0;
  if (timeout > 0) {
    struct timespec64 end_time;
    poll_select_set_timeout(&end_time, timeout / MSEC_PER_SEC, NSEC_PER_MSEC * (timeout % MSEC_PER_SEC));
    slack = select_estimate_accuracy(&end_time);
    expires = poll_end_to_ktime(end_time);
    to = &expires;
  }

  for (;;) {
    unsigned long flags;
    spin_lock_irqsave(&ep->lock, flags);
    if (!timed_out && !ep_events_available(ep)) {
      wait_queue_entry_t wait;
      init_waitqueue_entry(&wait, current);
      // Added and woken under the instance lock: one waiter per event.
      __add_wait_queue_exclusive(&ep->wq, &wait);
      for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (ep_events_available(ep) || timed_out) break;
        if (signal_pending(current)) {
          res = -EINTR;
          break;
        }
        spin_unlock_irqrestore(&ep->lock, flags);
        if (!schedule_hrtimeout_range(to, slack, HRTIMER_MODE_ABS)) timed_out = true;
        spin_lock_irqsave(&ep->lock, flags);
      }
      __remove_wait_queue(&ep->wq, &wait);
      __set_current_state(TASK_RUNNING);
    }
    bool eavail = ep_events_available(ep);
    spin_unlock_irqrestore(&ep->lock, flags);

    if (res || !eavail) return res;
    res = ep_send_events(ep, events, maxevents);
    // Everything signalled was no longer ready: wait again while there is time.
    if (res || timed_out) return res;
  }
}

int ep_loop_check_proc(void *priv, void *, int) {
  struct file *file = (struct file *)priv;
  struct eventpoll *ep = (struct eventpoll *)file->private_data;
  int error = 0;

  mutex_lock(&ep->mtx);
  ep->visited = 1;
  list_add(&ep->visited_list_link, &visited_list);
  for (struct rb_node *rbp = rb_first(&ep->rbr); rbp; rbp = rb_next(rbp)) {
    struct epitem *epi = rb_entry(rbp, struct epitem, rbn);
    struct file *child = epi->ffd.file;
    if (is_file_epoll(child)) {
      struct eventpoll *ep_tovisit = (struct eventpoll *)child->private_data;
      if (ep_tovisit->visited) continue;
      error = ep_call_nested(&poll_loop_ncalls, EP_MAX_NESTS, ep_loop_check_proc, child, ep_tovisit, current);
      if (error) break;
    } else if (list_empty(&child->f_tfile_llink)) {
      // Its wake-up paths change with this add: count them afterwards.
      get_file(child);
      list_add(&child->f_tfile_llink, &tfile_check_list);
    }
  }
  mutex_unlock(&ep->mtx);
  return error;
}

// Would adding `file` (an instance) to `ep` make a loop or a chain too deep? 0 or -1.
int ep_loop_check(struct eventpoll *ep, struct file *file) {
  int ret = ep_call_nested(&poll_loop_ncalls, EP_MAX_NESTS, ep_loop_check_proc, file, ep, current);
  struct eventpoll *ep_cur, *ep_next;
  list_for_each_entry_safe(ep_cur, ep_next, &visited_list, visited_list_link) {
    ep_cur->visited = 0;
    list_del(&ep_cur->visited_list_link);
  }
  return ret;
}

void clear_tfile_check_list() {
  while (!list_empty(&tfile_check_list)) {
    struct file *file = list_first_entry(&tfile_check_list, struct file, f_tfile_llink);
    list_del_init(&file->f_tfile_llink);
    fput(file);
  }
}

void ep_free(struct eventpoll *ep) {
  if (waitqueue_active(&ep->poll_wait)) ep_poll_safewake(&ep->poll_wait);

  // epmutex keeps eventpoll_release_file away while the hooks go first: after that no
  // callback can reach a watch, and the watches can go.
  mutex_lock(&epmutex);
  for (struct rb_node *rbp = rb_first(&ep->rbr); rbp; rbp = rb_next(rbp)) {
    ep_unregister_pollwait(rb_entry(rbp, struct epitem, rbn));
    _cond_resched();
  }
  mutex_lock(&ep->mtx);
  struct rb_node *rbp;
  while ((rbp = rb_first(&ep->rbr)) != nullptr) {
    ep_remove(ep, rb_entry(rbp, struct epitem, rbn));
    _cond_resched();
  }
  mutex_unlock(&ep->mtx);
  mutex_unlock(&epmutex);
  free_uid(ep->user);
  wakeup_source_unregister(ep->ws);
  kfree(ep);
}

int ep_eventpoll_release(struct inode *, struct file *file) {
  struct eventpoll *ep = (struct eventpoll *)file->private_data;
  if (ep) ep_free(ep);
  return 0;
}

unsigned int ep_eventpoll_poll(struct file *file, poll_table *wait) {
  struct eventpoll *ep = (struct eventpoll *)file->private_data;
  poll_wait(file, &ep->poll_wait, wait);
  // Through the guard: instances polling each other stop at a repeat or after four levels.
  int ret = ep_call_nested(&poll_readywalk_ncalls, EP_MAX_NESTS, ep_poll_readyevents_proc, ep, ep, current);
  return ret > 0 ? (unsigned int)ret : 0;
}

void ep_show_fdinfo(struct seq_file *m, struct file *f) {
  struct eventpoll *ep = (struct eventpoll *)f->private_data;
  mutex_lock(&ep->mtx);
  for (struct rb_node *rbp = rb_first(&ep->rbr); rbp; rbp = rb_next(rbp)) {
    struct epitem *epi = rb_entry(rbp, struct epitem, rbn);
    seq_printf(m, "tfd: %8d events: %8x data: %16llx\n", epi->ffd.fd, epi->event.events,
               (unsigned long long)epi->event.data);
    if (m->count == m->size) break;  // the buffer is full
  }
  mutex_unlock(&ep->mtx);
}

constinit const struct file_operations eventpoll_fops = {
    .llseek = noop_llseek,
    .poll = ep_eventpoll_poll,
    .release = ep_eventpoll_release,
    .show_fdinfo = ep_show_fdinfo,
};

int ep_alloc(struct eventpoll **pep) {
  struct eventpoll *ep = (struct eventpoll *)kzalloc(sizeof(*ep), GFP_KERNEL);
  if (!ep) return -ENOMEM;
  spin_lock_init(&ep->lock);
  mutex_init(&ep->mtx);
  init_waitqueue_head(&ep->wq);
  init_waitqueue_head(&ep->poll_wait);
  INIT_LIST_HEAD(&ep->rdllist);
  INIT_LIST_HEAD(&ep->visited_list_link);
  ep->rbr = RB_ROOT;
  ep->ovflist = EP_UNACTIVE_PTR;
  ep->user = get_uid(current_cred()->user);
  *pep = ep;
  return 0;
}

// Only a caller that may block suspend gets EPOLLWAKEUP; others lose it silently.
void ep_take_care_of_epollwakeup(struct epoll_event *epev) {
  if ((epev->events & EPOLLWAKEUP) && !capable(CAP_BLOCK_SUSPEND)) epev->events &= ~EPOLLWAKEUP;
}

// What EPOLLEXCLUSIVE may be combined with.
constexpr u32 EPOLLEXCLUSIVE_OK_BITS = EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP | EPOLLWAKEUP | EPOLLET | EPOLLEXCLUSIVE;

unsigned long epoll_zero;
unsigned long epoll_long_max = 0x7fffffff;

}  // namespace

bool is_file_epoll(const struct file *file) { return file->f_op == &eventpoll_fops; }

void eventpoll_release_file(struct file *file) {
  // The file is going: nobody else can add it, and epmutex keeps the instances' releases and
  // the checks away while we take its watches off.
  mutex_lock(&epmutex);
  struct epitem *epi, *next;
  list_for_each_entry_safe(epi, next, &file->f_ep_links, fllink) {
    struct eventpoll *ep = epi->ep;
    mutex_lock(&ep->mtx);
    ep_remove(ep, epi);
    mutex_unlock(&ep->mtx);
  }
  mutex_unlock(&epmutex);
}

extern "C" long sys_epoll_create1(int flags) {
  if (flags & ~EPOLL_CLOEXEC) return -EINVAL;
  struct eventpoll *ep;
  int error = ep_alloc(&ep);
  if (error) return error;
  int fd = get_unused_fd_flags(O_RDWR | (flags & O_CLOEXEC));
  if (fd < 0) {
    ep_free(ep);
    return fd;
  }
  struct file *file = anon_inode_getfile("[eventpoll]", &eventpoll_fops, ep, O_RDWR | (flags & O_CLOEXEC));
  if (IS_ERR(file)) {
    put_unused_fd((unsigned int)fd);
    ep_free(ep);
    return PTR_ERR(file);
  }
  ep->file = file;
  fd_install((unsigned int)fd, file);
  return fd;
}

extern "C" long sys_epoll_create(int size) {
  if (size <= 0) return -EINVAL;
  return sys_epoll_create1(0);
}

extern "C" long sys_epoll_ctl(int epfd, int op, int fd, struct epoll_event *event) {
  struct epoll_event epds;
  if (ep_op_has_event(op) && copy_from_user(&epds, event, sizeof(epds))) return -EFAULT;

  struct fd f = fdget((unsigned int)epfd);
  if (!f.file) return -EBADF;
  struct fd tf = fdget((unsigned int)fd);
  int error = -EBADF;
  bool full_check = false;
  struct eventpoll *ep, *tep = nullptr;
  struct epitem *epi;
  if (!tf.file) goto error_fput;

  error = -EPERM;
  if (!tf.file->f_op || !tf.file->f_op->poll) goto error_tgt_fput;
  if (ep_op_has_event(op)) ep_take_care_of_epollwakeup(&epds);

  error = -EINVAL;
  if (f.file == tf.file || !is_file_epoll(f.file)) goto error_tgt_fput;
  if (ep_op_has_event(op) && (epds.events & EPOLLEXCLUSIVE)) {
    if (op == EPOLL_CTL_MOD) goto error_tgt_fput;
    if (op == EPOLL_CTL_ADD && (is_file_epoll(tf.file) || (epds.events & ~EPOLLEXCLUSIVE_OK_BITS)))
      goto error_tgt_fput;
  }

  ep = (struct eventpoll *)f.file->private_data;
  mutex_lock(&ep->mtx);
  if (op == EPOLL_CTL_ADD && (!list_empty(&f.file->f_ep_links) || is_file_epoll(tf.file))) {
    // Wake-up paths change: check loops and path counts under epmutex, which comes before the
    // instance mutex.
    full_check = true;
    mutex_unlock(&ep->mtx);
    mutex_lock(&epmutex);
    if (is_file_epoll(tf.file)) {
      if (ep_loop_check(ep, tf.file) != 0) {
        clear_tfile_check_list();
        error = -ELOOP;
        goto error_tgt_fput;
      }
    } else {
      get_file(tf.file);
      list_add(&tf.file->f_tfile_llink, &tfile_check_list);
    }
    mutex_lock(&ep->mtx);
    if (is_file_epoll(tf.file)) {
      tep = (struct eventpoll *)tf.file->private_data;
      mutex_lock(&tep->mtx);
    }
  }

  epi = ep_find(ep, tf.file, fd);
  error = -EINVAL;
  switch (op) {
    case EPOLL_CTL_ADD:
      if (!epi) {
        epds.events |= POLLERR | POLLHUP;
        error = ep_insert(ep, &epds, tf.file, fd, full_check);
      } else {
        error = -EEXIST;
      }
      if (full_check) clear_tfile_check_list();
      break;
    case EPOLL_CTL_DEL:
      error = epi ? ep_remove(ep, epi) : -ENOENT;
      break;
    case EPOLL_CTL_MOD:
      if (!epi) {
        error = -ENOENT;
      } else if (!(epi->event.events & EPOLLEXCLUSIVE)) {
        epds.events |= POLLERR | POLLHUP;
        error = ep_modify(ep, epi, &epds);
      }
      break;
  }
  if (tep) mutex_unlock(&tep->mtx);
  mutex_unlock(&ep->mtx);

error_tgt_fput:
  if (full_check) mutex_unlock(&epmutex);
  fdput(tf);
error_fput:
  fdput(f);
  return error;
}

extern "C" long sys_epoll_wait(int epfd, struct epoll_event *events, int maxevents, int timeout) {
  if (maxevents <= 0 || maxevents > EP_MAX_EVENTS) return -EINVAL;
  if (!access_ok(events, (unsigned long)maxevents * sizeof(struct epoll_event))) return -EFAULT;
  struct fd f = fdget((unsigned int)epfd);
  if (!f.file) return -EBADF;
  int error = -EINVAL;
  if (is_file_epoll(f.file)) error = ep_poll((struct eventpoll *)f.file->private_data, events, maxevents, timeout);
  fdput(f);
  return error;
}

extern "C" long sys_epoll_pwait(int epfd, struct epoll_event *events, int maxevents, int timeout,
                                const void *sigmask, size_t sigsetsize) {
  kernel_sigset_t sigsaved;
  if (sigmask) {
    int err = set_user_sigmask(sigmask, sigsetsize, &sigsaved);
    if (err) return err;
  }
  long error = sys_epoll_wait(epfd, events, maxevents, timeout);
  // After EINTR the old mask comes back once the signal was delivered, so the handler the
  // call's mask let through runs.
  if (sigmask) restore_user_sigmask(error == -EINTR, &sigsaved);
  return error;
}

struct ctl_table epoll_table[] = {
    {.procname = "max_user_watches", .data = &max_user_watches, .maxlen = sizeof(long), .mode = 0644,
     .proc_handler = proc_doulongvec_minmax, .extra1 = &epoll_zero, .extra2 = &epoll_long_max},
    {},
};

static int __init eventpoll_init() {
  struct sysinfo si;
  si_meminfo(&si);
  // 4% of low memory, at the cost of a watch and its first hook.
  max_user_watches = (long)((((si.totalram - si.totalhigh) / 25) << PAGE_SHIFT) / EP_ITEM_COST);
  epi_cache = kmem_cache_create("eventpoll_epi", sizeof(struct epitem), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  pwq_cache = kmem_cache_create("eventpoll_pwq", sizeof(struct eppoll_entry), 0, SLAB_PANIC, nullptr);
  return 0;
}
fs_initcall(eventpoll_init);
