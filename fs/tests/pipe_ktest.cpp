// Pipes on the running kernel: the ring (merging, packets, EOF, EPIPE, non-blocking ends), poll,
// FIONREAD, pipe2's flags, ring sizes and per-user limits, FIFO opens on testfs, and a reader and
// a writer streaming between the two hardware threads.
#include <vorex/cred.h>
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/ioctl.h>
#include <vorex/kernel.h>
#include <vorex/kthread.h>
#include <vorex/ktest.h>
#include <vorex/pid.h>
#include <vorex/pipe_fs_i.h>
#include <vorex/poll.h>
#include <vorex/sched.h>
#include <vorex/signal.h>
#include <vorex/slab.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <vorex/syscalls.h>
#include <vorex/sysctl.h>

#include <asm/thread_info.h>

#include "cpu_thread.h"
#include "fs/tests/namei_fixture.h"
#include "fs/tests/pipe_fixture.h"
#include "rw_fixture.h"
#include "wait_until.h"

using pipe_fixture::pipe_pair;

namespace {

// Shared by every case below and never cleared, so a case that doesn't fill wbuf writes whatever
// an earlier case left. wbuf's 70000 bytes are more than the 65536 a default ring takes, so one
// write can overfill it. rbuf is larger than any read asks for.
char wbuf[70000], rbuf[140000];

KTEST_LATE(pipe, writes_merge_into_the_last_buffer) {
  rw_fixture::table t;
  pipe_pair p(0);
  KASSERT_TRUE(p.ok());
  struct pipe_inode_info *pipe = p.pipe();

  KEXPECT_EQ(100, sys_write(p.w, wbuf, 100));
  KEXPECT_EQ(100, sys_write(p.w, wbuf, 100));
  // The second 100-byte write went into the page of the first, so both sit in one buffer.
  KEXPECT_EQ(1u, pipe->nrbufs);
  // The read asks for 4096 but gets the 200 present, which leaves the ring empty for the next
  // step.
  KEXPECT_EQ(200, sys_read(p.r, rbuf, 4096));

  // 5000 = 904 + 4096: the odd part joins the last buffer, the rest takes a fresh page.
  KEXPECT_EQ(100, sys_write(p.w, wbuf, 100));
  KEXPECT_EQ(5000, sys_write(p.w, wbuf, 5000));
  KEXPECT_EQ(2u, pipe->nrbufs);
  // curbuf's buffer holds the 100 bytes plus the 904 that joined them; the next slot is found with
  // pipe_slot, which wraps at pipe->buffers.
  KEXPECT_EQ(1004u, pipe->bufs[pipe->curbuf].len);
  KEXPECT_EQ(4096u, pipe->bufs[pipe_slot(pipe->curbuf, 1, pipe->buffers)].len);

  // Starts at -1, so an ioctl that stored nothing would not read as 0.
  int avail = -1;
  KEXPECT_EQ(0, sys_ioctl(p.r, FIONREAD, (unsigned long)&avail));
  // 1004 + 4096 bytes, counted over both buffers.
  KEXPECT_EQ(5100, avail);
  KEXPECT_EQ(5100, sys_read(p.r, rbuf, sizeof(rbuf)));
  KEXPECT_EQ(0, sys_ioctl(p.r, FIONREAD, (unsigned long)&avail));
  KEXPECT_EQ(0, avail);
  KEXPECT_EQ(-ENOTTY, sys_ioctl(p.r, 0x4680, 0));
}

KTEST_LATE(pipe, data_arrives_in_order) {
  rw_fixture::table t;
  pipe_pair p(O_NONBLOCK);
  KASSERT_TRUE(p.ok());
  // Each byte depends on its offset and its page number, so a page out of order or misplaced fails
  // the memcmp.
  for (unsigned i = 0; i < sizeof(wbuf); i++) wbuf[i] = (char)(i * 7 + i / 4096);
  // A full ring takes what fits, then refuses.
  KEXPECT_EQ(65536, sys_write(p.w, wbuf, sizeof(wbuf)));
  KEXPECT_EQ(-EAGAIN, sys_write(p.w, wbuf, 1));
  KEXPECT_EQ(65536, sys_read(p.r, rbuf, sizeof(rbuf)));
  KEXPECT_EQ(0, memcmp(wbuf, rbuf, 65536));
  // Empty but the writer is still open: a non-blocking read gets -EAGAIN, not the 0 of end of
  // file.
  KEXPECT_EQ(-EAGAIN, sys_read(p.r, rbuf, 1));
  // Zero-length calls return 0 at once, even on an empty ring.
  KEXPECT_EQ(0, sys_read(p.r, rbuf, 0));
  KEXPECT_EQ(0, sys_write(p.w, wbuf, 0));
}

KTEST_LATE(pipe, packets_are_read_one_at_a_time) {
  rw_fixture::table t;
  pipe_pair p(O_DIRECT);
  KASSERT_TRUE(p.ok());
  // With pipe2's O_DIRECT, only the write end's f_flags carry O_DIRECT.
  KEXPECT_EQ(O_WRONLY | O_DIRECT, (int)t.file(p.w)->f_flags);
  KEXPECT_EQ(O_RDONLY, (int)t.file(p.r)->f_flags);
  memcpy(wbuf, "0123456789abcdefghij", 20);
  KEXPECT_EQ(10, sys_write(p.w, wbuf, 10));
  KEXPECT_EQ(10, sys_write(p.w, wbuf + 10, 10));
  // Two 10-byte writes stay two packets: a 100-byte read gets only the first.
  KEXPECT_EQ(10, sys_read(p.r, rbuf, 100));
  KEXPECT_EQ(0, memcmp(rbuf, "0123456789", 10));
  // A short read of a packet loses the packet's rest.
  KEXPECT_EQ(4, sys_read(p.r, rbuf, 4));
  KEXPECT_EQ(0, memcmp(rbuf, "abcd", 4));
  // Nothing is left after the short read: "efghij" is gone.
  KEXPECT_EQ(0u, p.pipe()->nrbufs);
}

KTEST_LATE(pipe, ends_see_their_partner_go) {
  rw_fixture::table t;
  {
    pipe_pair p(0);
    KASSERT_TRUE(p.ok());
    KEXPECT_EQ(3, sys_write(p.w, "abc", 3));
    KEXPECT_EQ(0, p.close_w());
    // The data first, then the end of file.
    KEXPECT_EQ(3, sys_read(p.r, rbuf, 10));
    // Empty with no writer: 0, the end of file.
    KEXPECT_EQ(0, sys_read(p.r, rbuf, 10));
    // POLLHUP without POLLIN, as nothing is left to read.
    KEXPECT_EQ((unsigned)(POLLHUP), pipe_fixture::poll(t.file(p.r)));
  }
  {
    pipe_pair p(0);
    KASSERT_TRUE(p.ok());
    KEXPECT_EQ((unsigned)POLLOUT, pipe_fixture::poll(t.file(p.w)));
    KEXPECT_EQ(1, sys_write(p.w, "x", 1));
    KEXPECT_EQ((unsigned)(POLLIN | POLLRDNORM), pipe_fixture::poll(t.file(p.r)));
    KEXPECT_EQ(0, p.close_r());
    // Once no reader is left, the write end reports POLLERR along with POLLOUT.
    KEXPECT_EQ((unsigned)(POLLOUT | POLLERR), pipe_fixture::poll(t.file(p.w)));
    // Made before the write, so the SIGPIPE the write raises stays pending for caught().
    pipe_fixture::signal_catcher c(SIGPIPE);
    KEXPECT_EQ(-EPIPE, sys_write(p.w, "x", 1));
    KEXPECT_TRUE(c.caught());
  }
}

// Readers hear of data and writers of room through SIGIO to the files' owners.
KTEST_LATE(pipe, sigio_for_readers_and_writers) {
  rw_fixture::table t;
  pipe_pair p(O_NONBLOCK);
  KASSERT_TRUE(p.ok());
  pipe_fixture::signal_catcher c(SIGIO);
  unsigned long self = (unsigned long)task_tgid_vnr(current);
  KEXPECT_EQ(0, sys_fcntl(p.r, F_SETOWN, self));
  // F_SETFL with FASYNC puts the read end on the pipe's notification list; O_NONBLOCK is passed
  // again so it stays set.
  KEXPECT_EQ(0, sys_fcntl(p.r, F_SETFL, FASYNC | O_NONBLOCK));
  KEXPECT_TRUE(!c.caught());
  KEXPECT_EQ(1, sys_write(p.w, "x", 1));
  KEXPECT_TRUE(c.caught());
  c.clear();
  // Dropping FASYNC takes the read end off the list, so the next write raises no SIGIO.
  KEXPECT_EQ(0, sys_fcntl(p.r, F_SETFL, O_NONBLOCK));
  KEXPECT_EQ(1, sys_write(p.w, "y", 1));
  KEXPECT_TRUE(!c.caught());

  KEXPECT_EQ(0, sys_fcntl(p.w, F_SETOWN, self));
  KEXPECT_EQ(0, sys_fcntl(p.w, F_SETFL, FASYNC | O_NONBLOCK));
  // Reading the two bytes ("x" and "y") makes room, and the write end's owner gets SIGIO.
  KEXPECT_EQ(2, sys_read(p.r, rbuf, 10));
  KEXPECT_TRUE(c.caught());
  c.clear();
  // The last reader going wakes the writers' list too.
  KEXPECT_EQ(0, p.close_r());
  KEXPECT_TRUE(c.caught());
}

KTEST_LATE(pipe, pipe2_checks_flags_and_makes_pipefs_files) {
  rw_fixture::table t;
  int fds[2] = {-1, -1};
  const int bad_flags[] = {0x1, 0x2, O_APPEND, O_NOATIME};
  // Each bad flag is refused before anything is made, and fds is left as it was.
  for (int bad : bad_flags) KEXPECT_EQ(-EINVAL, sys_pipe2(fds, bad));
  KEXPECT_EQ(-1, fds[0]);
  KEXPECT_EQ(-EFAULT, sys_pipe2((int *)nullptr, 0));
  // Nothing was left behind by the failed copy: the next pipe gets descriptors 0 and 1.
  KASSERT_EQ(0, sys_pipe2(fds, O_CLOEXEC | O_NONBLOCK));
  // A fresh table, and no leftovers from the failed calls: 0 and 1.
  KEXPECT_EQ(0, fds[0]);
  KEXPECT_EQ(1, fds[1]);
  KEXPECT_TRUE(get_close_on_exec(0) && get_close_on_exec(1));
  struct file *r = t.file(fds[0]), *w = t.file(fds[1]);
  KEXPECT_EQ(O_RDONLY | O_NONBLOCK, (int)r->f_flags);
  KEXPECT_EQ(O_WRONLY | O_NONBLOCK, (int)w->f_flags);
  struct inode *inode = file_inode(r);
  KEXPECT_TRUE(inode == file_inode(w));
  // In octal: the FIFO type bits and 0600.
  KEXPECT_EQ(010600u, (unsigned)inode->i_mode);
  KEXPECT_EQ((unsigned long)PIPEFS_MAGIC, inode->i_sb->s_magic);
  // d_dname builds the name into name and returns where it starts.
  char name[32], *s = r->f_path.dentry->d_op->d_dname(r->f_path.dentry, name, sizeof(name));
  char want[32];
  snprintf(want, sizeof(want), "pipe:[%lu]", inode->i_ino);
  KEXPECT_EQ(0, strcmp(want, s));
  // These descriptors belong to no pipe_pair, so the case closes them itself.
  KEXPECT_EQ(0, pipe_fixture::close_now(0));
  KEXPECT_EQ(0, pipe_fixture::close_now(1));
}

KTEST_LATE(pipe, ring_size_follows_setpipe_sz) {
  rw_fixture::table t;
  pipe_pair p(O_NONBLOCK);
  KASSERT_TRUE(p.ok());
  KEXPECT_EQ(65536, sys_fcntl(p.w, F_GETPIPE_SZ, 0));
  struct {
    unsigned long arg;
    long want;
  } cases[] = {{5000, 8192}, {1, 4096}, {4096, 4096}, {65537, 131072}, {0, -EINVAL},
               {0xffffffffu, -EINVAL}, {0x80000001u, -EINVAL}, {1048576, 1048576}};
  // The cases run in order on one empty pipe. A size rounds up to a power-of-two number of pages:
  // 5000 needs 2 pages (8192), and 65537 needs 17 pages, rounded up to 32 (131072). 0 and the two
  // large values are refused.
  for (auto &c : cases) KEXPECT_EQ(c.want, sys_fcntl(p.r, F_SETPIPE_SZ, c.arg));
  KEXPECT_EQ(1048576, sys_fcntl(p.r, F_GETPIPE_SZ, 0));
  {
    // As an unprivileged user, growing to 2 MiB is refused, but shrinking is not.
    namei_fixture::as_user u(1000, 1000);
    KEXPECT_EQ(-EPERM, sys_fcntl(p.r, F_SETPIPE_SZ, 2 * 1048576));
    KEXPECT_EQ(4096, sys_fcntl(p.r, F_SETPIPE_SZ, 4096));
  }
  // Back under the case's own credentials, the same 2 MiB is granted.
  KEXPECT_EQ(2 * 1048576, sys_fcntl(p.r, F_SETPIPE_SZ, 2 * 1048576));

  // Filled slots move in order, also when they wrap around the ring's end.
  KEXPECT_EQ(16384, sys_fcntl(p.r, F_SETPIPE_SZ, 16384));
  // Every 4096-byte page holds its page number plus one, so the page a slot holds shows in the
  // data.
  for (unsigned i = 0; i < sizeof(wbuf); i++) wbuf[i] = (char)(i / 4096 + 1);
  // 4 slots: the non-blocking write takes 16384 of the 70000 bytes.
  KEXPECT_EQ(16384, sys_write(p.w, wbuf, sizeof(wbuf)));
  // Slots 0 and 1 are emptied, so curbuf is 2.
  KEXPECT_EQ(8192, sys_read(p.r, rbuf, 8192));
  KEXPECT_EQ(8192, sys_write(p.w, wbuf + 16384, 8192));  // slots 0 and 1 again
  // All 4 slots are in use, so one slot can't hold them.
  KEXPECT_EQ(-EBUSY, sys_fcntl(p.r, F_SETPIPE_SZ, 4096));
  // Growing to 8 slots copies slots 2, 3, 0 and 1, in that order, to the start of the new ring.
  KEXPECT_EQ(32768, sys_fcntl(p.r, F_SETPIPE_SZ, 32768));
  KEXPECT_EQ(0u, p.pipe()->curbuf);
  KEXPECT_EQ(16384, sys_read(p.r, rbuf, sizeof(rbuf)));
  // In order, wbuf from offset 8192 on, which is pages 3 to 6.
  KEXPECT_EQ(0, memcmp(rbuf, wbuf + 8192, 16384));

  // Only pipes have sizes.
  KEXPECT_EQ(-EBADF, sys_fcntl(p.r + 10, F_GETPIPE_SZ, 0));
}

KTEST_LATE(pipe, user_limits_shrink_or_refuse_pipes) {
  rw_fixture::table t;
  struct user_struct *user = current_cred()->user;
  // The user's real count, restored at the end.
  long held = atomic_long_read(&user->pipe_bufs);
  // Pretend the user holds the soft limit's slots.
  atomic_long_add((long)pipe_user_pages_soft - held, &user->pipe_bufs);
  {
    pipe_pair p(0);
    KASSERT_TRUE(p.ok());
    // At the soft limit a new pipe gets a single slot.
    KEXPECT_EQ(4096, sys_fcntl(p.r, F_GETPIPE_SZ, 0));
    // One slot still works.
    KEXPECT_EQ(10, sys_write(p.w, wbuf, 10));
    KEXPECT_EQ(10, sys_read(p.r, rbuf, 10));
    // Growing past a limit needs privilege.
    namei_fixture::as_user u(1000, 1000);
    KEXPECT_EQ(-EPERM, sys_fcntl(p.r, F_SETPIPE_SZ, 8192));
  }
  unsigned long saved_hard = pipe_user_pages_hard;
  // The pipe above is freed, so the hard limit now equals what the user holds, and no more slots
  // can be had.
  pipe_user_pages_hard = (unsigned long)atomic_long_read(&user->pipe_bufs);
  int fds[2];
  KEXPECT_EQ(-ENFILE, sys_pipe2(fds, 0));
  pipe_user_pages_hard = saved_hard;
  // Removes what was added, so the count returns to held.
  atomic_long_add(held - (long)pipe_user_pages_soft, &user->pipe_bufs);
  KEXPECT_EQ(held, atomic_long_read(&user->pipe_bufs));
}

// "pipe-max-size" keeps its lower bound and becomes a size a ring can have.
KTEST_LATE(pipe, max_size_sysctl_rounds_up) {
  unsigned int saved = pipe_max_size;
  // The lower bound given to the handler through extra1.
  int min = 4096;
  struct ctl_table entry = {.procname = "pipe-max-size", .data = &pipe_max_size, .maxlen = sizeof(int),
                            .mode = 0644, .proc_handler = pipe_proc_fn, .extra1 = &min};
  struct {
    const char *text;
    int ret;
    unsigned int want;
  } cases[] = {{"5000", 0, 8192}, {"100", -EINVAL, 8192}, {"1048576", 0, 1048576}, {"1048577", 0, 2097152}};
  for (auto &c : cases) {
    char text[16];
    // A writable copy, since the handler takes a non-const buffer.
    strscpy(text, c.text, sizeof(text));
    size_t len = strlen(text);
    loff_t pos = 0;
    // 1: a write to the entry.
    KEXPECT_EQ(c.ret, pipe_proc_fn(&entry, 1, text, &len, &pos));
    KEXPECT_EQ(c.want, pipe_max_size);
  }
  pipe_max_size = saved;
}

// ---- Two hardware threads ----------------------------------------------------------------------

struct stream {
  // A reference the thread borrows; the case drops it.
  struct file *file;
  // Bytes to write; the reader ignores it.
  size_t total;
  size_t chunk;
  // Bytes moved, or the first error.
  long result;
  // Set last; the case polls it.
  bool done;
};

int writer_fn(void *arg) {
  auto *s = (struct stream *)arg;
  char *buf = (char *)kmalloc(s->chunk, GFP_KERNEL);
  size_t sent = 0;
  s->result = buf ? 0 : -ENOMEM;
  while (buf && sent < s->total) {
    size_t n = min(s->chunk, s->total - sent);
    // The pattern depends on the offset in the whole stream, so the reader can check it whatever
    // the chunk boundaries.
    for (size_t i = 0; i < n; i++) buf[i] = (char)((sent + i) * 13 + 1);
    loff_t pos = 0;
    ssize_t ret = vfs_write(s->file, buf, n, &pos);
    if (ret <= 0) {
      s->result = ret;
      break;
    }
    sent += (size_t)ret;
  }
  // Still 0 means no error, so it becomes the count sent.
  if (s->result == 0) s->result = (long)sent;
  kfree(buf);
  WRITE_ONCE(s->done, true);
  return 0;
}

int reader_fn(void *arg) {
  auto *s = (struct stream *)arg;
  char *buf = (char *)kmalloc(s->chunk, GFP_KERNEL);
  size_t got = 0;
  s->result = buf ? 0 : -ENOMEM;
  while (buf) {
    loff_t pos = 0;
    ssize_t ret = vfs_read(s->file, buf, s->chunk, &pos);
    // A negative return is kept; 0 is end of file and ends the loop cleanly.
    if (ret < 0) s->result = ret;
    if (ret <= 0) break;
    for (ssize_t i = 0; i < ret; i++)
      if (buf[i] != (char)((got + (size_t)i) * 13 + 1)) s->result = -EIO;
    got += (size_t)ret;
  }
  if (s->result == 0) s->result = (long)got;
  kfree(buf);
  WRITE_ONCE(s->done, true);
  return 0;
}

KTEST_LATE(pipe, stream_between_hardware_threads) {
  rw_fixture::table t;
  // 65536 fills the whole ring per call; 1000 isn't page-sized, so writes merge into partly filled
  // buffers.
  const size_t chunks[] = {65536, 1000};
  for (size_t chunk : chunks) {
    pipe_pair p(0);
    KASSERT_TRUE(p.ok());
    // 1 << 20 bytes, far more than the ring, so the two threads must alternate.
    struct stream ws = {fget((unsigned int)p.w), 1 << 20, chunk, 0, false};
    struct stream rs = {fget((unsigned int)p.r), 0, chunk, 0, false};
    KASSERT_TRUE(ws.file && rs.file);
    // The fget references keep both files alive after the descriptors close.
    KEXPECT_EQ(0, p.close_w());
    KEXPECT_EQ(0, p.close_r());
    struct task_struct *wt = ktest_cpu::start_on(0, writer_fn, &ws, "pipe-writer");
    struct task_struct *rt = ktest_cpu::start_on(1, reader_fn, &rs, "pipe-reader");
    KASSERT_TRUE(!IS_ERR(wt) && !IS_ERR(rt));
    KEXPECT_WITHIN(20 * HZ, READ_ONCE(ws.done));
    // The writer's end goes: the reader sees the end of the stream.
    fput(ws.file);
    // Runs the release of the last writer reference now, so the reader sees end of file.
    flush_delayed_fput();
    KEXPECT_WITHIN(20 * HZ, READ_ONCE(rs.done));
    fput(rs.file);
    KEXPECT_EQ(1L << 20, ws.result);
    KEXPECT_EQ(1L << 20, rs.result);
  }
}

// A writer blocked in the middle of a write keeps blocking readers asleep, but never a
// non-blocking one: it gets what is there.
KTEST_LATE(pipe, nonblocking_read_never_waits_for_a_blocked_writer) {
  rw_fixture::table t;
  pipe_pair p(0);
  KASSERT_TRUE(p.ok());
  struct pipe_inode_info *pipe = p.pipe();
  // One write that is one page more than the ring, so the writer blocks partway through and is
  // counted in waiting_writers.
  struct stream ws = {fget((unsigned int)p.w), 65536 + 4096, 65536 + 4096, 0, false};
  KASSERT_TRUE(ws.file != nullptr);
  struct task_struct *wt = ktest_cpu::start_on(ktest_cpu::other_cpu(), writer_fn, &ws, "pipe-writer");
  KASSERT_TRUE(!IS_ERR(wt));
  KASSERT_WITHIN(20 * HZ, READ_ONCE(pipe->waiting_writers) == 1);

  // Set in the file directly, without fcntl.
  t.file(p.r)->f_flags |= O_NONBLOCK;
  // Gets the full ring without sleeping, even though a writer is waiting.
  KEXPECT_EQ(65536, sys_read(p.r, rbuf, sizeof(rbuf)));
  t.file(p.r)->f_flags &= ~O_NONBLOCK;
  // The room freed lets the writer send its last 4096 bytes.
  KEXPECT_WITHIN(20 * HZ, READ_ONCE(ws.done));
  KEXPECT_EQ(65536 + 4096, ws.result);
  KEXPECT_EQ(4096, sys_read(p.r, rbuf, sizeof(rbuf)));
  fput(ws.file);
}

// ---- FIFOs ---------------------------------------------------------------------------------------

KTEST_LATE(fifo, nonblocking_opens) {
  rw_fixture::table t;
  struct dentry *d = t.node(S_IFIFO | 0666);
  KASSERT_TRUE(d != nullptr);
  struct inode *inode = d->d_inode;

  // No reader: a non-blocking writer is refused and leaves no pipe behind.
  KEXPECT_EQ(-ENXIO, pipe_fixture::open_fifo(t, d, FM_WRITE, O_WRONLY | O_NONBLOCK));
  // The failed open made no pipe on the node.
  KEXPECT_TRUE(inode->i_pipe == nullptr);

  // A non-blocking reader without writers: no data and no hang-up yet.
  int r = pipe_fixture::open_fifo(t, d, FM_READ, O_RDONLY | O_NONBLOCK);
  KASSERT_TRUE(r >= 0);
  KEXPECT_EQ(0u, pipe_fixture::poll(t.file(r)));
  KEXPECT_EQ(0, sys_read(r, rbuf, 1));  // no writer: the end of the data

  // A reader exists now, so the non-blocking writer is let in.
  int w = pipe_fixture::open_fifo(t, d, FM_WRITE, O_WRONLY | O_NONBLOCK);
  KASSERT_TRUE(w >= 0);
  KEXPECT_EQ(2, sys_write(w, "hi", 2));
  // close_now runs the release now, so the poll that follows sees the writer gone.
  KEXPECT_EQ(0, pipe_fixture::close_now(w));
  // The writer came and went.
  KEXPECT_EQ((unsigned)(POLLIN | POLLRDNORM | POLLHUP), pipe_fixture::poll(t.file(r)));
  KEXPECT_EQ(2, sys_read(r, rbuf, 10));
  // Drained and no writer: end of file.
  KEXPECT_EQ(0, sys_read(r, rbuf, 10));

  // Read-write never waits, and counts as its own partner.
  int rw = pipe_fixture::open_fifo(t, d, FM_READ | FM_WRITE, O_RDWR);
  KASSERT_TRUE(rw >= 0);
  // The earlier writer is gone, so the read-write open is the only writer.
  KEXPECT_EQ(1u, inode->i_pipe->writers);
  KEXPECT_EQ(3, sys_write(rw, "abc", 3));
  // rw is now the only reader and writer, and the pipe and its data stay.
  KEXPECT_EQ(0, pipe_fixture::close_now(r));
  KEXPECT_EQ(3, sys_read(rw, rbuf, 10));
  // The last close takes the pipe (and any unread data) away.
  KEXPECT_EQ(1, sys_write(rw, "z", 1));
  KEXPECT_EQ(0, pipe_fixture::close_now(rw));
  KEXPECT_TRUE(inode->i_pipe == nullptr);
  // The node's reference from t.node is dropped here.
  dput(d);
}

struct fifo_opener {
  rw_fixture::table *t;
  struct dentry *d;
  struct file *file;
  // The open's error, or 0 with file set.
  int result;
  bool done;
};

int blocking_reader_fn(void *arg) {
  auto *o = (struct fifo_opener *)arg;
  // No O_NONBLOCK, so the open sleeps until a writer comes.
  o->file = pipe_fixture::open_fifo_file(*o->t, o->d, FM_READ, O_RDONLY, &o->result);
  WRITE_ONCE(o->done, true);
  return 0;
}

KTEST_LATE(fifo, blocking_opens_wait_for_a_partner) {
  rw_fixture::table t;
  struct dentry *d = t.node(S_IFIFO | 0666);
  KASSERT_TRUE(d != nullptr);
  struct inode *inode = d->d_inode;

  // A signal ends the wait and undoes the reader.
  set_ti_thread_flag(current_thread_info(), TIF_SIGPENDING);
  // The pending flag ends the reader's wait at once.
  KEXPECT_EQ(-ERESTARTSYS, pipe_fixture::open_fifo(t, d, FM_READ, O_RDONLY));
  // Cleared before anything else sleeps.
  clear_ti_thread_flag(current_thread_info(), TIF_SIGPENDING);
  // The undone reader leaves no pipe on the node.
  KEXPECT_TRUE(inode->i_pipe == nullptr);

  struct fifo_opener o = {&t, d, nullptr, 0, false};
  struct task_struct *k = ktest_cpu::start_on(ktest_cpu::other_cpu(), blocking_reader_fn, &o, "fifo-reader");
  KASSERT_TRUE(!IS_ERR(k));
  // The reader has made the pipe and counted itself, and is now waiting.
  KASSERT_WITHIN(20 * HZ, READ_ONCE(inode->i_pipe) && READ_ONCE(inode->i_pipe->readers) == 1);
  KEXPECT_TRUE(!READ_ONCE(o.done));
  // A writer's open lets it through, and no longer waits itself.
  int w = pipe_fixture::open_fifo(t, d, FM_WRITE, O_WRONLY);
  KASSERT_TRUE(w >= 0);
  KEXPECT_WITHIN(20 * HZ, READ_ONCE(o.done));
  KEXPECT_EQ(0, o.result);
  // The flush in close_now also runs this file's deferred release, so both ends are gone before
  // the check that follows.
  if (o.file) fput(o.file);
  KEXPECT_EQ(0, pipe_fixture::close_now(w));
  KEXPECT_TRUE(inode->i_pipe == nullptr);
  dput(d);
}

}  // namespace
