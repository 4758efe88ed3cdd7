// The read, write and seek calls on the running kernel: their argument rules, the choice of
// slot, the shared file position, and the checks of the calls between two files.
#include <vorex/completion.h>
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/fdtable.h>
#include <vorex/file.h>
#include <vorex/ktest.h>
#include <vorex/kthread.h>
#include <vorex/sched.h>
#include <vorex/string.h>
#include <vorex/syscalls.h>
#include <vorex/uio.h>

#include "rw_fixture.h"
#include "user_mode.h"
#include "wait_until.h"

namespace {

// What the plain slots were asked last, and what they answer.
struct slot_log {
  size_t count;
  loff_t pos;
  int calls;
  ssize_t answer;  // < 0: the error; otherwise the bytes to claim (capped at the count)
} slots;

ssize_t log_read(struct file *, char *, size_t count, loff_t *pos) {
  slots.count = count;
  slots.pos = *pos;
  slots.calls++;
  if (slots.answer < 0) return slots.answer;
  ssize_t n = (size_t)slots.answer < count ? slots.answer : (ssize_t)count;
  *pos += n;
  return n;
}
ssize_t log_write(struct file *f, const char *buf, size_t count, loff_t *pos) {
  return log_read(f, const_cast<char *>(buf), count, pos);
}
ssize_t iter_read(struct kiocb *iocb, struct iov_iter *to) {
  slots.calls++;
  slots.count = iov_iter_count(to);
  iocb->ki_pos += (loff_t)iov_iter_count(to);
  return (ssize_t)iov_iter_count(to);
}

constinit const struct file_operations plain_fops = {.llseek = generic_file_llseek, .read = log_read, .write = log_write};
constinit const struct file_operations iter_fops = {.read_iter = iter_read};
constinit const struct file_operations seek_fops = {.llseek = default_llseek};
constinit const struct file_operations seek_read_fops = {.llseek = default_llseek, .read = log_read};

// An address the slots never touch: the checks only see that the range is addressable.
char *const kUntouched = reinterpret_cast<char *>(0x1000);

}  // namespace

KTEST_LATE(rw, counts_are_checked_and_clamped) {
  rw_fixture::table t;
  KASSERT_TRUE(t.ok);
  struct dentry *d = t.node(S_IFREG | 0644);
  KASSERT_TRUE(d != nullptr);
  int fd = t.install(d, FM_READ | FM_WRITE | FM_LSEEK | FM_PREAD | FM_PWRITE, &plain_fops);
  KASSERT_TRUE(fd >= 0);
  slots = {0, 0, 0, 0};
  KEXPECT_EQ(-EINVAL, sys_read(fd, kUntouched, 0x80000000u));
  KEXPECT_EQ(0, slots.calls);
  KEXPECT_EQ(0, sys_read(fd, kUntouched, 0x7ffff001u));
  KEXPECT_EQ(0x7ffff000u, slots.count);
  KEXPECT_EQ(-EBADF, sys_read(fd + 1, kUntouched, 1));

  // Positional calls: a negative position is refused before the descriptor is looked at, and the
  // file's own position never moves.
  slots.answer = 4;
  KEXPECT_EQ(-EINVAL, sys_pread64(9999, kUntouched, 1, -1));
  KEXPECT_EQ(-EINVAL, sys_pwrite64(9999, kUntouched, 1, -1));
  KEXPECT_EQ(4, sys_pread64(fd, kUntouched, 10, 1000));
  KEXPECT_EQ(1000, slots.pos);
  KEXPECT_EQ(4, sys_pwrite64(fd, kUntouched, 10, 2000));
  KEXPECT_EQ(0, t.file(fd)->f_pos);
  KEXPECT_EQ(4, sys_write(fd, kUntouched, 10));
  KEXPECT_EQ(4, t.file(fd)->f_pos);

  // A mode the file lacks.
  int ro = t.install(d, FM_READ, &plain_fops);
  KASSERT_TRUE(ro >= 0);
  KEXPECT_EQ(-EBADF, sys_write(ro, kUntouched, 1));
  KEXPECT_EQ(-ESPIPE, sys_pread64(ro, kUntouched, 1, 0));
  struct iovec one = {kUntouched, 1};
  KEXPECT_EQ(-EBADF, sys_writev(ro, &one, 1));
  KEXPECT_EQ(-ESPIPE, sys_preadv(ro, &one, 1, 0, 0));
  dput(d);
}

