// Event polling: an epoll instance watches other files and reports which of them are ready.
#pragma once

#include <vorex/types.h>

struct file;

// Operations of epoll_ctl.
#define EPOLL_CTL_ADD 1
#define EPOLL_CTL_DEL 2
#define EPOLL_CTL_MOD 3

// The event bits are the poll bits; these four are private to epoll.
#define EPOLLIN 0x00000001u
#define EPOLLPRI 0x00000002u
#define EPOLLOUT 0x00000004u
#define EPOLLERR 0x00000008u
#define EPOLLHUP 0x00000010u
#define EPOLLRDNORM 0x00000040u
#define EPOLLEXCLUSIVE (1u << 28)  // wake only one of the instances watching the same queue
#define EPOLLWAKEUP (1u << 29)     // hold a wake-up source while the event is pending
#define EPOLLONESHOT (1u << 30)    // report once, then disable until modified
#define EPOLLET (1u << 31)         // report transitions, not levels
#define EP_PRIVATE_BITS (EPOLLWAKEUP | EPOLLONESHOT | EPOLLET | EPOLLEXCLUSIVE)

// epoll_create1's one flag: O_CLOEXEC.
#define EPOLL_CLOEXEC 0x80000

// The largest maxevents: as many 16-byte records as fit below 2 GB.
#define EP_MAX_EVENTS (0x7fffffff / 16)

static_assert(EPOLL_CTL_ADD == 1 && EPOLL_CTL_DEL == 2 && EPOLL_CTL_MOD == 3);
static_assert(EPOLLEXCLUSIVE == 0x10000000 && EPOLLWAKEUP == 0x20000000 && EPOLLONESHOT == 0x40000000 &&
              EPOLLET == 0x80000000 && EP_PRIVATE_BITS == 0xf0000000);
static_assert(EPOLL_CLOEXEC == 0x80000 && EP_MAX_EVENTS == 0x7ffffff);

// One reported event, as user space lays it out: the data is 8-byte aligned (not packed).
struct epoll_event {
  u32 events;
  u64 data;
};
static_assert(sizeof(struct epoll_event) == 16 && __builtin_offsetof(struct epoll_event, data) == 8);

// Watches a user may hold over all instances (fs.epoll.max_user_watches).
extern long max_user_watches;

// Removes a file that is being released from every instance watching it.
void eventpoll_release_file(struct file *file);
// Is this file an epoll instance?
bool is_file_epoll(const struct file *file);

extern "C" {
long sys_epoll_create(int size);
long sys_epoll_create1(int flags);
long sys_epoll_ctl(int epfd, int op, int fd, struct epoll_event *event);
long sys_epoll_wait(int epfd, struct epoll_event *events, int maxevents, int timeout);
long sys_epoll_pwait(int epfd, struct epoll_event *events, int maxevents, int timeout, const void *sigmask,
                     size_t sigsetsize);
}
