// Benchmarks ("ktest=bench_pipe", make bench), in emulated instructions of the measuring hardware
// thread: a 1 MB stream of 64 KB writes and reads between the two hardware threads (per KB),
// one-byte ping-pong between them (per round trip), sendfile of a 1 MB page-cache file through
// the internal pipe (per KB), and tee of a full pipe (per call).
#include <asm/mipsregs.h>
#include <vorex/err.h>
#include <vorex/fcntl.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/ktest.h>
#include <vorex/printk.h>
#include <vorex/slab.h>
#include <vorex/splice.h>
#include <vorex/syscalls.h>

#include "cpu_thread.h"
#include "fs/tests/pipe_fixture.h"
#include "rw_fixture.h"
#include "wait_until.h"

using pipe_fixture::cached_file;
using pipe_fixture::pipe_pair;

namespace {

constexpr size_t kStream = 1 << 20;
constexpr size_t kChunk = 65536;
constexpr int kPings = 200;

struct partner {
  struct file *in, *out;  // out null: only drain `in`
  bool done;
};

// Drains its input, or echoes each byte back when it has an output.
int partner_fn(void *arg) {
  auto *p = (struct partner *)arg;
  char *buf = (char *)kmalloc(kChunk, GFP_KERNEL);
  for (;;) {
    loff_t pos = 0;
    ssize_t n = buf ? vfs_read(p->in, buf, p->out ? 1 : kChunk, &pos) : 0;
    if (n <= 0) break;
    if (p->out && vfs_write(p->out, buf, (size_t)n, &pos) != n) break;
  }
  kfree(buf);
  WRITE_ONCE(p->done, true);
  return 0;
}

}  // namespace

KTEST_ALONE(bench_pipe, throughput_latency_splice_and_tee) {
  rw_fixture::table t;
  KASSERT_TRUE(t.ok);
  char *buf = (char *)kzalloc(kChunk, GFP_KERNEL);
  KASSERT_TRUE(buf != nullptr);

  // Stream: this thread writes, the other hardware thread reads.
  u32 per_kb;
  {
    pipe_pair p(0);
    KASSERT_TRUE(p.ok());
    struct partner drain = {fget((unsigned int)p.r), nullptr, false};
    KASSERT_TRUE(drain.in != nullptr);
    KASSERT_TRUE(!IS_ERR(ktest_cpu::start_on(ktest_cpu::other_cpu(), partner_fn, &drain, "pipe-drain")));
    u32 c0 = read_c0_count();
    for (size_t sent = 0; sent < kStream; sent += kChunk) KEXPECT_EQ((long)kChunk, sys_write(p.w, buf, kChunk));
    per_kb = (read_c0_count() - c0) * 2 / (kStream / 1024);
    KEXPECT_EQ(0, p.close_w());
    KEXPECT_WITHIN(20 * HZ, READ_ONCE(drain.done));
    fput(drain.in);
  }

  // Ping-pong: one byte there and back.
  u32 per_trip;
  {
    pipe_pair there(0), back(0);
    KASSERT_TRUE(there.ok() && back.ok());
    struct partner echo = {fget((unsigned int)there.r), fget((unsigned int)back.w), false};
    KASSERT_TRUE(echo.in && echo.out);
    KASSERT_TRUE(!IS_ERR(ktest_cpu::start_on(ktest_cpu::other_cpu(), partner_fn, &echo, "pipe-echo")));
    char c = 'x';
    u32 c0 = read_c0_count();
    for (int i = 0; i < kPings; i++) {
      KEXPECT_EQ(1, sys_write(there.w, &c, 1));
      KEXPECT_EQ(1, sys_read(back.r, &c, 1));
    }
    per_trip = (read_c0_count() - c0) * 2 / kPings;
    KEXPECT_EQ(0, there.close_w());
    KEXPECT_WITHIN(20 * HZ, READ_ONCE(echo.done));
    fput(echo.in);
    fput(echo.out);
  }

  // sendfile of a cached 1 MB file to another.
  int in = cached_file(t, "src"), out = cached_file(t, "dst");
  KASSERT_TRUE(in >= 0 && out >= 0);
  for (size_t done = 0; done < kStream; done += kChunk)
    KASSERT_EQ((long)kChunk, sys_pwrite64((unsigned int)in, buf, kChunk, (loff_t)done));
  loff_t pos = 0;
  KEXPECT_EQ((long)kStream, sys_sendfile64(out, in, &pos, kStream));  // warm: pages cached on both sides
  pos = 0;
  u32 c0 = read_c0_count();
  KEXPECT_EQ((long)kStream, sys_sendfile64(out, in, &pos, kStream));
  u32 sendfile_per_kb = (read_c0_count() - c0) * 2 / (kStream / 1024);

  // tee of a full pipe into an empty one.
  u32 per_tee;
  {
    pipe_pair a(O_NONBLOCK), b(O_NONBLOCK);
    KASSERT_TRUE(a.ok() && b.ok());
    KEXPECT_EQ((long)kChunk, sys_write(a.w, buf, kChunk));
    constexpr int kTees = 20;
    u32 total = 0;
    for (int i = 0; i < kTees; i++) {
      u32 t0 = read_c0_count();
      KEXPECT_EQ((long)kChunk, sys_tee(a.r, b.w, kChunk, 0));
      total += read_c0_count() - t0;
      KEXPECT_EQ((long)kChunk, sys_read(b.r, buf, kChunk));
    }
    per_tee = total * 2 / kTees;
  }

  printk("ktest: bench pipe stream of 64 KB writes between the hardware threads: %u instructions per KB\n", per_kb);
  printk("ktest: bench pipe one-byte ping-pong: %u instructions per round trip\n", per_trip);
  printk("ktest: bench sendfile of a cached 1 MB file: %u instructions per KB\n", sendfile_per_kb);
  printk("ktest: bench tee of a full 16-buffer pipe: %u instructions per call\n", per_tee);
  kfree(buf);
}
