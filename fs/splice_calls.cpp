// The splice, tee and vmsplice calls: argument checks, pipe to pipe by buffer records, user
// memory into and out of pipes.
#include <vorex/splice.h>

#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/kernel.h>
#include <vorex/mm.h>
#include <vorex/pipe_fs_i.h>
#include <vorex/sched.h>
#include <vorex/signal.h>
#include <vorex/slab.h>
#include <vorex/stat.h>
#include <vorex/syscalls.h>
#include <vorex/uaccess.h>
#include <vorex/uio.h>

#include "pipe_internal.h"

namespace {

// ---- File and pipe ends --------------------------------------------------------------------------

// Reads the user's offset if one was given: 0, or a negative errno.
int get_user_offset(const loff_t *uoff, loff_t *pos) {
  // Any fault in the copy gives -EFAULT. Callers only test for nonzero.
  return copy_from_user(pos, uoff, sizeof(*pos)) ? -EFAULT : 0;
}

// With off_out, the user's offset is used (the file must allow positioned writes) and stored back
// afterwards. Without it, f_pos is used and updated.
long do_splice_from_pipe_to_file(struct pipe_inode_info *ipipe, struct file *out, loff_t *off_out, size_t len,
                                 unsigned int flags) {
  loff_t offset;
  if (off_out) {
    if (!(out->f_mode & FM_PWRITE)) return -EINVAL;
    if (get_user_offset(off_out, &offset)) return -EFAULT;
  } else {
    offset = out->f_pos;
  }
  // Append-mode output is refused, whatever offset was given.
  if (unlikely(out->f_flags & O_APPEND)) return -EINVAL;
  // A negative result returns before anything is written and before any offset is stored.
  long ret = rw_verify_area(WRITE, out, &offset, len);
  if (unlikely(ret < 0)) return ret;

  // Only regular files are bracketed by sb_start_write and sb_end_write on their superblock, and
  // each path past this point pairs the two.
  bool regular = S_ISREG(file_inode(out)->i_mode);
  if (regular) sb_start_write(file_inode(out)->i_sb);
  if (out->f_op->splice_write)
    ret = out->f_op->splice_write(ipipe, out, &offset, len, flags);
  else
    ret = default_file_splice_write(ipipe, out, &offset, len, flags);
  if (regular) sb_end_write(file_inode(out)->i_sb);

  // The offset is stored even after a failed write. A failed copy back to off_out turns the result
  // into -EFAULT, even when bytes moved.
  if (!off_out)
    out->f_pos = offset;
  else if (copy_to_user(off_out, &offset, sizeof(loff_t)))
    ret = -EFAULT;
  return ret;
}

// Mirrors the file side of splice for a file feeding a pipe, requiring positioned reads for
// off_in. do_splice_to does the reading.
long do_splice_from_file_to_pipe(struct file *in, loff_t *off_in, struct pipe_inode_info *opipe, size_t len,
                                 unsigned int flags) {
  loff_t offset;
  if (off_in) {
    if (!(in->f_mode & FM_PREAD)) return -EINVAL;
    if (get_user_offset(off_in, &offset)) return -EFAULT;
  } else {
    offset = in->f_pos;
  }
  long ret = do_splice_to(in, &offset, opipe, len, flags);
  if (!off_in)
    in->f_pos = offset;
  else if (copy_to_user(off_in, &offset, sizeof(loff_t)))
    ret = -EFAULT;
  return ret;
}

// ---- Pipe to pipe --------------------------------------------------------------------------------

// Waits until the input pipe has a buffer or no writer: 0 or a negative errno.
int ipipe_prep(struct pipe_inode_info *pipe, unsigned int flags) {
  // Unlocked check first: a queued buffer returns at once, and the loop checks again under the
  // lock.
  if (pipe->nrbufs) return 0;
  int ret = 0;
  pipe_lock(pipe);
  while (!pipe->nrbufs) {
    if (signal_pending(current)) {
      ret = -ERESTARTSYS;
      break;
    }
    // No writers: returns 0 with the pipe empty, which the callers then see as end of data.
    if (!pipe->writers) break;
    // Non-blocking gives up only when no writer is waiting to add data; with one waiting, it still
    // sleeps.
    if (!pipe->waiting_writers && (flags & SPLICE_F_NONBLOCK)) {
      ret = -EAGAIN;
      break;
    }
    pipe_wait(pipe);
  }
  pipe_unlock(pipe);
  return ret;
}

// Waits until the output pipe has a free slot: 0 or a negative errno (SIGPIPE with -EPIPE).
int opipe_prep(struct pipe_inode_info *pipe, unsigned int flags) {
  // Same unlocked fast path. A full ring with no readers raises SIGPIPE.
  if (pipe->nrbufs < pipe->buffers) return 0;
  int ret = 0;
  pipe_lock(pipe);
  while (pipe->nrbufs >= pipe->buffers) {
    if (!pipe->readers) {
      send_sig(SIGPIPE, current, 0);
      ret = -EPIPE;
      break;
    }
    ret = pipe_wait_for_room(pipe, flags & SPLICE_F_NONBLOCK, nullptr);
    if (ret) break;
  }
  pipe_unlock(pipe);
  return ret;
}

// Moves buffer records, never data: a whole input buffer moves to the output; a part of one is
// shared (one more page reference).
long splice_pipe_to_pipe(struct pipe_inode_info *ipipe, struct pipe_inode_info *opipe, size_t len,
                         unsigned int flags) {
  long ret = 0;
  bool input_wakeup = false;

// Each round waits, unlocked, for input data and output room, then moves records under both locks.
// A round that moved nothing comes back here.
retry:
  ret = ipipe_prep(ipipe, flags);
  if (ret) return ret;
  ret = opipe_prep(opipe, flags);
  if (ret) return ret;

  pipe_double_lock(ipipe, opipe);
  do {
    // A lost reader raises SIGPIPE. -EPIPE is returned only if nothing moved.
    if (!opipe->readers) {
      send_sig(SIGPIPE, current, 0);
      if (!ret) ret = -EPIPE;
      break;
    }
    // An empty input with no writers is end of data: returns what moved, or 0.
    if (!ipipe->nrbufs && !ipipe->writers) break;
    if (!ipipe->nrbufs || opipe->nrbufs >= opipe->buffers) {
      // Something moved already: done. Otherwise wait again, with both locks dropped.
      if (ret) break;
      if (flags & SPLICE_F_NONBLOCK) {
        ret = -EAGAIN;
        break;
      }
      pipe_unlock(ipipe);
      pipe_unlock(opipe);
      goto retry;
    }

    struct pipe_buffer *ibuf = ipipe->bufs + ipipe->curbuf;
    struct pipe_buffer *obuf = opipe->bufs + pipe_slot(opipe->curbuf, opipe->nrbufs, opipe->buffers);
    // With len 6000, a 4096-byte buffer moves whole and leaves len 1904. A following 4096-byte
    // buffer is then split, with 1904 bytes shared.
    if (len >= ibuf->len) {
      // The whole record moves; its page reference goes with it.
      *obuf = *ibuf;
      // The input slot gives up its ops, since the page reference now belongs to the output
      // record.
      ibuf->ops = nullptr;
      opipe->nrbufs++;
      ipipe->curbuf = pipe_slot(ipipe->curbuf, 1, ipipe->buffers);
      ipipe->nrbufs--;
      input_wakeup = true;
    } else {
      // get takes the extra page reference for the shared part. The input keeps the rest, its
      // offset advanced by len.
      ibuf->ops->get(ipipe, ibuf);
      *obuf = *ibuf;
      // The output's share is not a gift: the input still uses the page.
      obuf->flags &= ~PIPE_BUF_FLAG_GIFT;
      obuf->len = (unsigned int)len;
      opipe->nrbufs++;
      ibuf->offset += obuf->len;
      ibuf->len -= obuf->len;
    }
    ret += obuf->len;
    len -= obuf->len;
  } while (len);
  // Wakeups come after both locks are dropped: output readers if anything moved, and input writers
  // only if a whole slot was freed.
  pipe_unlock(ipipe);
  pipe_unlock(opipe);

  if (ret > 0) pipe_wakeup_readers(opipe);
  if (input_wakeup) pipe_wakeup_writers(ipipe);
  return ret;
}

// Duplicates buffer records of the input into the output; the input does not change.
long link_pipe(struct pipe_inode_info *ipipe, struct pipe_inode_info *opipe, size_t len, unsigned int flags) {
  long ret = 0;
  pipe_double_lock(ipipe, opipe);
  // i walks the input buffers from curbuf without consuming them, and each copy holds its own page
  // reference taken by get.
  for (unsigned int i = 0;; i++) {
    if (!opipe->readers) {
      send_sig(SIGPIPE, current, 0);
      if (!ret) ret = -EPIPE;
      break;
    }
    // Stops at the end of the input's buffers or at a full output, returning whatever was
    // duplicated.
    if (i >= ipipe->nrbufs || opipe->nrbufs >= opipe->buffers) break;

    struct pipe_buffer *ibuf = ipipe->bufs + pipe_slot(ipipe->curbuf, i, ipipe->buffers);
    struct pipe_buffer *obuf = opipe->bufs + pipe_slot(opipe->curbuf, opipe->nrbufs, opipe->buffers);
    ibuf->ops->get(ipipe, ibuf);
    *obuf = *ibuf;
    obuf->flags &= ~PIPE_BUF_FLAG_GIFT;
    // The last record is cut to the bytes still wanted, e.g. len 1000 of a 4096-byte buffer shares
    // only 1000.
    if (obuf->len > len) obuf->len = (unsigned int)len;
    opipe->nrbufs++;
    ret += obuf->len;
    len -= obuf->len;
    if (!len) break;
  }
  // Nothing to duplicate while a writer is busy filling the input: come back later.
  if (!ret && ipipe->waiting_writers && (flags & SPLICE_F_NONBLOCK)) ret = -EAGAIN;
  pipe_unlock(ipipe);
  pipe_unlock(opipe);
  // The input is unchanged, so only output readers are woken.
  if (ret > 0) pipe_wakeup_readers(opipe);
  return ret;
}

// Chooses the path by which ends are pipes. Pipes take no offset (-ESPIPE), a pipe into itself is
// refused, and two non-pipes give -EINVAL.
long do_splice(struct file *in, loff_t *off_in, struct file *out, loff_t *off_out, size_t len, unsigned int flags) {
  struct pipe_inode_info *ipipe = get_pipe_info(in);
  struct pipe_inode_info *opipe = get_pipe_info(out);

  if (ipipe && opipe) {
    if (off_in || off_out) return -ESPIPE;
    if (ipipe == opipe) return -EINVAL;
    return splice_pipe_to_pipe(ipipe, opipe, len, flags);
  }
  if (ipipe) {
    if (off_in) return -ESPIPE;
    return do_splice_from_pipe_to_file(ipipe, out, off_out, len, flags);
  }
  if (opipe) {
    if (off_out) return -ESPIPE;
    return do_splice_from_file_to_pipe(in, off_in, opipe, len, flags);
  }
  return -EINVAL;
}

// ---- vmsplice ------------------------------------------------------------------------------------

// Copies the buffer's bytes to the user iterator kept in the descriptor.
int pipe_to_user(struct pipe_inode_info *, struct pipe_buffer *buf, struct splice_desc *sd) {
  // A short copy counts as a fault. Successive buffers land one after another in the user's
  // segments as the iterator advances.
  size_t n = copy_page_to_iter(buf->page, buf->offset, sd->len, (struct iov_iter *)sd->u.data);
  return n == sd->len ? (int)n : -EFAULT;
}

long vmsplice_to_user(struct file *file, const struct iovec *uiov, unsigned long nr_segs, unsigned int flags) {
  struct pipe_inode_info *pipe = get_pipe_info(file);
  if (!pipe) return -EBADF;

  struct iovec iovstack[UIO_FASTIOV];
  struct iovec *iov = iovstack;
  struct iov_iter iter;
  // import_iovec may replace iov with an allocation for more than UIO_FASTIOV segments. It is
  // freed at the end only when it differs from the stack array.
  long ret = import_iovec(READ, uiov, (unsigned int)nr_segs, UIO_FASTIOV, &iov, &iter);
  if (ret < 0) return ret;

  size_t count = iov_iter_count(&iter);
  // A zero total length returns 0 without locking the pipe.
  if (count) {
    struct splice_desc sd = {};
    sd.total_len = (unsigned int)count;
    sd.flags = flags;
    sd.u.data = &iter;
    sd.pos = 0;
    pipe_lock(pipe);
    ret = __splice_from_pipe(pipe, &sd, pipe_to_user);
    pipe_unlock(pipe);
  } else {
    ret = 0;
  }
  if (iov != iovstack) kfree(iov);
  return ret;
}

// Pins the user pages of the segments into the descriptor: the pages pinned, or a negative errno
// when none could be.
int get_iovec_page_array(const struct iovec *uiov, unsigned int nr_vecs, struct page **pages,
                         struct partial_page *partial, unsigned int nr_pages_max) {
  int buffers = 0, error = 0;
  while (nr_vecs) {
    struct iovec entry;
    if (copy_from_user(&entry, uiov, sizeof(entry))) {
      error = -EFAULT;
      break;
    }
    unsigned long base = (unsigned long)entry.base;
    size_t len = entry.len;
    // A zero-length segment ends the walk and keeps the pages pinned so far.
    if (unlikely(!len)) break;
    if (unlikely(!access_ok(entry.base, len))) {
      error = -EFAULT;
      break;
    }

    // npages counts the pages the segment touches, e.g. off 100 and len 8000 with 4096-byte pages
    // gives 12195 >> 12 = 2.
    unsigned int off = (unsigned int)(base & ~PAGE_MASK);
    unsigned int npages = (unsigned int)((off + len + PAGE_SIZE - 1) >> PAGE_SHIFT);
    // Capped to the slots left in the descriptor.
    if (npages > nr_pages_max - (unsigned int)buffers) npages = nr_pages_max - (unsigned int)buffers;

    // Pins from the page-aligned start. A positive result is the number of pages pinned; 0 or an
    // errno ends the walk.
    error = get_user_pages_fast(base & PAGE_MASK, (int)npages, 0, &pages[buffers]);
    if (unlikely(error <= 0)) break;

    // Each pinned page covers what is left of the segment in it.
    int i;
    for (i = 0; i < error; i++) {
      // The first page covers from off to the page end and later ones from 0, e.g. off 100 and len
      // 8000 gives 3996 and then 4004.
      size_t plen = min(len, (size_t)(PAGE_SIZE - off));
      partial[buffers].offset = off;
      partial[buffers].len = (unsigned int)plen;
      partial[buffers].private_ = 0;
      off = 0;
      len -= plen;
      buffers++;
    }
    // A segment not pinned whole, a short pin, or a full descriptor ends the walk.
    if (len || (unsigned int)error < npages || (unsigned int)buffers == nr_pages_max) break;
    nr_vecs--;
    uiov++;
  }
  // Pinned pages win over a later error. With none pinned, error is returned, which is 0 when the
  // first segment is empty.
  return buffers ? buffers : error;
}

long vmsplice_to_pipe(struct file *file, const struct iovec *iov, unsigned long nr_segs, unsigned int flags) {
  struct pipe_inode_info *pipe = get_pipe_info(file);
  if (!pipe) return -EBADF;

  struct page *pages[PIPE_DEF_BUFFERS];
  struct partial_page partial[PIPE_DEF_BUFFERS];
  // The descriptor starts on the stack arrays with user_page_pipe_buf_ops, so pages placed with
  // SPLICE_F_GIFT may later be stolen.
  struct splice_pipe_desc spd = spd_on_stack(pages, partial, flags, &user_page_pipe_buf_ops);
  if (splice_grow_spd(pipe, &spd)) return -ENOMEM;

  long ret;
  spd.nr_pages = get_iovec_page_array(iov, (unsigned int)nr_segs, spd.pages, spd.partial, spd.nr_pages_max);
  // With no pages, the result is 0 or the errno and there is nothing to release. Otherwise
  // splice_to_pipe releases any pages it could not place.
  if (spd.nr_pages <= 0)
    ret = spd.nr_pages;
  else
    ret = splice_to_pipe(pipe, &spd);
  splice_shrink_spd(&spd);
  return ret;
}

}  // namespace