KTEST_LATE(rw, nonseekable_files_refuse_positions) {
  rw_fixture::table t;
  KASSERT_TRUE(t.ok);
  struct dentry *d = t.node(S_IFREG | 0644);
  KASSERT_TRUE(d != nullptr);
  int fd = t.install(d, FM_READ | FM_LSEEK | FM_PREAD | FM_PWRITE, &plain_fops);
  KASSERT_TRUE(fd >= 0);
  KEXPECT_EQ(0, nonseekable_open(d->d_inode, t.file(fd)));
  slots = {0, 0, 0, 1};
  char c;
  KEXPECT_EQ(-ESPIPE, sys_pread64(fd, &c, 1, 0));
  KEXPECT_EQ(-ESPIPE, sys_lseek(fd, 0, SEEK_SET));
  KEXPECT_EQ(1, sys_read(fd, &c, 1));
  dput(d);
}

KTEST_LATE(rw, vectors_and_their_flags) {
  rw_fixture::table t;
  KASSERT_TRUE(t.ok);
  struct dentry *d = t.node(S_IFREG | 0644);
  KASSERT_TRUE(d != nullptr);
  const fmode_t rw_mode = FM_READ | FM_WRITE | FM_LSEEK | FM_PREAD | FM_PWRITE;
  int plain = t.install(d, rw_mode, &plain_fops);
  int iter = t.install(d, rw_mode, &iter_fops);
  KASSERT_TRUE(plain >= 0 && iter >= 0);
  char buf[64];
  struct iovec iov[3] = {{buf, 8}, {buf + 8, 8}, {buf + 16, 8}};

  // The iterator slot takes the per-call flags it knows; unknown ones are refused.
  slots = {0, 0, 0, 0};
  KEXPECT_EQ(24, sys_preadv2(iter, iov, 3, 0, 0, RWF_HIPRI | RWF_DSYNC | RWF_SYNC));
  KEXPECT_EQ(-EOPNOTSUPP, sys_preadv2(iter, iov, 3, 0, 0, 8));
  // Position -1 is the file's own, which moves.
  KEXPECT_EQ(24, sys_preadv2(iter, iov, 3, 0xffffffffu, 0xffffffffu, 0));
  KEXPECT_EQ(24, t.file(iter)->f_pos);
  KEXPECT_EQ(-EINVAL, sys_preadv2(iter, iov, 3, 0, 0x80000000u, 0));

  // The plain slot, once per segment: only high priority is allowed.
  KEXPECT_EQ(-EOPNOTSUPP, sys_preadv2(plain, iov, 3, 0, 0, RWF_DSYNC));
  slots = {0, 0, 0, 8};
  KEXPECT_EQ(24, sys_pwritev2(plain, iov, 3, 0, 0, RWF_HIPRI));
  KEXPECT_EQ(3, slots.calls);
  // A short segment ends the loop; an error after data is not reported.
  slots = {0, 0, 0, 5};
  KEXPECT_EQ(5, sys_readv(plain, iov, 3));
  KEXPECT_EQ(1, slots.calls);
  slots = {0, 0, 0, -EIO};
  KEXPECT_EQ(-EIO, sys_readv(plain, iov, 3));
  KEXPECT_EQ(5, t.file(plain)->f_pos);  // a failed call leaves the position

  // Segment counts and lengths.
  KEXPECT_EQ(0, sys_readv(plain, iov, 0));
  KEXPECT_EQ(-EINVAL, sys_readv(plain, iov, UIO_MAXIOV + 1));
  struct iovec huge = {buf, 0x80000000u};
  KEXPECT_EQ(-EINVAL, sys_readv(plain, &huge, 1));
  dput(d);
}

