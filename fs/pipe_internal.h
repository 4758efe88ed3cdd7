// What the pipe and splice code share beyond the public pipe interface.
#pragma once

#include <vorex/pipe_fs_i.h>

struct user_struct;

// Sleeps as a writer waiting for room, after waking readers if *wake_readers (then cleared): 0 to
// look again, -EAGAIN when `nonblock`, -ERESTARTSYS on a signal.
int pipe_wait_for_room(struct pipe_inode_info *pipe, bool nonblock, bool *wake_readers);
// Confirms a buffer, skipping the call for buffers whose data is always present.
int pipe_buf_confirm(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
// Empties a slot: clears its ops, then drops its page through the old table.
void pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
// Moves a user's count of ring slots from `old_bufs` to `new_bufs` for one pipe.
void account_pipe_buffers(struct user_struct *user, unsigned long old_bufs, unsigned long new_bufs);
// Whether the user holds at least a non-zero soft or hard limit of ring slots.
bool pipe_user_over_limits(struct user_struct *user);

struct splice_desc;
// Waits for a buffer in a pipe being spliced from: 1 when there is one, 0 at the end of the data,
// or a negative errno. The caller holds the pipe lock.
int splice_from_pipe_next(struct pipe_inode_info *pipe, struct splice_desc *sd);
// Drops an emptied buffer from the head of the ring, noting that writers must be woken.
void splice_consume_buf(struct pipe_inode_info *pipe, struct pipe_buffer *buf, struct splice_desc *sd);
