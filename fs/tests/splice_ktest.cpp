// Splice, tee and vmsplice on the running kernel: the calls' checks, page references moving
// between pipes, page-cache files into pipes and back, the read fallback, the socket actor, and
// the direct path of sendfile.
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/ktest.h>
#include <vorex/mm.h>
#include <vorex/page-flags.h>
#include <vorex/pagemap.h>
#include <vorex/pipe_fs_i.h>
#include <vorex/sched.h>
#include <vorex/slab.h>
#include <vorex/splice.h>
#include <vorex/string.h>
#include <vorex/syscalls.h>
#include <vorex/uio.h>

#include "fs/tests/pipe_fixture.h"
#include "fs/tests/testfs.h"
#include "rw_fixture.h"

using pipe_fixture::cached_file;
using pipe_fixture::cached_fops;
using pipe_fixture::pipe_pair;

namespace {

// The same file without splice slots: the fallbacks serve it.
constinit const struct file_operations plain_fops = {
    .llseek = generic_file_llseek,
    .read_iter = generic_file_read_iter,
    .write_iter = generic_file_write_iter,
};

char pattern_at(size_t i) { return (char)(i * 31 + i / 4096 + 3); }

// Writes `len` bytes of the pattern at the file's start.
bool fill(int fd, size_t len) {
  static char chunk[4096];
  for (size_t done = 0; done < len;) {
    size_t n = len - done < sizeof(chunk) ? len - done : sizeof(chunk);
    for (size_t i = 0; i < n; i++) chunk[i] = pattern_at(done + i);
    if (sys_pwrite64((unsigned int)fd, chunk, n, (loff_t)done) != (long)n) return false;
    done += n;
  }
  return true;
}

// Whether `len` bytes read from `fd` (at its position) are the pattern from `from`.
bool read_is_pattern(int fd, size_t from, size_t len) {
  static char chunk[4096];
  for (size_t done = 0; done < len;) {
    size_t want = len - done < sizeof(chunk) ? len - done : sizeof(chunk);
    long n = sys_read((unsigned int)fd, chunk, want);
    if (n <= 0) return false;
    for (long i = 0; i < n; i++)
      if (chunk[i] != pattern_at(from + done + (size_t)i)) return false;
    done += (size_t)n;
  }
  return true;
}

char buf[8192];

KTEST_LATE(splice, calls_check_their_arguments) {
  rw_fixture::table t;
  pipe_pair a(0), b(0);
  KASSERT_TRUE(a.ok() && b.ok());
  int f = cached_file(t, "f");
  int ap = cached_file(t, "ap", &cached_fops, O_RDWR | O_APPEND);
  int np = cached_file(t, "np", &cached_fops, O_RDWR, FM_READ | FM_WRITE);  // no positional I/O
  KASSERT_TRUE(f >= 0 && ap >= 0 && np >= 0);
  loff_t off = 0;
  KEXPECT_EQ(3, sys_write(a.w, "abc", 3));

  struct {
    int in;
    loff_t *off_in;
    int out;
    loff_t *off_out;
    size_t len;
    long want;
  } cases[] = {
      {-1, nullptr, -1, nullptr, 0, 0},  // nothing asked: no descriptor looked at
      {99, nullptr, b.w, nullptr, 1, -EBADF},
      {a.w, nullptr, b.w, nullptr, 1, -EBADF},  // a write end as the input
      {a.r, nullptr, b.r, nullptr, 1, -EBADF},
      {a.r, nullptr, a.w, nullptr, 1, -EINVAL},  // the same pipe
      {a.r, &off, b.w, nullptr, 1, -ESPIPE},
      {a.r, nullptr, b.w, &off, 1, -ESPIPE},
      {a.r, &off, f, nullptr, 1, -ESPIPE},
      {f, nullptr, a.w, &off, 1, -ESPIPE},
      {a.r, nullptr, ap, nullptr, 1, -EINVAL},  // O_APPEND output
      {a.r, nullptr, np, &off, 1, -EINVAL},     // offset without positional writes
      {np, &off, a.w, nullptr, 1, -EINVAL},     // offset without positional reads
      {f, nullptr, f, nullptr, 1, -EINVAL},     // no pipe at all
  };
  for (auto &c : cases)
    KEXPECT_EQ(c.want, sys_splice(c.in, c.off_in, c.out, c.off_out, c.len, 0));
  // The pipe's data was not touched by any refusal.
  KEXPECT_EQ(3u, a.pipe()->bufs[a.pipe()->curbuf].len);

  KEXPECT_EQ(0, sys_tee(-1, -1, 0, 0));
  KEXPECT_EQ(-EINVAL, sys_tee(a.r, a.w, 1, 0));
  KEXPECT_EQ(-EINVAL, sys_tee(f, b.w, 1, 0));
  KEXPECT_EQ(-EBADF, sys_tee(a.w, b.w, 1, 0));

  struct iovec iov = {buf, 1};
  KEXPECT_EQ(-EINVAL, sys_vmsplice(a.r, &iov, 1025, 0));
  KEXPECT_EQ(0, sys_vmsplice(a.r, &iov, 0, 0));
  KEXPECT_EQ(-EBADF, sys_vmsplice(f, &iov, 1, 0));
  KEXPECT_EQ(-EBADF, sys_vmsplice(99, &iov, 1, 0));
}

KTEST_LATE(splice, pipe_to_pipe_moves_buffer_records) {
  rw_fixture::table t;
  pipe_pair a(0), b(0);
  KASSERT_TRUE(a.ok() && b.ok());
  struct pipe_inode_info *in = a.pipe(), *out = b.pipe();
  for (size_t i = 0; i < 4096; i++) buf[i] = pattern_at(i);
  KEXPECT_EQ(4096, sys_write(a.w, buf, 4096));
  struct page *page = in->bufs[in->curbuf].page;
  int refs = page_count(page);

  // Part of a buffer: shared, one more page reference.
  KEXPECT_EQ(100, sys_splice(a.r, nullptr, b.w, nullptr, 100, 0));
  KEXPECT_EQ(3996u, in->bufs[in->curbuf].len);
  KEXPECT_EQ(100u, in->bufs[in->curbuf].offset);
  KEXPECT_EQ(1u, out->nrbufs);
  KEXPECT_TRUE(out->bufs[out->curbuf].page == page);
  KEXPECT_EQ(100u, out->bufs[out->curbuf].len);
  KEXPECT_EQ(refs + 1, page_count(page));

  // A whole buffer: the record moves with its reference.
  KEXPECT_EQ(3996, sys_splice(a.r, nullptr, b.w, nullptr, 100000, 0));
  KEXPECT_EQ(0u, in->nrbufs);
  KEXPECT_EQ(2u, out->nrbufs);
  KEXPECT_EQ(refs + 1, page_count(page));

  // An empty input with a writer: a non-blocking splice does not wait; without writers it ends.
  KEXPECT_EQ(-EAGAIN, sys_splice(a.r, nullptr, b.w, nullptr, 10, SPLICE_F_NONBLOCK));
  KEXPECT_EQ(0, a.close_w());
  KEXPECT_EQ(0, sys_splice(a.r, nullptr, b.w, nullptr, 10, 0));

  KEXPECT_EQ(4096, sys_read(b.r, buf + 4096, 4096));
  KEXPECT_EQ(0, memcmp(buf, buf + 4096, 4096));

  // No reader on the output: EPIPE.
  KEXPECT_EQ(0, b.close_r());
  pipe_pair c(0);
  KASSERT_TRUE(c.ok());
  KEXPECT_EQ(1, sys_write(c.w, "x", 1));
  pipe_fixture::signal_catcher catcher(SIGPIPE);
  KEXPECT_EQ(-EPIPE, sys_splice(c.r, nullptr, b.w, nullptr, 1, 0));
  KEXPECT_TRUE(catcher.caught());
}

KTEST_LATE(splice, tee_duplicates_without_consuming) {
  rw_fixture::table t;
  pipe_pair a(0), b(0);
  KASSERT_TRUE(a.ok() && b.ok());
  struct pipe_inode_info *in = a.pipe(), *out = b.pipe();
  for (size_t i = 0; i < 4096; i++) buf[i] = pattern_at(i);
  KEXPECT_EQ(4096, sys_write(a.w, buf, 4096));
  KEXPECT_EQ(10, sys_tee(a.r, b.w, 10, 0));
  KEXPECT_EQ(1u, in->nrbufs);
  KEXPECT_EQ(4096u, in->bufs[in->curbuf].len);
  KEXPECT_EQ(10u, out->bufs[out->curbuf].len);
  KEXPECT_TRUE(out->bufs[out->curbuf].page == in->bufs[in->curbuf].page);
  KEXPECT_EQ(10, sys_read(b.r, buf + 4096, 100));
  KEXPECT_EQ(0, memcmp(buf, buf + 4096, 10));
  KEXPECT_EQ(4096, sys_read(a.r, buf + 4096, 8192));
  KEXPECT_EQ(0, memcmp(buf, buf + 4096, 4096));
}

KTEST_LATE(splice, vmsplice_reads_a_pipe_into_memory) {
  rw_fixture::table t;
  pipe_pair a(0);
  KASSERT_TRUE(a.ok());
  KEXPECT_EQ(11, sys_write(a.w, "hello world", 11));
  char one[5], two[16];
  struct iovec iov[2] = {{one, 5}, {two, 16}};
  KEXPECT_EQ(11, sys_vmsplice(a.r, iov, 2, SPLICE_F_NONBLOCK));
  KEXPECT_EQ(0, memcmp(one, "hello", 5));
  KEXPECT_EQ(0, memcmp(two, " world", 6));
  KEXPECT_EQ(-EAGAIN, sys_vmsplice(a.r, iov, 2, SPLICE_F_NONBLOCK));
}

KTEST_LATE(splice, page_cache_pages_go_into_pipes_by_reference) {
  rw_fixture::table t;
  int f = cached_file(t, "cached");
  KASSERT_TRUE(f >= 0);
  KASSERT_TRUE(fill(f, 100000));
  pipe_pair p(0);
  KASSERT_TRUE(p.ok());
  struct pipe_inode_info *pipe = p.pipe();
  struct address_space *mapping = t.file(f)->f_mapping;

  // A 16-slot pipe takes 16 pages; each buffer is the cached page itself.
  loff_t off = 100;
  KEXPECT_EQ(65536 - 100, sys_splice(f, &off, p.w, nullptr, 100000, 0));
  KEXPECT_EQ(65536, off);
  KEXPECT_EQ(16u, pipe->nrbufs);
  for (unsigned int i = 0; i < pipe->nrbufs; i++) {
    struct pipe_buffer *b = pipe->bufs + pipe_slot(pipe->curbuf, i, pipe->buffers);
    struct page *cached = find_get_page(mapping, i);
    KEXPECT_TRUE(b->page == cached);
    KEXPECT_TRUE(b->ops == &page_cache_pipe_buf_ops);
    if (cached) put_page(cached);
  }
  KEXPECT_TRUE(read_is_pattern(p.r, 100, 65536 - 100));
  // The file position did not move: the offset was the user's.
  KEXPECT_EQ(0, t.file(f)->f_pos);

  // The tail of the file, then its end.
  off = 98000;
  KEXPECT_EQ(2000, sys_splice(f, &off, p.w, nullptr, 100000, 0));
  KEXPECT_TRUE(read_is_pattern(p.r, 98000, 2000));
  KEXPECT_EQ(0, sys_splice(f, &off, p.w, nullptr, 100000, 0));
  off = 200000;
  KEXPECT_EQ(0, sys_splice(f, &off, p.w, nullptr, 1, 0));

  // Without an offset the file position is used and advanced.
  KEXPECT_EQ(4096, sys_splice(f, nullptr, p.w, nullptr, 4096, 0));
  KEXPECT_EQ(4096, t.file(f)->f_pos);
  KEXPECT_TRUE(read_is_pattern(p.r, 0, 4096));
}

KTEST_LATE(splice, files_without_splice_slots_use_the_fallbacks) {
  rw_fixture::table t;
  int f = cached_file(t, "plain", &plain_fops);
  KASSERT_TRUE(f >= 0);
  KASSERT_TRUE(fill(f, 10000));
  pipe_pair p(0);
  KASSERT_TRUE(p.ok());
  loff_t off = 5000;
  KEXPECT_EQ(5000, sys_splice(f, &off, p.w, nullptr, 8000, 0));
  KEXPECT_EQ(10000, off);
  KEXPECT_TRUE(p.pipe()->bufs[p.pipe()->curbuf].ops == &default_pipe_buf_ops);

  // Back into the file at its start, through kernel writes.
  off = 0;
  KEXPECT_EQ(5000, sys_splice(p.r, nullptr, f, &off, 5000, 0));
  KEXPECT_EQ(5000, off);
  KEXPECT_EQ(0, sys_lseek((unsigned int)f, 0, 0));
  KEXPECT_TRUE(read_is_pattern(f, 5000, 5000));
}

KTEST_LATE(splice, pipe_into_a_page_cache_file) {
  rw_fixture::table t;
  int f = cached_file(t, "out");
  KASSERT_TRUE(f >= 0);
  pipe_pair p(0);
  KASSERT_TRUE(p.ok());
  for (size_t i = 0; i < sizeof(buf); i++) buf[i] = pattern_at(i);
  KEXPECT_EQ(5000, sys_write(p.w, buf, 5000));
  KEXPECT_EQ(3000, sys_splice(p.r, nullptr, f, nullptr, 3000, 0));
  KEXPECT_EQ(3000, t.file(f)->f_pos);
  loff_t off = 3000;
  KEXPECT_EQ(2000, sys_splice(p.r, nullptr, f, &off, 100000, SPLICE_F_NONBLOCK));
  KEXPECT_EQ(5000, off);
  KEXPECT_EQ(5000, i_size_read(file_inode(t.file(f))));
  KEXPECT_EQ(0, sys_lseek((unsigned int)f, 0, 0));
  KEXPECT_TRUE(read_is_pattern(f, 0, 5000));
}

// A socket stand-in: records what sendpage is handed.
struct sent {
  int calls, last_offset, last_more;
  size_t bytes;
} sendpage_log;

ssize_t recording_sendpage(struct file *, struct page *, int offset, size_t size, loff_t *, int more) {
  sendpage_log.calls++;
  sendpage_log.last_offset = offset;
  sendpage_log.last_more = more;
  sendpage_log.bytes += size;
  return (ssize_t)size;
}

constinit const struct file_operations socket_like_fops = {
    .sendpage = recording_sendpage,
    .splice_write = generic_splice_sendpage,
};

KTEST_LATE(splice, sendpage_gets_each_buffer) {
  rw_fixture::table t;
  struct dentry *d = t.node(S_IFSOCK | 0600);
  KASSERT_TRUE(d != nullptr);
  int s = t.install(d, FM_WRITE, &socket_like_fops, O_WRONLY);
  dput(d);
  KASSERT_TRUE(s >= 0);
  pipe_pair p(0);
  KASSERT_TRUE(p.ok());
  KEXPECT_EQ(4096, sys_write(p.w, buf, 4096));
  KEXPECT_EQ(100, sys_write(p.w, buf, 100));
  sendpage_log = {};
  KEXPECT_EQ(4196, sys_splice(p.r, nullptr, s, nullptr, 8192, SPLICE_F_MORE | SPLICE_F_NONBLOCK));
  KEXPECT_EQ(2, sendpage_log.calls);
  KEXPECT_EQ(4196u, sendpage_log.bytes);
  // The last buffer: more follows only because the caller said so.
  KEXPECT_EQ(0x8000, sendpage_log.last_more);
}

KTEST_LATE(splice, sendfile_copies_through_the_internal_pipe) {
  rw_fixture::table t;
  int in = cached_file(t, "src"), out = cached_file(t, "dst");
  KASSERT_TRUE(in >= 0 && out >= 0);
  KASSERT_TRUE(fill(in, 1 << 20));
  loff_t pos = 0;
  KEXPECT_EQ(1 << 20, sys_sendfile64(out, in, &pos, 1 << 20));
  KEXPECT_EQ(1 << 20, pos);
  KEXPECT_EQ(1 << 20, i_size_read(file_inode(t.file(out))));
  KEXPECT_EQ(0, sys_lseek((unsigned int)out, 0, 0));
  KEXPECT_TRUE(read_is_pattern(out, 0, 1 << 20));
  // The task's pipe stays, empty, for the next transfer.
  KASSERT_TRUE(current->splice_pipe != nullptr);
  KEXPECT_EQ(0u, current->splice_pipe->nrbufs);

  int ap = cached_file(t, "append", &cached_fops, O_RDWR | O_APPEND);
  KASSERT_TRUE(ap >= 0);
  loff_t ipos = 0, opos = 0;
  KEXPECT_EQ(-EINVAL, do_splice_direct(t.file(in), &ipos, t.file(ap), &opos, 10, 0));
}

// An actor that takes half of what was read and leaves the rest in the pipe.
int half_actor(struct pipe_inode_info *, struct splice_desc *sd) { return (int)(sd->total_len / 2); }

KTEST_LATE(splice, a_short_actor_ends_the_transfer_after_its_bytes) {
  rw_fixture::table t;
  int in = cached_file(t, "src");
  KASSERT_TRUE(in >= 0);
  KASSERT_TRUE(fill(in, 20000));
  struct splice_desc sd = {};
  sd.total_len = 20000;
  sd.pos = 1000;
  KEXPECT_EQ(9500, splice_direct_to_actor(t.file(in), &sd, half_actor));
  KEXPECT_EQ(1000 + 9500, sd.pos);
  struct pipe_inode_info *pipe = current->splice_pipe;
  KASSERT_TRUE(pipe != nullptr);
  KEXPECT_EQ(0u, pipe->nrbufs);
  for (unsigned int i = 0; i < pipe->buffers; i++) KEXPECT_TRUE(pipe->bufs[i].ops == nullptr);
}

}  // namespace
