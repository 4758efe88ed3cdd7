// Event counters: a 64-bit count behind a descriptor that user space adds to with write and takes
// with read, and that kernel code (asynchronous I/O completions, notifications) adds to with
// eventfd_signal from any context.
#pragma once

#include <vorex/fcntl.h>
#include <vorex/types.h>

struct eventfd_ctx;
struct file;
struct wait_queue_entry;

// Creation flags: a read takes 1 instead of the whole count, and the open-file flags.
#define EFD_SEMAPHORE 1
#define EFD_CLOEXEC O_CLOEXEC
#define EFD_NONBLOCK O_NONBLOCK
#define EFD_SHARED_FCNTL_FLAGS (O_CLOEXEC | O_NONBLOCK)
#define EFD_FLAGS_SET (EFD_SHARED_FCNTL_FLAGS | EFD_SEMAPHORE)
static_assert(EFD_SEMAPHORE == 1 && EFD_CLOEXEC == 0x80000 && EFD_NONBLOCK == 0x80);

// A counter and its "[eventfd]" file, without a descriptor: the file, or an error pointer
// (-EINVAL for flags outside EFD_FLAGS_SET, -ENOMEM).
struct file *eventfd_file_create(unsigned int count, int flags);

// References: get takes one (and warns when the counter was already dead), put drops one and
// frees the counter with the last.
struct eventfd_ctx *eventfd_ctx_get(struct eventfd_ctx *ctx);
void eventfd_ctx_put(struct eventfd_ctx *ctx);
// The file behind a descriptor, with a reference (fput it): -EBADF for a closed descriptor,
// -EINVAL when it is not an event counter.
struct file *eventfd_fget(int fd);
// The counter of a descriptor or of a file, with a reference of its own (eventfd_ctx_put it);
// the same errors as error pointers.
struct eventfd_ctx *eventfd_ctx_fdget(int fd);
struct eventfd_ctx *eventfd_ctx_fileget(struct file *file);

// Adds n, stopping at all-ones, wakes readers and returns what was added. Any context,
// hard interrupts included.
u64 eventfd_signal(struct eventfd_ctx *ctx, u64 n);
// Takes the count (1 in semaphore mode) into *cnt: 0, -EAGAIN when the count is 0 and no_wait
// is set, -ERESTARTSYS when a signal ends the wait. May sleep unless no_wait.
ssize_t eventfd_ctx_read(struct eventfd_ctx *ctx, int no_wait, u64 *cnt);
// Takes what a read would take without waiting and unhooks `wait` from the counter's queue, in
// one step under the counter's lock: 0 with *cnt set, or -EAGAIN (*cnt 0) when the count is 0.
int eventfd_ctx_remove_wait_queue(struct eventfd_ctx *ctx, struct wait_queue_entry *wait, u64 *cnt);

extern "C" {
long sys_eventfd2(unsigned int count, int flags);
long sys_eventfd(unsigned int count);
}