KTEST_LATE(rw, lseek_and_llseek_of_a_large_file) {
  rw_fixture::table t;
  KASSERT_TRUE(t.ok);
  struct dentry *d = t.node(S_IFREG | 0644, 3ll << 30);
  KASSERT_TRUE(d != nullptr);
  int fd = t.install(d, FM_READ | FM_LSEEK, &seek_fops);
  KASSERT_TRUE(fd >= 0);
  KEXPECT_EQ(0x7fffffff, sys_lseek(fd, 0x7fffffff, SEEK_SET));
  KEXPECT_EQ(-EOVERFLOW, sys_lseek(fd, 1, SEEK_CUR));
  KEXPECT_EQ(-EINVAL, sys_lseek(fd, 0, SEEK_MAX + 1));
  loff_t result = 0;
  KEXPECT_EQ(0, sys_llseek(fd, 0, 0x80000000u, &result, SEEK_SET));
  KEXPECT_EQ(1ll << 31, result);
  KEXPECT_EQ(0, sys_llseek(fd, 0xffffffffu, 0xffffff00u, &result, SEEK_END));
  KEXPECT_EQ((3ll << 30) - 256, result);
  KEXPECT_EQ(-ENXIO, sys_llseek(fd, 0, 0xc0000000u, &result, SEEK_DATA));
  KEXPECT_EQ(-EINVAL, sys_llseek(fd, 0, 0, &result, 5));
  KEXPECT_EQ((3ll << 30) - 256, t.file(fd)->f_pos);
  dput(d);
}

namespace {

// A file of bytes whose read slot hands out one position at a time, recording each, with a
// pause between reading the position and moving it past that byte.
constexpr int kSharedReads = 200;
struct shared_read_state {
  u8 seen[2 * kSharedReads];
  int twice;
  int fd;
  struct completion done[2];
} shared;

ssize_t slow_read(struct file *, char *, size_t, loff_t *pos) {
  loff_t at = *pos;
  if (at >= 2 * kSharedReads) return 0;
  // Any interleaving the scheduler offers: yield on a fixed pseudo-random pattern.
  static u32 lcg = 12345;
  lcg = lcg * 1103515245u + 12345u;
  if (lcg & 0x10000) schedule();
  if (shared.seen[at]++) shared.twice++;
  *pos = at + 1;
  return 1;
}
constinit const struct file_operations slow_fops = {.read = slow_read};

int shared_reader(void *data) {
  struct files_struct *table = static_cast<struct files_struct *>(data);
  atomic_inc(&table->count);
  task_lock(current);
  struct files_struct *old = current->files;
  current->files = table;
  task_unlock(current);
  char c;
  for (int i = 0; i < kSharedReads; i++) sys_read(shared.fd, &c, 1);
  reset_files_struct(old);
  return 0;
}
int reader_a(void *data) {
  shared_reader(data);
  complete(&shared.done[0]);
  return 0;
}
int reader_b(void *data) {
  shared_reader(data);
  complete(&shared.done[1]);
  return 0;
}

}  // namespace

KTEST_LATE(rw, shared_position_is_never_read_twice) {
  rw_fixture::table t;
  KASSERT_TRUE(t.ok);
  struct dentry *d = t.node(S_IFREG | 0644);
  KASSERT_TRUE(d != nullptr);
  memset(&shared, 0, sizeof(shared));
  init_completion(&shared.done[0]);
  init_completion(&shared.done[1]);
  shared.fd = t.install(d, FM_READ | FM_ATOMIC_POS, &slow_fops);
  KASSERT_TRUE(shared.fd >= 0);
  struct task_struct *a = kthread_run(reader_a, t.files, "rw-reader-a");
  struct task_struct *b = kthread_run(reader_b, t.files, "rw-reader-b");
  KASSERT_TRUE(!IS_ERR(a) && !IS_ERR(b));
  wait_for_completion(&shared.done[0]);
  wait_for_completion(&shared.done[1]);
  KEXPECT_EQ(0, shared.twice);
  KEXPECT_EQ(2 * kSharedReads, t.file(shared.fd)->f_pos);
  dput(d);
}

namespace {

ssize_t dedupe_all(struct file *, u64, u64 len, struct file *, u64) { return (ssize_t)len; }
constinit const struct file_operations dedupe_fops = {.dedupe_file_range = dedupe_all};

}  // namespace

