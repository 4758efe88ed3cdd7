// The limits a write is held to before it starts: O_APPEND, the file-size resource limit with its
// signal, the 2 GB limit without O_LARGEFILE and the file system's maximum size.
#include <gtest/gtest.h>

#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/fs.h>
#include <vorex/pagemap.h>
#include <vorex/resource.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/signal.h>
#include <vorex/uio.h>

static struct signal_struct g_signal;
static struct task_struct g_task;
// The resource limits are read through this task's signal_struct, which the test sets to g_signal.
struct task_struct *get_current() { return &g_task; }

static int g_sent_sig;
// Records the signal instead of delivering it and checks that it goes to the current task. A case
// that expects no signal relies on g_sent_sig staying 0.
int send_sig(int sig, struct task_struct *p, int) {
  EXPECT_EQ(&g_task, p);
  g_sent_sig = sig;
  return 0;
}

namespace {

struct write_case {
  const char *name;
  unsigned int f_flags;
  int ki_flags;
  unsigned long fsize_limit;
  loff_t size;      // the file's size
  loff_t maxbytes;  // the super block's maximum
  loff_t pos;
  u32 count;
  // Expected:
  ssize_t result;
  loff_t new_pos;
  u32 left;  // bytes left in the iterator
  int sig;
};

// With the largest loff_t as s_maxbytes, only the two cases that set 2^32 are limited by the file
// system.
constexpr loff_t kBig = 0x7fffffffffffffffll;
constexpr unsigned long kInf = RLIM_INFINITY;

// Traced expectations. Across the resource limit: 10000 - 9000 leaves 1000 of 5000 bytes, with no
// signal. Without O_LARGEFILE: 0x7fffffff - 0x7ffff000 = 0xfff. Across the file system's maximum:
// 2^32 - (2^32 - 100) = 100. An append of 1 byte at size 12000, over 10000, fails with SIGXFSZ. A
// zero count at 20000 returns 0 without a signal.
const write_case kCases[] = {
    {"append moves to the size", O_LARGEFILE, IOCB_APPEND, kInf, 700, kBig, 5, 10, 10, 700, 10, 0},
    {"at the resource limit", O_LARGEFILE, 0, 10000, 0, kBig, 10000, 1, -EFBIG, 10000, 1, SIGXFSZ},
    {"beyond the resource limit", O_LARGEFILE, 0, 10000, 0, kBig, 20000, 1, -EFBIG, 20000, 1, SIGXFSZ},
    {"across the resource limit", O_LARGEFILE, 0, 10000, 0, kBig, 9000, 5000, 1000, 9000, 1000, 0},
    {"append past the resource limit", O_LARGEFILE, IOCB_APPEND, 10000, 12000, kBig, 0, 1, -EFBIG, 12000, 1,
     SIGXFSZ},
    {"last byte under the resource limit", O_LARGEFILE, 0, 10000, 0, kBig, 9999, 1, 1, 9999, 1, 0},
    {"2 GB without large files", 0, 0, kInf, 0, kBig, 0x7fffffff, 1, -EFBIG, 0x7fffffff, 1, 0},
    {"across 2 GB without large files", 0, 0, kInf, 0, kBig, 0x7ffff000, 0x2000, 0xfff, 0x7ffff000, 0xfff, 0},
    {"across 2 GB with large files", O_LARGEFILE, 0, kInf, 0, kBig, 0x7ffff000, 0x2000, 0x2000, 0x7ffff000,
     0x2000, 0},
    {"at the file system's maximum", O_LARGEFILE, 0, kInf, 0, 1ll << 32, 1ll << 32, 1, -EFBIG, 1ll << 32, 1, 0},
    {"across the file system's maximum", O_LARGEFILE, 0, kInf, 0, 1ll << 32, (1ll << 32) - 100, 4096, 100,
     (1ll << 32) - 100, 100, 0},
    {"nothing to write", O_LARGEFILE, 0, 10000, 0, kBig, 20000, 0, 0, 20000, 0, 0},
};

class WriteChecks : public ::testing::TestWithParam<write_case> {};

TEST_P(WriteChecks, Limits) {
  const write_case &c = GetParam();
  struct super_block sb = {};
  sb.s_maxbytes = c.maxbytes;
  struct inode inode = {};
  inode.i_sb = &sb;
  inode.i_size = c.size;
  // f_inode is never set, so the append case can only see i_size by going from the file's mapping
  // to its host.
  inode.i_mapping = &inode.i_data;
  inode.i_data.host = &inode;
  struct file file = {};
  file.f_flags = c.f_flags;
  file.f_mapping = &inode.i_data;
  struct kiocb iocb = {};
  iocb.ki_filp = &file;
  iocb.ki_pos = c.pos;
  iocb.ki_flags = c.ki_flags;
  struct iov_iter from = {};
  // Only the count is set. The checks read and shorten it and copy no data, so left is the count
  // after truncation.
  from.type = ITER_KVEC | WRITE;
  from.count = c.count;

  g_task.signal = &g_signal;
  // Every limit starts infinite, so only RLIMIT_FSIZE varies between cases.
  for (auto &r : g_signal.rlim) r.rlim_cur = r.rlim_max = kInf;
  g_signal.rlim[RLIMIT_FSIZE].rlim_cur = c.fsize_limit;
  g_sent_sig = 0;

  EXPECT_EQ(c.result, generic_write_checks(&iocb, &from));
  EXPECT_EQ(c.new_pos, iocb.ki_pos);
  EXPECT_EQ(c.left, iov_iter_count(&from));
  EXPECT_EQ(c.sig, g_sent_sig);
}

INSTANTIATE_TEST_SUITE_P(Table, WriteChecks, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<write_case> &info) {
                           // Parameter names may hold only letters, digits and underscores, so
                           // every other character of the case name becomes '_'.
                           std::string n = info.param.name;
                           for (char &ch : n)
                             if (!isalnum((unsigned char)ch)) ch = '_';
                           return n;
                         });

}  // namespace
