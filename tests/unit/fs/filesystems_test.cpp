// The file-system type registry natively: registration rules, look-ups with module requests and
// subtypes, the list text and sysfs(2)'s answers.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/module.h>
#include <vorex/seq_file.h>

#include "kernel_fixture.h"

// The module loader, as this test wants it: the aliases asked for, and a type that appears
// when its module is "loaded".
static std::vector<std::string> g_requests;
static struct file_system_type *g_loads = nullptr;
static int g_request_answer = -ENOENT;
int __request_module(bool, const char *fmt, ...) {
  char buf[128];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  g_requests.push_back(buf);
  if (g_request_answer == 0 && g_loads) {
    EXPECT_EQ(0, register_filesystem(g_loads));
    g_loads = nullptr;
  }
  return g_request_answer;
}

// Module references: counted, and refused for a module that is going away.
static struct module *const kGoingModule = reinterpret_cast<struct module *>(0x1000);
static struct module *const kLiveModule = reinterpret_cast<struct module *>(0x2000);
static int g_module_refs = 0;
bool try_module_get(struct module *mod) {
  if (mod == kGoingModule) return false;
  if (mod) g_module_refs++;
  return true;
}
void module_put(struct module *mod) {
  if (mod) g_module_refs--;
}

namespace {

// /proc/filesystems as a program reads it, `chunk` bytes at a time.
std::string read_proc_filesystems(size_t chunk) {
  struct file file = {};
  EXPECT_EQ(0, single_open(&file, filesystems_proc_show, nullptr));
  std::string out;
  std::vector<char> buf(chunk);
  for (ssize_t n; (n = seq_read(&file, buf.data(), chunk, &file.f_pos)) > 0;) out.append(buf.data(), (size_t)n);
  single_release(nullptr, &file);
  return out;
}

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture::reset();
    g_requests.clear();
    g_loads = nullptr;
    g_request_answer = -ENOENT;
    g_module_refs = 0;
  }
  void TearDown() override {
    for (auto *t : registered_) unregister_filesystem(t);
    EXPECT_EQ(0, sys_sysfs(3, 0, 0)) << "types left registered";
    EXPECT_EQ(0, g_module_refs);
  }
  struct file_system_type *make(const char *name, int flags = 0, struct module *owner = nullptr) {
    types_.push_back(std::make_unique<file_system_type>());
    auto *t = types_.back().get();
    t->name = name;
    t->fs_flags = flags;
    t->owner = owner;
    return t;
  }
  struct file_system_type *add(const char *name, int flags = 0, struct module *owner = nullptr) {
    auto *t = make(name, flags, owner);
    EXPECT_EQ(0, register_filesystem(t)) << name;
    registered_.push_back(t);
    return t;
  }
  std::vector<std::unique_ptr<file_system_type>> types_;
  std::vector<struct file_system_type *> registered_;
};

TEST_F(Registry, RegistrationRefusesDuplicatesAndUnknownRemovals) {
  auto *first = add("alpha");
  auto *last = add("beta");

  // Same name, other record: refused, the first stays and is still found.
  auto *twin = make("alpha");
  EXPECT_EQ(-EBUSY, register_filesystem(twin));
  struct file_system_type *found = get_fs_type("alpha");
  EXPECT_EQ(first, found);
  put_filesystem(found);
  EXPECT_EQ(nullptr, twin->next);

  // The same record twice: refused through its next link, and for the last type (whose link is
  // empty) through its name.
  EXPECT_EQ(-EBUSY, register_filesystem(first));
  EXPECT_EQ(-EBUSY, register_filesystem(last));
  EXPECT_EQ(2, sys_sysfs(3, 0, 0));
  EXPECT_EQ(last, first->next);

  EXPECT_EQ(-EINVAL, unregister_filesystem(twin));
  // Removing the first keeps the rest linked; the removed record can come back at the end.
  EXPECT_EQ(0, unregister_filesystem(first));
  EXPECT_EQ(nullptr, first->next);
  EXPECT_EQ(-EINVAL, unregister_filesystem(first));
  EXPECT_EQ(0, register_filesystem(first));
  EXPECT_EQ(1, sys_sysfs(1, reinterpret_cast<unsigned long>("alpha"), 0));
  // A dotted name could never be looked up.
  fixture::reset();
  EXPECT_EQ(-EINVAL, register_filesystem(make("fuse.x")));
  EXPECT_EQ(1, fixture::warnings());
}