KTEST_LATE(rw, transfers_between_files_check_their_arguments) {
  rw_fixture::table t;
  KASSERT_TRUE(t.ok);
  file_fixture::fs other;
  KASSERT_TRUE(other.ok);
  struct dentry *d = t.node(S_IFREG | 0644);
  struct dentry *e = other.node(S_IFREG | 0644);
  KASSERT_TRUE(d != nullptr && e != nullptr);
  const fmode_t rw_mode = FM_READ | FM_WRITE | FM_LSEEK | FM_PREAD | FM_PWRITE;
  int in = t.install(d, rw_mode, &plain_fops);
  int out = t.install(d, rw_mode, &plain_fops);
  int append = t.install(d, rw_mode, &plain_fops, O_APPEND);
  int wronly = t.install(d, FM_WRITE, &plain_fops);
  KASSERT_TRUE(in >= 0 && out >= 0 && append >= 0 && wronly >= 0);
  struct file *far = other.open(e, rw_mode, &plain_fops);
  KASSERT_TRUE(!IS_ERR(far));
  int away = get_unused_fd_flags(0);
  KASSERT_TRUE(away >= 0);
  fd_install((unsigned)away, far);

  KEXPECT_EQ(-EINVAL, sys_copy_file_range(in, nullptr, out, nullptr, 10, 1));
  KEXPECT_EQ(-EXDEV, sys_copy_file_range(in, nullptr, away, nullptr, 10, 0));
  KEXPECT_EQ(-EBADF, sys_copy_file_range(in, nullptr, append, nullptr, 10, 0));
  KEXPECT_EQ(-EBADF, sys_copy_file_range(wronly, nullptr, out, nullptr, 10, 0));
  KEXPECT_EQ(0, sys_copy_file_range(in, nullptr, out, nullptr, 0, 0));
  loff_t neg = -1;
  KEXPECT_EQ(-EINVAL, sys_copy_file_range(in, &neg, out, nullptr, 10, 0));

  KEXPECT_EQ(-EBADF, sys_sendfile64(out, wronly, nullptr, 10));
  KEXPECT_EQ(-EBADF, sys_sendfile64(wronly + 10, in, nullptr, 10));
  // A 32-bit offset already at its largest value can move nothing.
  off_t at_max = 0x7fffffff;
  KEXPECT_EQ(-EOVERFLOW, sys_sendfile(out, in, &at_max, 10));
  KEXPECT_EQ(0x7fffffff, at_max);

  // Clone: one super block and one mount, regular files, a slot.
  KEXPECT_EQ(-EXDEV, vfs_clone_file_range(t.file(in), 0, far, 0, 10));
  KEXPECT_EQ(-EOPNOTSUPP, vfs_clone_file_range(t.file(in), 0, t.file(out), 0, 10));
  KEXPECT_EQ(-EBADF, vfs_clone_file_range(t.file(in), 0, t.file(append), 0, 10));
  dput(d);
  dput(e);
}

