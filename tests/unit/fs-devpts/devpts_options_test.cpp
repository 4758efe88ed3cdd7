// devpts mount options: what a mount line parses to, how the instance shows in the mount tables,
// and a refused remount leaving the instance as it was.
#include <gtest/gtest.h>

#include <string>

#include <vorex/errno.h>

#include "fs/devpts/internal.h"
#include "kernel_fixture.h"

namespace {

// Parses a mount's options; the show form on success, "" and the error otherwise.
std::pair<int, std::string> mount_line(const char *options, bool initial_ns = true,
                                       struct pts_mount_opts *out = nullptr) {
  std::string copy(options);
  struct pts_mount_opts opts = {};
  int err = devpts_parse_options(copy.data(), PARSE_MOUNT, initial_ns, &opts);
  if (out) *out = opts;
  if (err) return {err, ""};
  char buf[128];
  devpts_format_options(&opts, buf, sizeof(buf));
  return {0, buf};
}

TEST(DevptsOptions, MountLines) {
  const struct {
    const char *options;
    int err;
    const char *shown;
  } cases[] = {
      {"", 0, ",mode=600,ptmxmode=000"},
      {"max=10", 0, ",mode=600,ptmxmode=000,max=10"},
      {"max=1048576", 0, ",mode=600,ptmxmode=000"},  // the ceiling itself is not shown
      {"max=0", 0, ",mode=600,ptmxmode=000,max=0"},
      {"max=1048577", -EINVAL, ""},
      {"max=-1", -EINVAL, ""},
      {"gid=5,mode=620", 0, ",gid=5,mode=620,ptmxmode=000"},
      {"uid=1000,gid=5,mode=620,ptmxmode=666", 0, ",uid=1000,gid=5,mode=620,ptmxmode=666"},
      {",,newinstance,,mode=17777", 0, ",mode=7777,ptmxmode=000"},  // masked to 07777
      {"uid=010", 0, ",uid=10,mode=600,ptmxmode=000"},              // ids are decimal
      {"uid=4294967295", -EINVAL, ""},                              // no such id
      {"uid=x", -EINVAL, ""},
      {"mode=9", -EINVAL, ""},
      {"ptmxmode=", -EINVAL, ""},
      {"bogus", -EINVAL, ""},
  };
  for (const auto &c : cases) {
    auto got = mount_line(c.options);
    EXPECT_EQ(c.err, got.first) << c.options;
    EXPECT_EQ(c.shown, got.second) << c.options;
  }
}

TEST(DevptsOptions, UnknownWordIsLoggedOnlyForUnknownWords) {
  fixture::clear_log();
  EXPECT_EQ(-EINVAL, mount_line("bogus").first);
  EXPECT_NE(std::string::npos, fixture::log().find("devpts: called with bogus options\n"));
  fixture::clear_log();
  EXPECT_EQ(-EINVAL, mount_line("max=x").first);
  EXPECT_EQ(std::string::npos, fixture::log().find("bogus"));
}

TEST(DevptsOptions, ReserveComesFromTheMountersNamespace) {
  struct pts_mount_opts opts;
  mount_line("", true, &opts);
  EXPECT_EQ(1, opts.reserve);
  mount_line("", false, &opts);
  EXPECT_EQ(0, opts.reserve);
  // A remount keeps it, whatever namespace the caller is in.
  opts.reserve = 1;
  std::string data = "mode=620";
  EXPECT_EQ(0, devpts_reparse_options(data.data(), &opts));
  EXPECT_EQ(1, opts.reserve);
  EXPECT_EQ(0620, opts.mode);
}

TEST(DevptsOptions, RefusedRemountChangesNothing) {
  struct pts_mount_opts opts;
  ASSERT_EQ(0, mount_line("gid=5,mode=620,ptmxmode=666,max=7", true, &opts).first);
  const struct pts_mount_opts before = opts;
  for (const char *bad : {"mode=600,bogus", "ptmxmode=000,max=1048577", "uid=1,gid=x"}) {
    std::string data = bad;
    EXPECT_EQ(-EINVAL, devpts_reparse_options(data.data(), &opts)) << bad;
    EXPECT_EQ(0, memcmp(&before, &opts, sizeof(opts))) << bad;
  }
  // A good remount starts again from the defaults.
  std::string data = "ptmxmode=640";
  EXPECT_EQ(0, devpts_reparse_options(data.data(), &opts));
  char buf[128];
  devpts_format_options(&opts, buf, sizeof(buf));
  EXPECT_STREQ(",mode=600,ptmxmode=640", buf);
}

}  // namespace
