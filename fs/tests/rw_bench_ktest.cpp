// Benchmark ("ktest=bench_vfs", make bench): the read, write and seek calls from user mode, in
// emulated instructions per call beyond an unimplemented row's round trip (the same loop), on
// descriptor 0 of a table of the benchmark's own. The slots move no data, so the figures are
// the calls' own path: descriptor lookup, checks, the slot choice and the position.
#include <vorex/fs.h>
#include <vorex/ktest.h>
#include <vorex/printk.h>
#include <vorex/uio.h>

#include "rw_fixture.h"
#include "user_mode.h"

using namespace ktest_user;

#define SNIPPET(name, body) USER_SNIPPET(rwbench, name, body)

// 1000 calls of row `nr` with a0 = 0 (the descriptor), a1 = the data page, a2 = `a2`. Before the
// loop, the data page gets 9 one-byte segments over itself for the vector calls. The loop keeps
// its values in s-registers: a system call may change the temporaries.
#define RW_LOOP(nr, a2)                                                                          \
  "\tlui $17, 0x40\n\tori $17, $17, 0x1000\n\tmove $10, $17\n\tli $9, 9\n\tli $11, 1\n"              \
  "0:\tsw $17, 0($10)\n\tsw $11, 4($10)\n\taddiu $9, $9, -1\n\tbnez $9, 0b\n\taddiu $10, $10, 8\n" \
  "\tli $16, 1000\n1:\tli $2, " #nr "\n\tmove $4, $0\n\tmove $5, $17\n\tli $6, " #a2 "\n\tsyscall\n" \
  "\taddiu $16, $16, -1\n\tbnez $16, 1b\n\tnop\n\tli $2, 0x7E57\n\tsyscall"

SNIPPET(bench_rw_empty, RW_LOOP(4017, 1))
SNIPPET(bench_read1, RW_LOOP(4003, 1))
SNIPPET(bench_write1, RW_LOOP(4004, 1))
SNIPPET(bench_readv8, RW_LOOP(4145, 8))
SNIPPET(bench_readv9, RW_LOOP(4145, 9))
// lseek(0, 0, SEEK_CUR): a1 = 0 offset, a2 = whence 1.
SNIPPET(bench_lseek_cur,
        "\tli $16, 1000\n1:\tli $2, 4019\n\tmove $4, $0\n\tmove $5, $0\n\tli $6, 1\n\tsyscall\n"
        "\taddiu $16, $16, -1\n\tbnez $16, 1b\n\tnop\n\tli $2, 0x7E57\n\tsyscall")

namespace {

ssize_t bench_read(struct file *, char *, size_t count, loff_t *pos) {
  *pos += (loff_t)count;
  return (ssize_t)count;
}
ssize_t bench_write(struct file *, const char *, size_t count, loff_t *pos) {
  *pos += (loff_t)count;
  return (ssize_t)count;
}
ssize_t bench_read_iter(struct kiocb *iocb, struct iov_iter *to) {
  size_t n = iov_iter_count(to);
  iov_iter_advance(to, n);
  iocb->ki_pos += (loff_t)n;
  return (ssize_t)n;
}
constinit const struct file_operations bench_rw_fops = {
    .llseek = generic_file_llseek, .read = bench_read, .write = bench_write, .read_iter = bench_read_iter};

}  // namespace

KTEST_ALONE(bench_vfs, read_write_and_seek_calls) {
  rw_fixture::table t;
  KASSERT_TRUE(t.ok);
  struct dentry *d = t.node(S_IFREG | 0644, 1 << 20);
  KASSERT_TRUE(d != nullptr);
  KASSERT_EQ(0, t.install(d, FM_READ | FM_WRITE | FM_LSEEK, &bench_rw_fops));
  u32 base = syscall_snippet_instructions(bench_rw_empty, current);
  struct {
    const char *what;
    const snippet &s;
  } runs[] = {{"read of one byte", bench_read1},        {"write of one byte", bench_write1},
              {"lseek(fd, 0, SEEK_CUR)", bench_lseek_cur}, {"readv of 8 one-byte segments", bench_readv8},
              {"readv of 9 one-byte segments", bench_readv9}};
  for (const auto &r : runs) {
    u32 n = syscall_snippet_instructions(r.s, current);
    KEXPECT_TRUE(base && n > base);
    printk("ktest: bench %s: %u instructions per call beyond an empty call\n", r.what, (n - base) / 1000);
  }
  // Every call moved its bytes: 1000 reads, 1000 writes, 8000 and 9000 vector bytes.
  KEXPECT_EQ(1000 + 1000 + 8000 + 9000, t.file(0)->f_pos);
  dput(d);
}
