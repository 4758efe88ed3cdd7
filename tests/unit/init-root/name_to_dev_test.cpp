// Root device names over a small fake disk registry: sda (8:0) with partitions sda1 (8:1) and
// sda2 (8:2), and mmcblk0 (179:0) with partition mmcblk0p1 (179:1).
#include <gtest/gtest.h>
#include <strings.h>

#include <cstring>
#include <string>

#include "kernel_fixture.h"
#include <vorex/genhd.h>
#include <vorex/root_dev.h>

namespace {

struct FakePart {
  const char *disk;
  int partno;
  dev_t dev;
  const char *uuid;
};
const FakePart kParts[] = {
    {"sda", 0, MKDEV(8, 0), nullptr},
    {"sda", 1, MKDEV(8, 1), "0a1b2c3d-01"},
    {"sda", 2, MKDEV(8, 2), "0a1b2c3d-02"},
    {"mmcblk0", 0, MKDEV(179, 0), nullptr},
    {"mmcblk0", 1, MKDEV(179, 1), "99aa-01"},
};

std::string registered_name(const FakePart &p) {
  std::string n = p.disk;
  if (p.partno) {
    if (isdigit((unsigned char)n.back())) n += "p";
    n += std::to_string(p.partno);
  }
  return n;
}

}  // namespace

// The block layer's side of the lookups, answered from the table.
dev_t blk_lookup_devt(const char *name, int partno) {
  for (const FakePart &p : kParts) {
    if (partno == 0 && registered_name(p) == name) return p.dev;
    if (partno > 0 && !strcmp(p.disk, name) && p.partno == partno) return p.dev;
  }
  return 0;
}

dev_t blk_lookup_partuuid(const char *uuid, size_t len, int offset) {
  for (const FakePart &p : kParts) {
    if (!p.uuid || strncasecmp(p.uuid, uuid, len) != 0) continue;
    if (!offset) return p.dev;
    for (const FakePart &q : kParts)
      if (!strcmp(q.disk, p.disk) && q.partno == p.partno + offset) return q.dev;
    return 0;
  }
  return 0;
}

namespace {

class NameToDev : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture::reset();
    fixture::clear_log();
    root_wait = 0;
  }
};

TEST_F(NameToDev, AcceptedAndRejectedForms) {
  const struct {
    const char *name;
    dev_t dev;
  } cases[] = {
      {"8:1", MKDEV(8, 1)},
      {"0801", MKDEV(8, 1)},
      {"/dev/sda1", MKDEV(8, 1)},
      {"8:1:5", MKDEV(8, 1)},         // the offset is read and ignored
      {"4095:1048575", MKDEV(4095, 1048575)},
      {"4096:0", 0},                   // major wider than 12 bits
      {"8:1048576", 0},                // minor wider than 20 bits
      {"8:1x", 0},
      {"0801x", 0},
      {"/dev/nfs", Root_NFS},
      {"/dev/ram", Root_RAM0},
      {"/dev/ram0", 0},
      {"/dev/sda", MKDEV(8, 0)},
      {"/dev/sda3", 0},
      {"/dev/sda01", 0},               // a partition number does not start with 0
      {"/dev/mmcblk0p1", MKDEV(179, 1)},
      {"/dev/sdb1", 0},
      {"/dev/0123456789012345678901234567890123", 0},  // longer than 31 characters
      {"PARTUUID=0A1B2C3D-01", MKDEV(8, 1)},          // case is ignored
      {"PARTUUID=0a1b2c3d-01/PARTNROFF=1", MKDEV(8, 2)},
      {"PARTUUID=0a1b2c3d-02/PARTNROFF=-1", MKDEV(8, 1)},
      {"PARTUUID=0a1b2c3d-02/PARTNROFF=1", 0},        // no partition 3
      {"PARTUUID=ffff", 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.dev, name_to_dev_t(c.name)) << c.name;
  }
  EXPECT_EQ("", fixture::log()) << "well-formed names are looked up silently";
}

TEST_F(NameToDev, InvalidPartuuidFormsDisableRootwait) {
  const char *invalid[] = {"PARTUUID=0a1b2c3d-01/FOO=1", "PARTUUID=0a1b2c3d-01/PARTNROFF=1x", "PARTUUID=",
                           "PARTUUID=/PARTNROFF=1"};
  const std::string msg = "VFS: PARTUUID= is invalid.\nExpected PARTUUID=<valid-uuid-id>[/PARTNROFF=%d]\n";
  for (const char *name : invalid) {
    fixture::clear_log();
    root_wait = 1;
    EXPECT_EQ(0u, name_to_dev_t(name)) << name;
    EXPECT_EQ(msg + "Disabling rootwait; root= is invalid.\n", fixture::log()) << name;
    EXPECT_EQ(0, root_wait) << name;
  }
  // Without "rootwait" only the form is complained about.
  fixture::clear_log();
  EXPECT_EQ(0u, name_to_dev_t("PARTUUID=0a1b2c3d-01/FOO=1"));
  EXPECT_EQ(msg, fixture::log());
}

}  // namespace
