// Benchmark of the boot decompressors (make bench), in emulated instructions per output byte:
// 256 KB of text with stretches of noise, as each tool compressed it at build time, decoded
// through a flush callback the way the initramfs unpacker reads it.
#include <asm/mipsregs.h>
#include <vorex/decompress/bunzip2.h>
#include <vorex/decompress/gunzip.h>
#include <vorex/decompress/unlz4.h>
#include <vorex/decompress/unlzma.h>
#include <vorex/decompress/unlzo.h>
#include <vorex/decompress/unxz.h>
#include <vorex/ktest.h>
#include <vorex/printk.h>
#include <vorex/string.h>

#define BENCH_STREAM(f) extern "C" unsigned char decompress_bench_##f[], decompress_bench_##f##_end[];
BENCH_STREAM(data)
BENCH_STREAM(gzip)
BENCH_STREAM(bzip2)
BENCH_STREAM(lzma)
BENCH_STREAM(xz)
BENCH_STREAM(lzo)
BENCH_STREAM(lz4)

namespace {

unsigned long produced, mismatches;

// Counts the output and compares it with the original as it arrives.
long check_flush(void *buf, unsigned long len) {
  unsigned long have = decompress_bench_data_end - decompress_bench_data;
  if (produced + len > have || memcmp(decompress_bench_data + produced, buf, len)) mismatches++;
  produced += len;
  return len;
}

void report(const char *x) { printk("ktest: bench decompress: %s\n", x); }

}  // namespace

KTEST_ALONE(bench_decompress, instructions_per_output_byte) {
  struct row {
    const char *name;
    decompress_fn fn;
    unsigned char *start, *end;
  } rows[] = {
      {"gzip", gunzip, decompress_bench_gzip, decompress_bench_gzip_end},
      {"bzip2", bunzip2, decompress_bench_bzip2, decompress_bench_bzip2_end},
      {"lzma", unlzma, decompress_bench_lzma, decompress_bench_lzma_end},
      {"xz", unxz, decompress_bench_xz, decompress_bench_xz_end},
      {"lzo", unlzo, decompress_bench_lzo, decompress_bench_lzo_end},
      {"lz4", unlz4, decompress_bench_lz4, decompress_bench_lz4_end},
  };
  unsigned long size = decompress_bench_data_end - decompress_bench_data;
  for (const row &r : rows) {
    produced = mismatches = 0;
    long pos = 0;
    u32 c0 = read_c0_count();
    int rc = r.fn(r.start, r.end - r.start, nullptr, check_flush, nullptr, &pos, report);
    u32 instructions = (read_c0_count() - c0) * 2;  // Count runs at half the clock
    KEXPECT_EQ(0, rc);
    KEXPECT_EQ(size, produced);
    KEXPECT_EQ(0ul, mismatches);
    KEXPECT_EQ((long)(r.end - r.start), pos);
    u32 per_100 = (u32)((u64)instructions * 100 / size);
    printk("ktest: bench decompress %s %u.%02u instructions per output byte\n", r.name, per_100 / 100, per_100 % 100);
  }
}