extern "C" long sys_splice(int fd_in, loff_t *off_in, int fd_out, loff_t *off_out, size_t len, unsigned int flags) {
  // Zero length returns 0 before any descriptor is looked up.
  if (unlikely(!len)) return 0;

  long error = -EBADF;
  struct fd in = fdget((unsigned int)fd_in);
  if (in.file) {
    if (in.file->f_mode & FM_READ) {
      struct fd out = fdget((unsigned int)fd_out);
      if (out.file) {
        // The input needs read mode and the output write mode; otherwise -EBADF stays. Each fdget
        // is paired with an fdput.
        if (out.file->f_mode & FM_WRITE) error = do_splice(in.file, off_in, out.file, off_out, len, flags);
        fdput(out);
      }
    }
    fdput(in);
  }
  return error;
}

extern "C" long sys_tee(int fdin, int fdout, size_t len, unsigned int flags) {
  if (unlikely(!len)) return 0;

  long error = -EBADF;
  struct fd in = fdget((unsigned int)fdin);
  if (in.file) {
    if (in.file->f_mode & FM_READ) {
      struct fd out = fdget((unsigned int)fdout);
      if (out.file) {
        if (out.file->f_mode & FM_WRITE) {
          struct pipe_inode_info *ipipe = get_pipe_info(in.file);
          struct pipe_inode_info *opipe = get_pipe_info(out.file);
          error = -EINVAL;
          // Both ends must be distinct pipes. Each is waited on in turn, unlocked, before
          // link_pipe duplicates records under both locks.
          if (ipipe && opipe && ipipe != opipe) {
            error = ipipe_prep(ipipe, flags);
            if (!error) error = opipe_prep(opipe, flags);
            if (!error) error = link_pipe(ipipe, opipe, len, flags);
          }
        }
        fdput(out);
      }
    }
    fdput(in);
  }
  return error;
}

extern "C" long sys_vmsplice(int fd, const struct iovec *iov, unsigned long nr_segs, unsigned int flags) {
  // At most UIO_MAXIOV segments are accepted. Zero segments returns 0 without a descriptor lookup.
  if (unlikely(nr_segs > UIO_MAXIOV)) return -EINVAL;
  if (unlikely(!nr_segs)) return 0;

  long error = -EBADF;
  struct fd f = fdget((unsigned int)fd);
  if (f.file) {
    // Direction follows the open mode: a writable descriptor maps user pages into the pipe,
    // otherwise a readable one copies out of it. With neither mode, -EBADF is returned.
    if (f.file->f_mode & FM_WRITE)
      error = vmsplice_to_pipe(f.file, iov, nr_segs, flags);
    else if (f.file->f_mode & FM_READ)
      error = vmsplice_to_user(f.file, iov, nr_segs, flags);
    fdput(f);
  }
  return error;
}
