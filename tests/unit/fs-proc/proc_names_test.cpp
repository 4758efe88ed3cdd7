// The /proc tree's name rules and children's order, and proc's mount options, natively over
// hand-made entries and a fake pid namespace.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <vorex/errno.h>
#include <vorex/pid.h>
#include <vorex/seq_file.h>

#include "fs/proc/internal.h"
#include "kernel_fixture.h"

// The tree's root, as the kernel's entry code defines it: its own parent, with inode operations.
static const struct inode_operations root_iops = {};
// Defined by the test and rebuilt in SetUp before each test, so entries one test inserts under it
// never reach the next.
struct proc_dir_entry proc_root;

namespace {

// One calloc block holds the entry and, right after it, its name in inline_name, so a single free
// releases both; calloc leaves parent, proc_iops and every other unset field zero.
struct proc_dir_entry *make_entry(const char *name, umode_t mode = S_IFREG | 0444) {
  size_t len = strlen(name);
  auto *de = static_cast<struct proc_dir_entry *>(calloc(1, sizeof(struct proc_dir_entry) + len + 1));
  memcpy(de->inline_name, name, len + 1);
  de->name = de->inline_name;
  // namelen is a u8, so this helper is only used here with names of 255 bytes or fewer.
  de->namelen = (u8)len;
  de->mode = mode;
  de->subdir = RB_ROOT;
  return de;
}

// Walks the subdir tree from pde_subdir_first through pde_subdir_next, so the names come out in
// the tree's own order, which ChildrenByLengthThenBytes checks.
std::vector<std::string> children(struct proc_dir_entry *dir) {
  std::vector<std::string> out;
  for (struct proc_dir_entry *de = pde_subdir_first(dir); de; de = pde_subdir_next(de)) out.push_back(de->name);
  return out;
}

class ProcNames : public ::testing::Test {
 protected:
  // proc_root points to itself as parent, and namelen 5 matches the five bytes of "/proc".
  void SetUp() override {
    fixture::reset();
    proc_root = {};
    proc_root.low_ino = 1;
    proc_root.mode = S_IFDIR | 0555;
    proc_root.nlink = 2;
    proc_root.proc_iops = &root_iops;
    proc_root.parent = &proc_root;
    proc_root.subdir = RB_ROOT;
    proc_root.namelen = 5;
    proc_root.name = "/proc";
  }
};

}  // namespace

// From the cases, a plain decimal with no leading zero is refused up to "4294967279", while
// "4294967280", "042", "00" and "42x" pass; each refusal must also log the "by hand" line, and
// each pass must not.
TEST_F(ProcNames, NumbersAtTheRootAreRefused) {
  static const struct {
    const char *name;
    bool refused;
  } cases[] = {
      {"42", true},          {"0", true},           {"4294967279", true}, {"042", false},
      {"42x", false},        {"4294967295", false}, {"00", false},        {"self", false},
      {"429496728", true},   {"4294967280", false},
  };
  for (const auto &c : cases) {
    fixture::clear_log();
    int err = proc_check_new_name(&proc_root, c.name, (unsigned int)strlen(c.name));
    EXPECT_EQ(c.refused ? -EINVAL : 0, err) << c.name;
    bool warned = fixture::log().find(std::string("create '/proc/") + c.name + "' by hand") != std::string::npos;
    EXPECT_EQ(c.refused, warned) << c.name;
  }
  // Inside a directory a number is an ordinary name.
  struct proc_dir_entry *dir = make_entry("sub", S_IFDIR | 0555);
  // This directory has a parent other than the root and has inode operations, so "42" is an
  // ordinary name here.
  dir->parent = &proc_root;
  dir->proc_iops = &root_iops;
  EXPECT_EQ(0, proc_check_new_name(dir, "42", 2));
  free(dir);
}

// 255 bytes is the longest name accepted; 256 and 0 are both refused, and the log names the
// length.
TEST_F(ProcNames, LengthOfTheLastComponent) {
  std::string longest(255, 'n'), too_long(256, 'n');
  EXPECT_EQ(0, proc_check_new_name(&proc_root, longest.c_str(), 255));
  fixture::clear_log();
  EXPECT_EQ(-EINVAL, proc_check_new_name(&proc_root, too_long.c_str(), 256));
  EXPECT_NE(std::string::npos, fixture::log().find("name len 256"));
  fixture::clear_log();
  EXPECT_EQ(-EINVAL, proc_check_new_name(&proc_root, "", 0));
  EXPECT_NE(std::string::npos, fixture::log().find("name len 0"));
}

TEST_F(ProcNames, PermanentlyEmptyDirectoryTakesNoChildren) {
  // Having no proc_iops is what separates this directory from the one in
  // NumbersAtTheRootAreRefused that accepted a child.
  struct proc_dir_entry *mount_point = make_entry("nfsd", S_IFDIR | 0555);  // no inode operations
  mount_point->parent = &proc_root;
  fixture::clear_log();
  EXPECT_EQ(-EINVAL, proc_check_new_name(mount_point, "x", 1));
  EXPECT_NE(std::string::npos, fixture::log().find("attempt to add to permanently empty directory"));
  free(mount_point);
}

