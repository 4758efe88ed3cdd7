// kernfs names: the hash (against values worked out by hand from its definition), the order of
// siblings whose hashes collide, and relative paths and link texts on a hand-built tree.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <vorex/errno.h>
#include <vorex/kernfs.h>

#include "fs/kernfs/kernfs-internal.h"

namespace {

const void *tag(uintptr_t v) { return reinterpret_cast<const void *>(v); }

TEST(KernfsHash, KnownValues) {
  // The multiplier's inverse modulo 2^31 as a tag makes the empty name hash to 1 before the
  // reserved positions are stepped over, and its multiple to 0x7fffffff.
  const uintptr_t inv = 0x6bb34377;
  const struct {
    const char *name;
    uintptr_t ns;
    unsigned int want;
  } cases[] = {
      {"", 0, 2},                              // 0 is "."
      {"", inv, 3},                            // 1 is ".."
      {"", (inv * 0x7fffffffull) % (1ull << 31), 0x7ffffffe},  // the end of a listing
      {"sysfs", 0, 0x0cf26fa4},
      {"\xff", 0, 0x6285ea23},                 // 0xff taken as -1 (unsigned: 0x28b30af3)
      {"\xe9t\xe9", 0, 0x25597965},            // (unsigned: 0x16db1c85)
  };
  for (const auto &c : cases) EXPECT_EQ(c.want, kernfs_name_hash(c.name, tag(c.ns))) << c.name << " " << c.ns;
}

// Names of 1 to 12 bytes, ASCII letters and bytes 0x80..0xff mixed.
std::vector<std::string> generated_names(size_t n) {
  std::mt19937 rng(93);
  std::vector<std::string> names;
  for (size_t i = 0; i < n; i++) {
    std::string s(1 + rng() % 12, ' ');
    for (char &c : s) c = (rng() & 1) ? (char)('a' + rng() % 26) : (char)(0x80 + rng() % 128);
    names.push_back(s);
  }
  return names;
}

TEST(KernfsHash, NeverAReservedPositionAndCollisionsOrderByTagThenBytes) {
  std::unordered_map<unsigned int, std::string> seen;
  std::string first, second;
  for (const std::string &name : generated_names(100000)) {
    unsigned int h = kernfs_name_hash(name.c_str(), nullptr);
    ASSERT_TRUE(h > 1 && h < 0x7fffffff) << h;
    auto [it, fresh] = seen.emplace(h, name);
    if (!fresh && first.empty() && it->second != name) {
      first = it->second;
      second = name;
    }
  }
  ASSERT_FALSE(first.empty()) << "no collision among the generated names";
  unsigned int h = kernfs_name_hash(first.c_str(), nullptr);

  struct kernfs_node kn = {};
  kn.hash = h;
  kn.name = second.c_str();
  int bytes = memcmp(first.c_str(), second.c_str(), std::min(first.size(), second.size()) + 1);
  EXPECT_EQ(bytes < 0, kernfs_name_compare(h, first.c_str(), nullptr, &kn) < 0);
  EXPECT_NE(0, kernfs_name_compare(h, first.c_str(), nullptr, &kn));
  // The tag decides before the name does.
  kn.ns = tag(0x2000);
  EXPECT_LT(kernfs_name_compare(h, "zzz", tag(0x1000), &kn), 0);
  EXPECT_GT(kernfs_name_compare(h, "", tag(0x3000), &kn), 0);
  // Bytes compare unsigned: 0x80 sorts after every ASCII letter.
  kn.ns = nullptr;
  kn.name = "z";
  EXPECT_GT(kernfs_name_compare(h, "\x80", nullptr, &kn), 0);
}

// A hierarchy built by hand; its nodes carry only what names need.
struct Tree : ::testing::Test {
  struct kernfs_root root = {};
  std::vector<struct kernfs_node *> nodes;
  struct kernfs_node *top;

