// Benchmark ("ktest=bench_initramfs", make bench): the XZ decode of the built-in archive, in
// emulated instructions, the way the unpacker drives it (the whole input, 4 KB of output at a
// time); every boot pays it once. Count runs at half the instruction rate.
#include <asm/mipsregs.h>
#include <vorex/ktest.h>
#include <vorex/printk.h>
#include <vorex/slab.h>

// The lock checker compiles every kernel source without the third-party include paths: it sees
// no decoder and so no benchmark.
#if __has_include("xz.h")
// The decoder's header names the kernel's own headers when it sees __KERNEL__; its plain C form
// needs only the compiler's.
#pragma push_macro("__KERNEL__")
#undef __KERNEL__
#include "xz.h"
#pragma pop_macro("__KERNEL__")

extern "C" char __initramfs_start[], __initramfs_end[];

KTEST_ALONE(bench_initramfs, xz_decode_of_builtin_archive) {
  static u8 out[4096];
  struct xz_dec *d = xz_dec_init(XZ_DYNALLOC, 1u << 20);
  KASSERT_TRUE(d != nullptr);
  struct xz_buf b = {reinterpret_cast<const uint8_t *>(__initramfs_start), 0,
                     (size_t)(__initramfs_end - __initramfs_start), out, 0, sizeof(out)};
  unsigned long long produced = 0;
  enum xz_ret ret;
  u32 c0 = read_c0_count();
  do {
    b.out_pos = 0;
    ret = xz_dec_run(d, &b);
    produced += b.out_pos;
  } while (ret == XZ_OK);
  u32 insns = (read_c0_count() - c0) * 2;
  xz_dec_end(d);
  KEXPECT_EQ((int)XZ_STREAM_END, (int)ret);
  KEXPECT_TRUE(produced > 0);
  printk(KERN_INFO "bench_initramfs: XZ decode: %u bytes in, %llu bytes out, %u emulated instructions, %llu per output byte\n",
         (unsigned)b.in_size, produced, insns, produced ? insns / produced : 0);
}
#endif