TEST_F(Registry, LookupRequestsTheModuleAndChecksSubtypes) {
  struct Case {
    const char *name;
    int flags;          // of the type the module registers
    bool found;
  } cases[] = {
      {"fuse.sshfs", FS_HAS_SUBTYPE, true},
      {"fuse.sshfs", 0, false},
      {"ext4.", FS_HAS_SUBTYPE, true},
      {"ext4.", FS_REQUIRES_DEV, false},
      {"ext4", FS_REQUIRES_DEV, true},
  };
  for (const auto &c : cases) {
    std::string type(c.name, strcspn(c.name, "."));
    SCOPED_TRACE(std::string(c.name) + " flags " + std::to_string(c.flags));
    g_requests.clear();
    auto *t = make(strdup(type.c_str()), c.flags, kLiveModule);
    g_loads = t;
    g_request_answer = 0;
    struct file_system_type *got = get_fs_type(c.name);
    ASSERT_EQ(1u, g_requests.size());
    EXPECT_EQ("fs-" + type, g_requests[0]);
    EXPECT_EQ(c.found ? t : nullptr, got);
    EXPECT_EQ(c.found ? 1 : 0, g_module_refs);
    if (got) put_filesystem(got);
    // Registered now: a second look-up asks for no module.
    got = get_fs_type(type.c_str());
    EXPECT_EQ(t, got);
    EXPECT_EQ(1u, g_requests.size());
    put_filesystem(got);
    EXPECT_EQ(0, unregister_filesystem(t));
    free(const_cast<char *>(t->name));
  }

  // A failed request looks no further; a type whose module is going away is not handed out.
  g_request_answer = -ENOENT;
  EXPECT_EQ(nullptr, get_fs_type("nfs4"));
  EXPECT_EQ("fs-nfs4", g_requests.back());
  add("dying", 0, kGoingModule);
  EXPECT_EQ(nullptr, __get_fs_type("dying", 5));
  EXPECT_EQ(nullptr, __get_fs_type("dyingx", 5));  // length counts, but so does the name's end
}

TEST_F(Registry, ListTextStopsOnALineBelowTheLimit) {
  static char names[300][24];
  for (int i = 0; i < 300; i++) {
    snprintf(names[i], sizeof(names[i]), "testtype%03d", i);
    add(names[i], i % 3 == 0 ? FS_REQUIRES_DEV : 0);
  }
  std::string page(4096 + 256, '\x7f');
  int len = get_filesystem_list(page.data());
  ASSERT_GT(len, 4016 - 20);
  ASSERT_LT(len, 4016 + 20);  // the last line may start below the limit and end above it
  EXPECT_EQ('\n', page[len - 1]);
  EXPECT_EQ('\0', page[len]);
  // The lines are the registration order, "nodev" only for types without a device.
  std::string want;
  for (int i = 0; want.size() < 4016; i++) want += std::string(i % 3 == 0 ? "" : "nodev") + "\t" + names[i] + "\n";
  EXPECT_EQ(want, page.substr(0, len));
  EXPECT_EQ(want.size(), (size_t)len);

  // /proc/filesystems shows every type, in the same form, read in large or one-byte pieces.
  std::string all;
  for (int i = 0; i < 300; i++) all += std::string(i % 3 == 0 ? "" : "nodev") + "\t" + names[i] + "\n";
  for (size_t chunk : {size_t{4096}, size_t{1}}) {
    SCOPED_TRACE("reads of " + std::to_string(chunk));
    EXPECT_EQ(all, read_proc_filesystems(chunk));
  }
}

TEST_F(Registry, SysfsOptions) {
  add("ramfs");
  add("ext4", FS_REQUIRES_DEV, kLiveModule);
  add("gone", 0, kGoingModule);
  auto ul = [](const void *p) { return reinterpret_cast<unsigned long>(p); };

  // Option 1: position by exact name.
  EXPECT_EQ(0, sys_sysfs(1, ul("ramfs"), 0));
  EXPECT_EQ(1, sys_sysfs(1, ul("ext4"), 0));
  EXPECT_EQ(-EINVAL, sys_sysfs(1, ul("ext"), 0));
  EXPECT_EQ(-EINVAL, sys_sysfs(1, ul("ext4x"), 0));
  char bad_name[8] = "ramfs";
  fixture::user_bad = bad_name;
  fixture::user_bad_len = sizeof(bad_name);
  EXPECT_EQ(-EFAULT, sys_sysfs(1, ul(bad_name), 0));

  // Option 2: the name at an index, with its terminator; the module reference is given back.
  char out[16];
  memset(out, 'x', sizeof(out));
  EXPECT_EQ(0, sys_sysfs(2, 1, ul(out)));
  EXPECT_EQ(0, memcmp(out, "ext4\0x", 6));
  EXPECT_EQ(0, g_module_refs);
  EXPECT_EQ(-EINVAL, sys_sysfs(2, 3, ul(out)));   // index = count
  EXPECT_EQ(-EINVAL, sys_sysfs(2, 2, ul(out)));   // its module is going away
  fixture::user_bad = out;
  fixture::user_bad_len = sizeof(out);
  EXPECT_EQ(-EFAULT, sys_sysfs(2, 0, ul(out)));
  EXPECT_EQ(0, g_module_refs);
  fixture::user_bad = nullptr;

  EXPECT_EQ(3, sys_sysfs(3, 0, 0));
  EXPECT_EQ(-EINVAL, sys_sysfs(0, 0, 0));
  EXPECT_EQ(-EINVAL, sys_sysfs(4, 0, 0));
}

}  // namespace
