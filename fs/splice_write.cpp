// Splicing out of pipes into files and sockets, and the direct file-to-file path through a
// task's internal pipe that sendfile and copy_file_range use.
#include <vorex/splice.h>

#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/fs.h>
#include <vorex/gfp.h>
#include <vorex/kernel.h>
#include <vorex/mm.h>
#include <vorex/pipe_fs_i.h>
#include <vorex/sched.h>
#include <vorex/slab.h>
#include <vorex/stat.h>
#include <vorex/uio.h>

#include "pipe_internal.h"

ssize_t kernel_write(struct file *file, const char *buf, size_t count, loff_t pos) {
  return __kernel_write(file, buf, count, &pos);
}

// ---- Into files ----------------------------------------------------------------------------------

// One vector write per batch of buffers: every filled buffer up to the wanted length.
ssize_t iter_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
                               unsigned int flags) {
  struct splice_desc sd = {};
  sd.total_len = (unsigned int)len;
  sd.flags = flags;
  sd.pos = *ppos;
  sd.u.file = out;
  unsigned int nbufs = pipe->buffers;
  auto *array = (struct bio_vec *)kcalloc(nbufs, sizeof(struct bio_vec), GFP_KERNEL);
  if (unlikely(!array)) return -ENOMEM;

  ssize_t ret = 0;
  pipe_lock(pipe);
  while (sd.total_len) {
    ret = splice_from_pipe_next(pipe, &sd);
    if (ret <= 0) break;

    // F_SETPIPE_SZ may have grown the ring while we slept.
    if (unlikely(nbufs < pipe->buffers)) {
      kfree(array);
      nbufs = pipe->buffers;
      array = (struct bio_vec *)kcalloc(nbufs, sizeof(struct bio_vec), GFP_KERNEL);
      if (!array) {
        ret = -ENOMEM;
        break;
      }
    }

    size_t left = sd.total_len;
    unsigned int n = 0;
    for (; left && n < pipe->nrbufs; n++) {
      struct pipe_buffer *buf = pipe->bufs + pipe_slot(pipe->curbuf, n, pipe->buffers);
      size_t this_len = min((size_t)buf->len, left);
      ret = pipe_buf_confirm(pipe, buf);
      if (unlikely(ret)) {
        if (ret == -ENODATA) ret = 0;
        goto done;
      }
      array[n].page = buf->page;
      array[n].len = (u32)this_len;
      array[n].offset = buf->offset;
      left -= this_len;
    }

    struct iov_iter from;
    iov_iter_bvec(&from, ITER_BVEC | WRITE, array, n, sd.total_len - left);
    ret = vfs_iter_write(out, &from, &sd.pos);
    if (ret <= 0) break;

    sd.num_spliced += (size_t)ret;
    sd.total_len -= (unsigned int)ret;
    *ppos = sd.pos;

    // Consume what was written: whole buffers leave the ring, a partly written one advances.
    size_t written = (size_t)ret;
    while (written) {
      struct pipe_buffer *buf = pipe->bufs + pipe->curbuf;
      if (written >= buf->len) {
        written -= buf->len;
        buf->len = 0;
        splice_consume_buf(pipe, buf, &sd);
      } else {
        buf->offset += (unsigned int)written;
        buf->len -= (unsigned int)written;
        written = 0;
      }
    }
  }
done:
  kfree(array);
  if (sd.need_wakeup) pipe_wakeup_writers(pipe);
  pipe_unlock(pipe);
  return sd.num_spliced ? (ssize_t)sd.num_spliced : ret;
}

// Writes the buffer's bytes with a kernel write at a copy of the position.
static int write_pipe_buf(struct pipe_inode_info *, struct pipe_buffer *buf, struct splice_desc *sd) {
  loff_t tmp = sd->pos;
  const char *data = (const char *)page_address(buf->page);
  ssize_t ret = __kernel_write(sd->u.file, data + buf->offset, sd->len, &tmp);
  return (int)ret;
}

ssize_t default_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
                                  unsigned int flags) {
  ssize_t ret = splice_from_pipe(pipe, out, ppos, len, flags, write_pipe_buf);
  if (ret > 0) *ppos += ret;
  return ret;
}

// ---- Into sockets --------------------------------------------------------------------------------

#define MSG_MORE 0x8000
#define MSG_SENDPAGE_NOTLAST 0x20000
static_assert(MSG_MORE == 0x8000 && MSG_SENDPAGE_NOTLAST == 0x20000);

static int pipe_to_sendpage(struct pipe_inode_info *pipe, struct pipe_buffer *buf, struct splice_desc *sd) {
  struct file *file = sd->u.file;
  if (!file->f_op->sendpage) return -EINVAL;
  int more = (sd->flags & SPLICE_F_MORE) ? MSG_MORE : 0;
  if (sd->len < sd->total_len && pipe->nrbufs > 1) more |= MSG_SENDPAGE_NOTLAST;
  loff_t pos = sd->pos;
  return (int)file->f_op->sendpage(file, buf->page, (int)buf->offset, sd->len, &pos, more);
}