  void SetUp() override {
    top = node(nullptr, "", KERNFS_DIR);
    root.kn = top;
  }
  void TearDown() override {
    for (auto *n : nodes) delete n;
  }
  struct kernfs_node *node(struct kernfs_node *parent, const char *name, unsigned type) {
    auto *kn = new kernfs_node{};
    kn->parent = parent;
    kn->name = name;
    kn->flags = (unsigned short)type;
    if (type == KERNFS_DIR) kn->dir.root = &root;
    nodes.push_back(kn);
    return kn;
  }
};

TEST_F(Tree, PathFromNode) {
  auto *a = node(top, "a", KERNFS_DIR);
  auto *b = node(a, "b", KERNFS_DIR);
  auto *c = node(a, "c", KERNFS_DIR);
  auto *file = node(c, "file", KERNFS_FILE);
  auto *top_file = node(a, "top", KERNFS_FILE);
  char buf[64];

  EXPECT_EQ(1, kernfs_path_from_node(b, b, buf, sizeof(buf)));
  EXPECT_STREQ("/", buf);
  EXPECT_EQ(7, kernfs_path_from_node(top_file, b, buf, sizeof(buf)));
  EXPECT_STREQ("/../top", buf);
  EXPECT_EQ(10, kernfs_path_from_node(file, b, buf, sizeof(buf)));
  EXPECT_STREQ("/../c/file", buf);
  EXPECT_EQ(9, kernfs_path_from_node(file, nullptr, buf, sizeof(buf)));
  EXPECT_STREQ("/a/c/file", buf);
  EXPECT_STREQ("/a/c/file", kernfs_path(file, buf, sizeof(buf)));
  EXPECT_EQ(9u, kernfs_path_len(file));

  // Too short: the full length comes back and only the "/.." parts are written.
  char small[6];
  memset(small, '#', sizeof(small));
  EXPECT_EQ(10, kernfs_path_from_node(file, b, small, sizeof(small)));
  EXPECT_STREQ("/..", small);
  EXPECT_EQ(nullptr, kernfs_path(file, small, 4));

  // Nodes of two hierarchies share no path.
  struct kernfs_root other_root = {};
  struct kernfs_node other = {};
  other.name = "";
  other.flags = KERNFS_DIR;
  other.dir.root = &other_root;
  other_root.kn = &other;
  EXPECT_EQ(-1, kernfs_path_from_node(file, &other, buf, sizeof(buf)));
}

TEST_F(Tree, LinkText) {
  auto *a = node(top, "a", KERNFS_DIR);
  auto *b = node(a, "b", KERNFS_DIR);
  auto *c = node(a, "c", KERNFS_DIR);
  auto *d = node(c, "d", KERNFS_DIR);
  auto *sib = node(b, "sibling", KERNFS_FILE);
  std::vector<char> buf(KERNFS_PAGE);

  const struct {
    struct kernfs_node *parent, *target;
    int ret;
    const char *text;
  } cases[] = {
      {b, d, 0, "../c/d"},         // /a/b/l -> /a/c/d
      {b, sib, 0, "sibling"},      // a file beside the link
      {b, top, -EINVAL, ""},       // the root has no name to write
      {top, d, 0, "a/c/d"},
      {d, b, 0, "../../b"},
  };
  for (const auto &c : cases) {
    std::fill(buf.begin(), buf.end(), 0);
    EXPECT_EQ(c.ret, kernfs_get_target_path(c.parent, c.target, buf.data())) << c.text;
    if (!c.ret) {
      EXPECT_STREQ(c.text, buf.data());
    }
  }

  // A text of 4096 bytes leaves no room for its NUL; one byte less fits.
  std::string long_name(4096 - 2, 'x');  // "a/" + name
  auto *far = node(a, long_name.c_str(), KERNFS_FILE);
  std::fill(buf.begin(), buf.end(), 0);
  EXPECT_EQ(-ENAMETOOLONG, kernfs_get_target_path(top, far, buf.data()));
  std::string fits(4096 - 3, 'y');
  auto *near = node(a, fits.c_str(), KERNFS_FILE);
  std::fill(buf.begin(), buf.end(), 0);
  EXPECT_EQ(0, kernfs_get_target_path(top, near, buf.data()));
  EXPECT_EQ(4095u, strlen(buf.data()));
}

}  // namespace
