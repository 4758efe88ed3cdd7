// Benchmarks ("ktest=bench_driver_model", make bench), in emulated instructions per operation
// (Count runs at half the instruction rate): a device-number look-up in a map with ranges in many
// chains.
#include <asm/mipsregs.h>
#include <vorex/kobj_map.h>
#include <vorex/kobject.h>
#include <vorex/ktest.h>
#include <vorex/mutex.h>
#include <vorex/printk.h>
#include <vorex/root_dev.h>

namespace {

constexpr u32 kRuns = 200;
struct kobject bench_obj;
struct kobject *bench_probe(dev_t, int *, void *data) { return static_cast<struct kobject *>(data); }
struct kobject *no_probe(dev_t, int *, void *) { return nullptr; }
DEFINE_MUTEX(bench_lock);

}  // namespace

KTEST_ALONE(bench_driver_model, kobj_lookup) {
  struct kobj_map *map = kobj_map_init(no_probe, &bench_lock);
  KASSERT_TRUE(map != nullptr);
  // 64 majors of 16 ranges each, a few sharing chains (majors 1 and 256).
  for (u32 major = 1; major <= 256; major += 4)
    for (u32 minor = 0; minor < 256; minor += 16)
      KASSERT_EQ(0, kobj_map(map, MKDEV(major, minor), 16, nullptr, bench_probe, nullptr, &bench_obj));
  u32 misses = 0;
  int index;
  u32 c0 = read_c0_count();
  for (u32 i = 0; i < kRuns; i++)
    if (kobj_lookup(map, MKDEV(1 + 4 * (i % 64), 255), &index) != &bench_obj) misses++;
  u32 per_op = (read_c0_count() - c0) * 2 / kRuns;
  KEXPECT_EQ(0u, misses);
  printk("ktest: bench kobj_lookup among 1024 ranges %u instructions per operation\n", per_op);
  for (u32 major = 1; major <= 256; major += 4)
    for (u32 minor = 0; minor < 256; minor += 16) kobj_unmap(map, MKDEV(major, minor), 16);
}