ssize_t generic_splice_sendpage(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
                                unsigned int flags) {
  return splice_from_pipe(pipe, out, ppos, len, flags, pipe_to_sendpage);
}

// ---- The direct path -----------------------------------------------------------------------------

long do_splice_to(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len, unsigned int flags) {
  if (unlikely(!(in->f_mode & FM_READ))) return -EBADF;
  int ret = rw_verify_area(READ, in, ppos, len);
  if (unlikely(ret < 0)) return ret;
  if (unlikely(len > MAX_RW_COUNT)) len = MAX_RW_COUNT;
  if (in->f_op->splice_read) return in->f_op->splice_read(in, ppos, pipe, len, flags);
  return default_file_splice_read(in, ppos, pipe, len, flags);
}

// Empties a private pipe whatever its buffers hold.
static void drain_internal_pipe(struct pipe_inode_info *pipe) {
  for (unsigned int i = 0; i < pipe->buffers; i++) {
    struct pipe_buffer *buf = pipe->bufs + i;
    if (buf->ops) pipe_buf_release(pipe, buf);
  }
  pipe->nrbufs = pipe->curbuf = 0;
}

ssize_t splice_direct_to_actor(struct file *in, struct splice_desc *sd, splice_direct_actor *actor) {
  umode_t i_mode = file_inode(in)->i_mode;
  if (unlikely(!S_ISREG(i_mode) && !S_ISBLK(i_mode))) return -EINVAL;

  // The task's own pipe, kept for its life: it has no files, so it is never locked.
  struct pipe_inode_info *pipe = current->splice_pipe;
  if (unlikely(!pipe)) {
    pipe = alloc_pipe_info();
    if (!pipe) return -ENOMEM;
    pipe->readers = 1;
    current->splice_pipe = pipe;
  }

  ssize_t ret = 0;
  size_t bytes = 0;
  size_t len = sd->total_len;
  unsigned int flags = sd->flags;
  // Everything read into the internal pipe must come out again: never give up on it half way.
  sd->flags &= ~SPLICE_F_NONBLOCK;
  unsigned int more = sd->flags & SPLICE_F_MORE;

  while (len) {
    loff_t pos = sd->pos, prev_pos = pos;
    ret = do_splice_to(in, &pos, pipe, len, flags);
    if (unlikely(ret <= 0)) goto out_release;

    size_t read_len = (size_t)ret;
    sd->total_len = (unsigned int)read_len;
    // Tell the target more follows when this pass did not read everything asked for.
    if (read_len < len)
      sd->flags |= SPLICE_F_MORE;
    else if (!more)
      sd->flags &= ~SPLICE_F_MORE;

    ret = actor(pipe, sd);
    if (unlikely(ret <= 0)) {
      sd->pos = prev_pos;
      goto out_release;
    }
    bytes += (size_t)ret;
    len -= (size_t)ret;
    sd->pos = pos;
    if ((size_t)ret < read_len) {
      sd->pos = prev_pos + ret;
      goto out_release;
    }
  }
done:
  pipe->nrbufs = pipe->curbuf = 0;
  if (!(in->f_flags & O_NOATIME)) touch_atime(&in->f_path);
  return bytes ? (ssize_t)bytes : ret;

out_release:
  // What the actor did not take is dropped, so the next pass starts with an empty pipe.
  drain_internal_pipe(pipe);
  goto done;
}

static int direct_splice_actor(struct pipe_inode_info *pipe, struct splice_desc *sd) {
  struct file *file = sd->u.file;
  if (file->f_op->splice_write) return (int)file->f_op->splice_write(pipe, file, sd->opos, sd->total_len, sd->flags);
  return (int)default_file_splice_write(pipe, file, sd->opos, sd->total_len, sd->flags);
}

long do_splice_direct(struct file *in, loff_t *ppos, struct file *out, loff_t *opos, size_t len,
                      unsigned int flags) {
  if (unlikely(!(out->f_mode & FM_WRITE))) return -EBADF;
  if (unlikely(out->f_flags & O_APPEND)) return -EINVAL;
  long ret = rw_verify_area(WRITE, out, opos, len);
  if (unlikely(ret < 0)) return ret;

  struct splice_desc sd = {};
  sd.total_len = (unsigned int)len;
  sd.flags = flags;
  sd.pos = *ppos;
  sd.u.file = out;
  sd.opos = opos;
  ret = splice_direct_to_actor(in, &sd, direct_splice_actor);
  if (ret > 0) *ppos = sd.pos;
  return ret;
}
