// The CPU devices on the running system: look-ups, the root's and each CPU's files, the
// topology group following CPU 1 down and up, the hotplug files under the device-hotplug lock,
// no cache information, and the platform device's files.
#include <vorex/cacheinfo.h>
#include <vorex/cpu.h>
#include <vorex/cpu_device.h>
#include <vorex/cpumask.h>
#include <vorex/device.h>
#include <vorex/errno.h>
#include <vorex/fault_point.h>
#include <vorex/file.h>
#include <vorex/ktest.h>
#include <vorex/notifier.h>
#include <vorex/printk.h>
#include <vorex/seq_file.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <vorex/topology.h>

#include <asm/cpuinfo.h>
#include <asm/mipsregs.h>
#include <asm/thread_info.h>
#include <asm/tlmd-sysfs.h>
#include <asm/tlmd-timer.h>
#include <asm/tlmd.h>

#include "log_scan.h"
#include "sysfs_file.h"

namespace {

char buf[4096];

// The text of /sys/<path>, or "<-errno>" when it cannot be read.
const char *read_sys(const char *path) {
  long n = sysfs_file_read(path, buf, sizeof(buf));
  if (n < 0) snprintf(buf, sizeof(buf), "<%ld>", n);
  return buf;
}

bool reads(const char *path, const char *want) {
  const char *got = read_sys(path);
  if (strcmp(got, want) == 0) return true;
  printk("ktest: cpu_devices: %s reads \"%s\", expected \"%s\"\n", path, got, want);
  return false;
}

}  // namespace

KTEST_LATE(cpu_devices, lookups_and_system_files) {
  KEXPECT_TRUE(get_cpu_device(0) != nullptr);
  KEXPECT_TRUE(get_cpu_device(1) != nullptr);
  KEXPECT_TRUE(get_cpu_device(2) == nullptr);
  KEXPECT_TRUE(get_cpu_device(~0u) == nullptr);
  KEXPECT_TRUE(cpu_is_hotpluggable(0));
  KEXPECT_TRUE(!cpu_is_hotpluggable(2));
  KEXPECT_EQ(1u, get_cpu_device(1)->id);

  KEXPECT_TRUE(reads("devices/system/cpu/online", "0-1\n"));
  KEXPECT_TRUE(reads("devices/system/cpu/possible", "0-1\n"));
  KEXPECT_TRUE(reads("devices/system/cpu/present", "0-1\n"));
  KEXPECT_TRUE(reads("devices/system/cpu/offline", "\n"));
  KEXPECT_TRUE(reads("devices/system/cpu/kernel_max", "1\n"));
  KEXPECT_TRUE(reads("devices/system/cpu/isolated", "\n"));
  KEXPECT_TRUE(reads("devices/system/cpu/cpu0/online", "1\n"));
  KEXPECT_TRUE(sysfs_file_exists("devices/system/cpu/cpu1/uevent"));

}

// The architecture describes no caches: the start-up step ended with -ENOENT and left nothing.
KTEST_LATE(cpu_devices, no_cache_information) {
  KEXPECT_EQ(-ENOENT, cacheinfo_sysfs_init());
  KEXPECT_TRUE(!cacheinfo_notifier_registered());
  KEXPECT_TRUE(!sysfs_file_exists("devices/system/cpu/cpu0/cache"));
  KEXPECT_TRUE(!sysfs_file_exists("devices/system/cpu/cpu1/cache"));
  KEXPECT_EQ(-ENOENT, detect_cache_attributes(0));
  KEXPECT_EQ(-ENOENT, cache_add_dev(0));
}

KTEST_LATE(cpu_devices, topology_files) {
  // The topology files print the architecture's maps.
  char want[64];
  for (unsigned int cpu = 0; cpu < 2; cpu++) {
    char path[96];
    snprintf(path, sizeof(path), "devices/system/cpu/cpu%u/topology/thread_siblings_list", cpu);
    snprintf(want, sizeof(want), "%*pbl\n", nr_cpu_ids, cpumask_bits(topology_sibling_cpumask(cpu)));
    KEXPECT_TRUE(reads(path, want));
    snprintf(path, sizeof(path), "devices/system/cpu/cpu%u/topology/core_siblings", cpu);
    snprintf(want, sizeof(want), "%*pb\n", nr_cpu_ids, cpumask_bits(topology_core_cpumask(cpu)));
    KEXPECT_TRUE(reads(path, want));
  }
  KEXPECT_TRUE(reads("devices/system/cpu/cpu1/topology/physical_package_id", "0\n"));
}

