// The root type search over a fake mount: which types are tried with which flags, the read-only
// retry, and the two ways it panics. The registry holds proc and tmpfs (no device) and ext4 and
// vfat (a device each), in that order.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kernel_fixture.h"
#include "init/do_mounts.h"
#include <vorex/errno.h>
#include <vorex/genhd.h>
#include <vorex/gfp.h>
#include <vorex/printk.h>
#include <vorex/root_dev.h>

namespace {

std::map<std::string, std::vector<int>> results;  // per type: its answers, rw then ro
std::vector<std::string> calls;                    // "type rw|ro device data"
int pages_out;

}  // namespace

int do_mount_root(const char *name, const char *fs, int flags, void *data) {
  calls.push_back(std::string(fs) + ((flags & MS_RDONLY) ? " ro " : " rw ") + name + " " +
                  (data ? static_cast<const char *>(data) : "-"));
  std::vector<int> &r = results[fs];
  if (r.empty()) return -EINVAL;
  int err = r.front();
  r.erase(r.begin());
  return err;
}

int get_filesystem_list(char *buf) {
  return sprintf(buf, "nodev\tproc\n\text4\nnodev\ttmpfs\n\tvfat\n");
}

unsigned long __get_free_pages(gfp_t, unsigned int) {
  pages_out++;
  return reinterpret_cast<unsigned long>(calloc(1, 4096));
}
void free_pages(unsigned long addr, unsigned int) {
  pages_out--;
  free(reinterpret_cast<void *>(addr));
}

namespace {

size_t log_dumped, calls_dumped;

// Both panics come right after the partition list and the device name: what the log and the
// mount calls gained since the last dump goes to stderr, where a death test reads it.
void dump() {
  std::string out = fixture::log().substr(log_dumped);
  log_dumped = fixture::log().size();
  for (; calls_dumped < calls.size(); calls_dumped++) out += "call: " + calls[calls_dumped] + "\n";
  fprintf(stderr, "%s", out.c_str());
}

}  // namespace

void printk_all_partitions() {
  printk("sda1 (fake)\n");
  dump();
}

char *__bdevname(dev_t dev, char *buf) {
  snprintf(buf, BDEVNAME_SIZE, "unknown-block(%u,%u)", MAJOR(dev), MINOR(dev));
  dump();
  return buf;
}

namespace {

class MountBlockRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture::reset();
    fixture::clear_log();
    results.clear();
    calls.clear();
    pages_out = 0;
    log_dumped = calls_dumped = 0;
    ROOT_DEV = MKDEV(8, 1);
    strcpy(saved_root_name, "sda1");
    root_device_name = saved_root_name;
    root_fs_names = nullptr;
    root_mount_data = nullptr;
  }
  char list_[64] = "ext4,vfat";
  char data_[16] = "noload";
};

using Calls = std::vector<std::string>;

TEST_F(MountBlockRoot, DeviceTypesInOrderThenReadOnly) {
  results["vfat"] = {-EACCES, 0};  // ext4 refuses both times (no answer: -EINVAL)
  mount_block_root("/dev/root", 0);
  EXPECT_EQ((Calls{"ext4 rw /dev/root -", "vfat rw /dev/root -", "ext4 ro /dev/root -", "vfat ro /dev/root -"}),
            calls);
  EXPECT_EQ(0, pages_out);
}

TEST_F(MountBlockRoot, NamedTypesWithTheirDataAndFirstSuccessEnds) {
  root_fs_names = list_;
  root_mount_data = data_;
  results["ext4"] = {-EINVAL};
  results["vfat"] = {0};
  mount_block_root("/dev/root", 0);
  EXPECT_EQ((Calls{"ext4 rw /dev/root noload", "vfat rw /dev/root noload"}), calls);
  EXPECT_EQ("", fixture::log());
  EXPECT_EQ(0, pages_out);
}

TEST_F(MountBlockRoot, EveryTypeRefusedPanicsWithTheList) {
  root_fs_names = list_;
  EXPECT_DEATH(mount_block_root("/dev/root", 0),
               "List of all partitions:\nsda1 \\(fake\\)\n"
               "call: ext4 rw /dev/root -\ncall: vfat rw /dev/root -\ncall: ext4 ro /dev/root -\n"
               "call: vfat ro /dev/root -\nNo filesystem could mount root, tried:  ext4 vfat\n"
               "Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block\\(8,1\\)");
  // Asked read-only from the start: one pass only.
  EXPECT_DEATH(mount_block_root("/dev/root", MS_RDONLY),
               "call: ext4 ro /dev/root -\ncall: vfat ro /dev/root -\n"
               "No filesystem could mount root, tried:  ext4 vfat\nKernel panic");
}

TEST_F(MountBlockRoot, UnopenableDevicePanicsAtOnce) {
  root_fs_names = list_;
  results["ext4"] = {-ENXIO};
  EXPECT_DEATH(mount_block_root("ubi0:rootfs", 0),
               "call: ext4 rw ubi0:rootfs -\n"
               "VFS: Cannot open root device \"sda1\" or unknown-block\\(8,1\\): error -6\n"
               "Please append a correct \"root=\" boot option; here are the available partitions:\n"
               "sda1 \\(fake\\)\n"
               "Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block\\(8,1\\)");
}

}  // namespace