// Shorter names come first and equal lengths are ordered by bytes, so "b" precedes "aa" although
// 'a' < 'b'.
TEST_F(ProcNames, ChildrenByLengthThenBytes) {
  static const struct {
    std::vector<std::string> added, listed;
  } cases[] = {
      {{"bb", "a", "ccc"}, {"a", "bb", "ccc"}},
      {{"b", "aa"}, {"b", "aa"}},
      {{"zz", "ab", "aa", "b"}, {"b", "aa", "ab", "zz"}},
  };
  for (const auto &c : cases) {
    struct proc_dir_entry *dir = make_entry("d", S_IFDIR | 0555);
    std::vector<struct proc_dir_entry *> made;
    for (const auto &n : c.added) {
      made.push_back(make_entry(n.c_str()));
      EXPECT_TRUE(pde_subdir_insert(dir, made.back()));
    }
    EXPECT_EQ(c.listed, children(dir));
    // A second entry of a taken name is refused and the first stays.
    struct proc_dir_entry *dup = make_entry(c.added[0].c_str());
    EXPECT_FALSE(pde_subdir_insert(dir, dup));
    // pde_subdir_find takes the length explicitly; the first entry of the name must still be the
    // one in the tree.
    EXPECT_EQ(made[0], pde_subdir_find(dir, c.added[0].c_str(), (unsigned int)c.added[0].size()));
    EXPECT_EQ(nullptr, pde_subdir_find(dir, "missing", 7));
    free(dup);
    for (auto *de : made) free(de);
    free(dir);
  }
}

TEST_F(ProcNames, PathsResolveThroughExistingDirectories) {
  struct proc_dir_entry *tty = make_entry("tty", S_IFDIR | 0555);
  tty->proc_iops = &root_iops;
  ASSERT_TRUE(pde_subdir_insert(&proc_root, tty));
  struct proc_dir_entry *dir = nullptr;
  const char *last = nullptr;
  // The path is split at its last '/': dir becomes the entry for "tty" and last points at
  // "drivers".
  EXPECT_EQ(0, xlate_proc_name("tty/drivers", &dir, &last));
  EXPECT_EQ(tty, dir);
  EXPECT_STREQ("drivers", last);
  dir = nullptr;
  fixture::clear_log();
  EXPECT_EQ(-ENOENT, xlate_proc_name("nope/x", &dir, &last));
  EXPECT_NE(std::string::npos, fixture::log().find("name 'nope/x'"));
  // Unlinked before free so proc_root's tree never holds a freed node for the rest of this test.
  rb_erase(&tty->subdir_node, &proc_root.subdir);
  free(tty);
}

// ---- Mount options ------------------------------------------------------------------------------

namespace {

// Gives proc_show_pid_options a 128-byte stack buffer and returns only the m.count bytes it wrote.
std::string shown(const struct pid_namespace &ns) {
  struct seq_file m = {};
  char buf[128];
  m.buf = buf;
  m.size = sizeof(buf);
  proc_show_pid_options(&m, &ns);
  return std::string(buf, m.count);
}

int parse(const char *options, struct pid_namespace *ns) {
  // proc_parse_options takes a writable char *, so it gets a copy rather than the string literal.
  std::string copy = options;
  return proc_parse_options(copy.data(), ns);
}

}  // namespace

TEST_F(ProcNames, OptionsParsedAndShown) {
  struct pid_namespace ns = {};
  // A result of 1 means accepted; the empty string changes nothing, so nothing is shown.
  EXPECT_EQ(1, parse("", &ns));
  EXPECT_EQ("", shown(ns));
  EXPECT_EQ(1, parse("hidepid=2,gid=5", &ns));
  // Each shown option starts with a comma, and gid is shown before hidepid whatever the input
  // order.
  EXPECT_EQ(",gid=5,hidepid=2", shown(ns));
  // Empty pieces between commas are skipped; hidepid=0 drops out of the shown text while gid=5
  // from the previous parse remains.
  EXPECT_EQ(1, parse(",,hidepid=0,", &ns));
  EXPECT_EQ(",gid=5", shown(ns));
}

TEST_F(ProcNames, BadOptionsAreRefusedWithTheirMessage) {
  static const struct {
    const char *options, *message;
  } cases[] = {
      {"hidepid=3", "proc: hidepid value must be between 0 and 2."},
      {"hidepid=-1", "proc: unrecognized mount option \"hidepid=-1\" or missing value"},
      {"mode=1", "proc: unrecognized mount option \"mode=1\" or missing value"},
      {"gid", "proc: unrecognized mount option \"gid\" or missing value"},
  };
  for (const auto &c : cases) {
    struct pid_namespace ns = {};
    fixture::clear_log();
    // A result of 0 means refused; an out-of-range hidepid has its own message, while a negative
    // one, an unknown key or a missing value gets the general one.
    EXPECT_EQ(0, parse(c.options, &ns)) << c.options;
    EXPECT_NE(std::string::npos, fixture::log().find(c.message)) << c.options << ": " << fixture::log();
  }
}

// A refused string changes nothing, even where its first pieces were good.
TEST_F(ProcNames, RefusedOptionsLeaveTheNamespaceAlone) {
  struct pid_namespace ns = {};
  // Non-default values are set first so the later checks can tell whether a refused string wrote
  // any of its good pieces.
  ASSERT_EQ(1, parse("gid=7,hidepid=1", &ns));
  static const char *const refused[] = {"gid=5,bogus", "hidepid=2,hidepid=3", "gid=9,hidepid=x"};
  for (const char *options : refused) {
    EXPECT_EQ(0, parse(options, &ns)) << options;
    EXPECT_EQ(7u, ns.pid_gid.val) << options;
    EXPECT_EQ(1, ns.hide_pid) << options;
  }
}