KTEST_LATE(cpu_devices, topology_notifier_follows_the_cpu) {
  const char *dir = "devices/system/cpu/cpu1/topology/core_id";
  KASSERT_TRUE(sysfs_file_exists(dir));
  KEXPECT_EQ(NOTIFY_OK, topology_cpu_callback(nullptr, CPU_DEAD, (void *)1ul));
  KEXPECT_TRUE(!sysfs_file_exists(dir));
  KEXPECT_EQ(NOTIFY_OK, topology_cpu_callback(nullptr, CPU_UP_PREPARE | CPU_TASKS_FROZEN, (void *)1ul));
  KEXPECT_TRUE(sysfs_file_exists(dir));
  // A group left by an undone bring-up does not stop the next one.
  KEXPECT_EQ(NOTIFY_OK, topology_cpu_callback(nullptr, CPU_UP_PREPARE, (void *)1ul));
  KEXPECT_TRUE(sysfs_file_exists(dir));
}

KTEST_LATE(cpu_devices, online_file_and_hotplug_target) {
  KASSERT_TRUE(reads("devices/system/cpu/cpu1/online", "1\n"));
  KEXPECT_EQ(2l, sysfs_file_write("devices/system/cpu/cpu1/online", "0\n"));
  KEXPECT_TRUE(!cpu_online(1));
  KEXPECT_TRUE(reads("devices/system/cpu/online", "0\n"));
  KEXPECT_TRUE(reads("devices/system/cpu/offline", "1\n"));
  KEXPECT_TRUE(reads("devices/system/cpu/cpu1/online", "0\n"));
  KEXPECT_TRUE(!sysfs_file_exists("devices/system/cpu/cpu1/topology"));
  KEXPECT_EQ(2l, sysfs_file_write("devices/system/cpu/cpu1/online", "1\n"));
  KEXPECT_TRUE(cpu_online(1));
  KEXPECT_TRUE(sysfs_file_exists("devices/system/cpu/cpu1/topology"));
  KEXPECT_EQ((long)-EINVAL, sysfs_file_write("devices/system/cpu/cpu1/online", "x"));
  KEXPECT_TRUE(cpu_online(1));

  KEXPECT_EQ(1l, sysfs_file_write("devices/system/cpu/cpu1/hotplug/target", "0"));
  KEXPECT_TRUE(!cpu_online(1));
  KEXPECT_TRUE(reads("devices/system/cpu/cpu1/hotplug/state", "0\n"));
  KEXPECT_EQ(3l, sysfs_file_write("devices/system/cpu/cpu1/hotplug/target", "121"));
  KEXPECT_TRUE(cpu_online(1));
  KEXPECT_TRUE(reads("devices/system/cpu/cpu1/hotplug/state", "121\n"));
  KEXPECT_EQ((long)-EINVAL, sysfs_file_write("devices/system/cpu/cpu1/hotplug/target", "5"));

  // A writer that finds the device-hotplug lock taken is sent back to restart the call.
  lock_device_hotplug();
  KEXPECT_EQ(-513l, sysfs_file_write("devices/system/cpu/cpu1/hotplug/target", "0"));
  KEXPECT_EQ(-513l, sysfs_file_write("devices/system/cpu/cpu1/online", "0"));
  unlock_device_hotplug();
  clear_ti_thread_flag(current_thread_info(), TIF_SIGPENDING);
  KEXPECT_TRUE(cpu_online(1));
  KEXPECT_EQ(1l, sysfs_file_write("devices/system/cpu/cpu1/hotplug/target", "0"));
  KEXPECT_TRUE(!cpu_online(1));
  KEXPECT_EQ(3l, sysfs_file_write("devices/system/cpu/cpu1/hotplug/target", "121"));
  KEXPECT_TRUE(cpu_online(1));

  const char *states = read_sys("devices/system/cpu/hotplug/states");
  KEXPECT_TRUE(strncmp(states, "  0: offline\n", 13) == 0);
  size_t len = strlen(states);
  KEXPECT_TRUE(len > 13 && strcmp(states + len - 12, "121: online\n") == 0);
}

