// The flash partition map built from the firmware's variables.
#include <string>
#include <vector>

#include "kernel_fixture.h"
#include <asm/tlmd.h>
#include <vorex/errno.h>
#include <vorex/mtd/partitions.h>
#include <vorex/slab.h>

// Set by the firmware-environment code in the kernel.
unsigned int tlmd_mtd_rootfs_start, tlmd_mtd_rootfs_len;
// Each test sets the start and length pairs that the partition map and the OCAP lookup then read.
unsigned int tlmd_mtd_kernel_start, tlmd_mtd_kernel_len;
unsigned int tlmd_mtd_macaddr_start, tlmd_mtd_macaddr_len;
unsigned int tlmd_mtd_macadr_start, tlmd_mtd_macadr_len;
unsigned int tlmd_mtd_ocap_start, tlmd_mtd_ocap_len;

namespace {

// Holds a copy of each entry's name and range, so the results outlive the kfree of the array in
// build.
struct part {
  std::string name;
  u64 offset, size;
};

class PartitionMap : public ::testing::Test {
 protected:
  // Reset before each test because these are globals that OptionalAreas changes. The macaddr pair
  // starts empty, so the macadr pair supplies the mac area.
  void SetUp() override {
    // The firmware's default board.
    tlmd_mtd_rootfs_start = 0x00C00000, tlmd_mtd_rootfs_len = 0x0F400000;
    tlmd_mtd_kernel_start = 0x00200000, tlmd_mtd_kernel_len = 0x00800000;
    tlmd_mtd_macaddr_start = tlmd_mtd_macaddr_len = 0;
    tlmd_mtd_macadr_start = 0x00A00000, tlmd_mtd_macadr_len = 0x00020000;
  }
  // The map as (name, offset, size), or the error.
  int build(std::vector<part> *out) {
    struct mtd_partition *p = nullptr;
    // A positive count means the array was allocated and holds that many entries. On an error code
    // nothing is copied and nothing is freed.
    int n = board_get_partition_map(&p);
    for (int i = 0; i < n; i++) {
      out->push_back({p[i].name, p[i].offset, p[i].size});
      EXPECT_EQ(0u, p[i].mask_flags);
      EXPECT_EQ(nullptr, p[i].ecclayout);
    }
    if (n > 0) kfree(p);
    return n;
  }
};

TEST_F(PartitionMap, DefaultVariables) {
  std::vector<part> m;
  // The redundant root entry repeats the rootfs range. The kernel and mac entries follow, with the
  // mac range taken from the macadr pair.
  ASSERT_EQ(4, build(&m));
  std::vector<part> want = {{"rootfs", 0x00C00000, 0x0F400000},
                            {"rootfs(redundant)", 0x00C00000, 0x0F400000},
                            {"kernel", 0x00200000, 0x00800000},
                            {"mac", 0x00A00000, 0x00020000}};
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(want[i].name, m[i].name);
    EXPECT_EQ(want[i].offset, m[i].offset);
    EXPECT_EQ(want[i].size, m[i].size);
  }
}

TEST_F(PartitionMap, OptionalAreas) {
  // A zero kernel length drops the kernel entry, and mac appears when either MAC pair has a
  // length. With only the macaddr pair set, its start 0x00100000 is used.
  struct {
    unsigned kernel_len, macaddr_len, macadr_len;
    std::vector<std::string> names;
    u64 mac_offset;
  } cases[] = {
      {0, 0, 0, {"rootfs", "rootfs(redundant)"}, 0},
      {0, 0, 0x20000, {"rootfs", "rootfs(redundant)", "mac"}, 0x00A00000},
      {0, 0x1000, 0, {"rootfs", "rootfs(redundant)", "mac"}, 0x00100000},
      // Both namings: the MACADR_PART pair wins.
      {0x800000, 0x1000, 0x20000, {"rootfs", "rootfs(redundant)", "kernel", "mac"}, 0x00A00000},
  };
  for (const auto &c : cases) {
    tlmd_mtd_kernel_len = c.kernel_len;
    tlmd_mtd_macaddr_start = 0x00100000, tlmd_mtd_macaddr_len = c.macaddr_len;
    tlmd_mtd_macadr_len = c.macadr_len;
    std::vector<part> m;
    ASSERT_EQ((int)c.names.size(), build(&m));
    for (size_t i = 0; i < m.size(); i++) EXPECT_EQ(c.names[i], m[i].name);
    // The mac offset is checked only for cases whose list ends with mac.
    if (m.back().name == "mac") {
      EXPECT_EQ(c.mac_offset, m.back().offset);
    }
  }
}

// A zero rootfs length gives -ENODEV and leaves the allocation count unchanged.
TEST_F(PartitionMap, NoRootAreaAllocatesNothing) {
  tlmd_mtd_rootfs_len = 0;
  long live = fixture::live_allocations();
  fixture::fail_allocs_after(0);  // an allocation would fail the count below too
  std::vector<part> m;
  EXPECT_EQ(-ENODEV, build(&m));
  fixture::fail_allocs_after(-1);
  EXPECT_EQ(live, fixture::live_allocations());
}

// With every allocation failing the map reports -ENOMEM, and build frees nothing.
TEST_F(PartitionMap, AllocationFailure) {
  fixture::fail_allocs_after(0);
  std::vector<part> m;
  EXPECT_EQ(-ENOMEM, build(&m));
  fixture::fail_allocs_after(-1);
}

TEST(OcapInfo, FromTheFirmwareVariables) {
  tlmd_mtd_ocap_start = 0x01000000, tlmd_mtd_ocap_len = 0x00400000;
  // Prefilled with 1, 2 and 3 so the test sees all three fields written; docsis_platform comes
  // back 0.
  struct tlmd_ocap_info info = {1, 2, 3};
  tlmd_get_ocap_info(&info);
  EXPECT_EQ(0x01000000u, info.start);
  EXPECT_EQ(0x00400000u, info.len);
  EXPECT_EQ(0, info.docsis_platform);
}

}  // namespace
