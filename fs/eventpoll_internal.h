// The records of an epoll instance, shared by fs/eventpoll.cpp and its in-kernel tests.
#pragma once

#include <vorex/eventpoll.h>
#include <vorex/list.h>
#include <vorex/mutex.h>
#include <vorex/rbtree.h>
#include <vorex/rcupdate.h>
#include <vorex/spinlock.h>
#include <vorex/wait.h>

struct user_struct;
struct wakeup_source;

struct epoll_filefd {
  struct file *file;
  int fd;
};

// One watch of a file (under one descriptor number) by one instance.
struct epitem {
  union {
    struct rb_node rbn;   // in the instance's tree
    struct rcu_head rcu;  // once out of the tree: the deferred free
  };
  struct list_head rdllink;  // on the ready list or a transfer's private list
  struct epitem *next;       // overflow chain; EP_UNACTIVE_PTR when not chained
  struct epoll_filefd ffd;
  int nwait;                  // queues hooked; -1 after a failed hook allocation
  struct list_head pwqlist;   // the hook entries
  struct eventpoll *ep;
  struct list_head fllink;    // on the watched file's f_ep_links
  struct wakeup_source *ws;   // EPOLLWAKEUP watches only
  struct epoll_event event;
};

// One hook of a watch into a wait queue of its file.
struct eppoll_entry {
  struct list_head llink;
  struct epitem *base;
  wait_queue_entry_t wait;        // wakes ep_poll_callback
  struct wait_queue_head *whead;  // null once the queue's owner freed it (POLLFREE)
};

// The charge of a watch against max_user_watches: the watch and its first hook.
#define EP_ITEM_COST (sizeof(struct epitem) + sizeof(struct eppoll_entry))
static_assert(sizeof(void *) != 4 || (sizeof(struct epitem) == 80 && sizeof(struct eppoll_entry) == 36 &&
                                      EP_ITEM_COST == 116));

// One instance.
struct eventpoll {
  spinlock_t lock;  // the ready list, the overflow chain, the wq waiters
  struct mutex mtx;
  struct wait_queue_head wq;         // tasks in epoll_wait (exclusive, under `lock`)
  struct wait_queue_head poll_wait;  // tasks polling the instance's file
  struct list_head rdllist;
  struct rb_root rbr;
  // Watches that became ready while a transfer ran: all ones when none runs, null when one
  // runs and nothing is chained.
  struct epitem *ovflist;
  struct wakeup_source *ws;  // "eventpoll", made with the first EPOLLWAKEUP watch
  struct user_struct *user;
  struct file *file;
  int visited;                       // loop checks only
  struct list_head visited_list_link;
};