KTEST_LATE(cpu_devices, platform_files) {
  const char *d = "devices/platform/tlmdstb/";
  char path[96], want[256];
  struct {
    const char *file;
    const char *text;
  } rows[] = {
      {"cpu_name", "Talmerid TLMIPSC\n"},  {"cache_max_writeback", "64\n"},
      {"cache_max_writethrough", "256\n"}, {"cache_prefetch_enabled", "1\n"},
      {"cpu_div", "1\n"},                  {"halt_mode", "1\n"},
  };
  for (const auto &row : rows) {
    snprintf(path, sizeof(path), "%s%s", d, row.file);
    KEXPECT_TRUE(reads(path, row.text));
  }
  snprintf(path, sizeof(path), "%scpu_khz", d);
  snprintf(want, sizeof(want), "%lu\n", (unsigned long)tlmd_adj_cpu_khz);
  KEXPECT_TRUE(reads(path, want));
  snprintf(path, sizeof(path), "%scp0_config_regs", d);
  snprintf(want, sizeof(want), "0x%08x 0x%08x 0x%08x\n", (unsigned int)read_c0_config(),
           (unsigned int)read_c0_config1(), (unsigned int)__read_c0(16, 7));
  KEXPECT_TRUE(reads(path, want));

  // Fifteen words, blank-separated, one newline and no trailing blank.
  snprintf(path, sizeof(path), "%stlmipsc_core_regs", d);
  const char *regs = read_sys(path);
  size_t len = strlen(regs);
  int blanks = 0;
  for (size_t i = 0; i < len; i++) blanks += regs[i] == ' ';
  KEXPECT_EQ(15u * 11u, len);
  KEXPECT_EQ(14, blanks);
  KEXPECT_TRUE(len > 1 && regs[len - 1] == '\n' && regs[len - 2] != ' ');

  snprintf(path, sizeof(path), "%scpu_div", d);
  KEXPECT_EQ((long)-EINVAL, sysfs_file_write(path, "3"));
  KEXPECT_TRUE(reads(path, "1\n"));

  // One file per reserved region, each with its start and size; none past the last.
  unsigned long start, size;
  int n = 0;
  for (; tlmem_region_info(n, &start, &size) == 0; n++) {
    snprintf(path, sizeof(path), "%stlmem.%d", d, n);
    snprintf(want, sizeof(want), "0x%08lx 0x%08lx\n", start, size);
    KEXPECT_TRUE(reads(path, want));
  }
  KEXPECT_TRUE(n >= 1);
  snprintf(path, sizeof(path), "%stlmem.%d", d, n);
  KEXPECT_TRUE(!sysfs_file_exists(path));
}

KTEST_LATE(cpu_devices, platform_device_allocation_failure) {
  u64 from = log_seq_now();
  fault_point_scope fp("tlmdstb.pdev_alloc", [](void *, void *, long *) { return true; }, nullptr);
  KASSERT_EQ(0, fp.error());
  KEXPECT_EQ(-ENODEV, tlmd_pdev_init());
  KEXPECT_TRUE(log_has(from, "tlmd_pdev_init: can't allocate device"));
}

// Benchmarks ("ktest=bench_cpu_devices", make bench), in emulated instructions per operation
// (Count runs at half the instruction rate): the text of /proc/cpuinfo for both CPUs, and a read
// of the "online" file, which glibc opens at every count of the online CPUs.
KTEST_ALONE(bench_cpu_devices, cpuinfo_and_online_reads) {
  constexpr u32 kRuns = 20;
  static char text[4096];
  struct seq_file m = {};
  m.buf = text;
  m.size = sizeof(text);
  u32 c0 = read_c0_count();
  for (u32 i = 0; i < kRuns; i++) {
    m.count = 0;
    loff_t pos = 0;
    for (void *v = c_start(&m, &pos); v; v = c_next(&m, v, &pos)) show_cpuinfo(&m, v);
  }
  u32 per_op = (read_c0_count() - c0) * 2 / kRuns;
  KEXPECT_TRUE(m.count > 0 && m.count < m.size);
  printk("ktest: bench /proc/cpuinfo text of 2 CPUs %u instructions per operation\n", per_op);

  KASSERT_TRUE(sysfs_file_read("devices/system/cpu/online", buf, sizeof(buf)) > 0);
  c0 = read_c0_count();
  for (u32 i = 0; i < kRuns; i++) sysfs_file_read("devices/system/cpu/online", buf, sizeof(buf));
  per_op = (read_c0_count() - c0) * 2 / kRuns;
  KEXPECT_TRUE(strcmp(buf, "0-1\n") == 0);
  printk("ktest: bench open, read and close of devices/system/cpu/online %u instructions per operation\n", per_op);
  // A kernel thread's closes are finished by a work item: let them run before the case ends.
  flush_delayed_fput();
}