KTEST_LATE(rw, dedupe_keeps_each_destination_error_in_its_status) {
  rw_fixture::table t;
  KASSERT_TRUE(t.ok);
  struct dentry *d = t.node(S_IFREG | 0644, 8192);
  KASSERT_TRUE(d != nullptr);
  const fmode_t rw_mode = FM_READ | FM_WRITE | FM_LSEEK | FM_PREAD | FM_PWRITE;
  int src = t.install(d, rw_mode, &dedupe_fops);
  int good = t.install(d, rw_mode, &dedupe_fops);
  int closed = t.install(d, rw_mode, &dedupe_fops);
  int bad = t.install(d, rw_mode, &dedupe_fops);
  KASSERT_TRUE(src >= 0 && good >= 0 && closed >= 0 && bad >= 0);
  KEXPECT_EQ(0, __close_fd(t.files, (unsigned)closed));

  alignas(8) static u8 raw[sizeof(struct file_dedupe_range) + 3 * sizeof(struct file_dedupe_range_info)];
  memset(raw, 0, sizeof(raw));
  auto *req = reinterpret_cast<struct file_dedupe_range *>(raw);
  req->src_offset = 0;
  req->src_length = 4096;
  req->dest_count = 3;
  req->info[0] = {good, 4096, 99, 99, 0};
  req->info[1] = {closed, 0, 99, 99, 0};
  req->info[2] = {bad, (u64)-4096, 99, 99, 0};  // a negative destination offset: the last entry fails
  KEXPECT_EQ(0, vfs_dedupe_file_range(t.file(src), req));
  KEXPECT_EQ(FILE_DEDUPE_RANGE_SAME, req->info[0].status);
  KEXPECT_EQ(4096u, req->info[0].bytes_deduped);
  KEXPECT_EQ(-EBADF, req->info[1].status);
  KEXPECT_EQ(0u, req->info[1].bytes_deduped);
  KEXPECT_EQ(-EINVAL, req->info[2].status);

  // A descriptor no int can name is no descriptor (not the one its low bits name).
  req->dest_count = 1;
  req->info[0] = {(s64)0x100000000ll + good, 0, 0, 0, 0};
  KEXPECT_EQ(0, vfs_dedupe_file_range(t.file(src), req));
  KEXPECT_EQ(-EBADF, req->info[0].status);
  // The source's own checks fail the whole call.
  req->reserved1 = 1;
  KEXPECT_EQ(-EINVAL, vfs_dedupe_file_range(t.file(src), req));
  dput(d);
}

// From user mode, the 64-bit positions arrive as a real caller passes them: pread64's in an
// aligned register pair past the pad word (on the stack), _llseek's result through a user
// pointer with the whence on the stack.
USER_SNIPPET(rwsnip, pread64_pair,
             "\tli $2, 4200\n\tmove $4, $0\n\tlui $5, 0x40\n\tori $5, $5, 0x1000\n\tli $6, 1\n\tmove $7, $0\n"
             "\tli $8, 0x5678\n\tsw $8, 16($29)\n\tli $8, 1\n\tsw $8, 20($29)\n\tsyscall\n\tmove $16, $2\n"
             "\tmove $17, $7\n\tli $2, 0x7E57\n\tsyscall")
USER_SNIPPET(rwsnip, llseek_result,
             "\tli $2, 4140\n\tmove $4, $0\n\tli $5, 1\n\tli $6, 0x10\n\tlui $7, 0x40\n\tori $7, $7, 0x1100\n"
             "\tsw $0, 16($29)\n\tsyscall\n\tmove $16, $2\n\tmove $17, $7\n\tli $2, 0x7E57\n\tsyscall")

KTEST_LATE(rw, user_positions_of_pread64_and_llseek) {
  rw_fixture::table t;
  KASSERT_TRUE(t.ok);
  struct dentry *d = t.node(S_IFREG | 0644);
  KASSERT_TRUE(d != nullptr);
  KASSERT_EQ(0, t.install(d, FM_READ | FM_LSEEK | FM_PREAD, &seek_read_fops));
  slots = {0, 0, 0, 1};
  ktest_user::user_program p = pread64_pair.program();
  p.real_syscalls = true;
  p.task = current;
  p.sp = ktest_user::USER_DATA + 4096 - 32;
  ktest_user::user_result r = ktest_user::run_user(p);
  KEXPECT_TRUE(r.by_syscall);
  KEXPECT_EQ(1u, r.regs[16]);
  KEXPECT_EQ(0u, r.regs[17]);  // a3: no error
  KEXPECT_EQ(0x100005678ll, slots.pos);
  KEXPECT_EQ(0, t.file(0)->f_pos);

  p = llseek_result.program();
  p.real_syscalls = true;
  p.task = current;
  p.sp = ktest_user::USER_DATA + 4096 - 32;
  r = ktest_user::run_user(p);
  KEXPECT_TRUE(r.by_syscall);
  KEXPECT_EQ(0u, r.regs[16]);
  KEXPECT_EQ(0u, r.regs[17]);
  const u32 *data = ktest_user::user_data_page();
  KEXPECT_EQ(0x10u, data[0x40]);  // the low word first: little-endian
  KEXPECT_EQ(1u, data[0x41]);
  KEXPECT_EQ(0x100000010ll, t.file(0)->f_pos);
  dput(d);
}
