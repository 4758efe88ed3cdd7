// Parameter files: building a module's "parameters" group, reading and writing one file, and
// the directories of the kernel's own parameters.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kernel_fixture.h"
#include <vorex/errno.h>
#include "kernel/params_sysfs.h"
#include "sysfs_support.h"

namespace {

int num_a = 42;
bool flag_b = true;
int hidden;
unsigned int wonly;
const kernel_param_ops no_get_set = {0, nullptr, nullptr, nullptr};
const kernel_param mod_params[] = {
    {"a", nullptr, &param_ops_int, 0644, -1, 0, {&num_a}},
    {"b", nullptr, &param_ops_bool, 0444, -1, 0, {&flag_b}},
    {"hidden", nullptr, &param_ops_int, 0, -1, 0, {&hidden}},
    {"wonly", nullptr, &param_ops_uint, 0200, -1, 0, {&wonly}},
    {"opaque", nullptr, &no_get_set, 0644, -1, 0, {nullptr}},
};

// Natively there is no linked parameter table: the kernel's records are assembled by the image's
// linker script (the in-kernel boot-registry suite checks that table). This slice of it holds
// the records the directory checks below look at, with the kernel's names and modes.
bool nb;
int ni;
unsigned int nu;
char *ns;
#define REC(name, ops, perm, arg) {name, nullptr, ops, perm, -1, 0, {arg}}
[[gnu::used, gnu::section("__param")]] const kernel_param builtin_slice[] = {
    REC("initcall_debug", &param_ops_bool, 0644, &nb),
    REC("crash_kexec_post_notifiers", &param_ops_bool, 0644, &nb),
    REC("panic_on_warn", &param_ops_int, 0644, &ni),
    REC("pause_on_oops", &param_ops_int, 0644, &ni),
    REC("panic", &param_ops_int, 0644, &ni),
    REC("irqtime", &param_ops_int, 0400, &ni),
    REC("module_blacklist", &param_ops_charp, 0400, &ns),
    REC("nomodule", &param_ops_bint, 0, &ni),
    REC("ignore_rlimit_data", &param_ops_bool, 0644, &nb),
    REC("cifs.enable_oplocks", &param_ops_bool, 0644, &nb),
    REC("cifs.cifs_max_pending", &param_ops_uint, 0644, &nu),
    REC("cifs.cifs_min_small", &param_ops_uint, 0, &nu),
    {"fb.lockless_register_fb", nullptr, &param_ops_bool, 0400, -1, KERNEL_PARAM_FL_UNSAFE, {&nb}},
    REC("cdrom.lockdoor", &param_ops_bool, 0, &nb),
    REC("cdrom.debug", &param_ops_bool, 0, &nb),
    REC("consoleblank", &param_ops_int, 0444, &ni),
};
#undef REC

struct Sysfs : ::testing::Test {
  void SetUp() override { fixture::reset(); }
};

TEST_F(Sysfs, ModuleParameterFiles) {
  long base = fixture::live_allocations();
  module_kobject mk = {};
  ASSERT_EQ(0, module_kobject_param_setup(&mk, mod_params, 5));
  ASSERT_NE(nullptr, mk.mp);
  EXPECT_STREQ("parameters", mk.mp->grp.name);
  ASSERT_EQ(4u, mk.mp->num);  // perm 0: no file
  const struct {
    const char *name;
    umode_t mode;
    bool writable;
  } files[] = {{"a", 0644, true}, {"b", 0444, false}, {"wonly", 0200, true}, {"opaque", 0644, true}};
  for (unsigned i = 0; i < 4; i++) {
    EXPECT_EQ(&mk.mp->attrs[i].mattr.attr, mk.mp->grp.attrs[i]);
    EXPECT_STREQ(files[i].name, mk.mp->grp.attrs[i]->name);
    EXPECT_EQ(files[i].mode, mk.mp->grp.attrs[i]->mode);
    EXPECT_EQ(files[i].writable, mk.mp->attrs[i].mattr.store != nullptr) << files[i].name;
  }
  EXPECT_EQ(nullptr, mk.mp->grp.attrs[4]);

  char buf[4096];
  module_attribute *a = &mk.mp->attrs[0].mattr, *b = &mk.mp->attrs[1].mattr;
  module_attribute *opaque = &mk.mp->attrs[3].mattr;
  EXPECT_EQ(3, a->show(a, &mk, buf));
  EXPECT_STREQ("42\n", buf);
  EXPECT_EQ(2, b->show(b, &mk, buf));
  EXPECT_STREQ("Y\n", buf);
  EXPECT_EQ(3, a->store(a, &mk, "0x7\n", 3));  // the written length comes back
  EXPECT_EQ(7, num_a);
  EXPECT_EQ(-EINVAL, a->store(a, &mk, "seven", 5));
  EXPECT_EQ(7, num_a);
  EXPECT_EQ(-EPERM, opaque->show(opaque, &mk, buf));
  EXPECT_EQ(-EPERM, opaque->store(opaque, &mk, "1", 1));

  free_module_param_attrs(&mk);
  EXPECT_EQ(base, fixture::live_allocations());

  // Nothing to show: no group at all.
  EXPECT_EQ(0, module_kobject_param_setup(&mk, &mod_params[2], 1));
  EXPECT_EQ(nullptr, mk.mp);
}

TEST_F(Sysfs, AllocationFailureLeavesNothing) {
  long base = fixture::live_allocations();
  for (long n = 0; n < 8; n++) {
    module_kobject mk = {};
    fixture::fail_allocs_after(n);
    int err = module_kobject_param_setup(&mk, mod_params, 5);
    fixture::fail_allocs_after(-1);
    if (err == 0) {
      EXPECT_EQ(4u, mk.mp->num);
      free_module_param_attrs(&mk);
    } else {
      EXPECT_EQ(-ENOMEM, err) << n;
      EXPECT_EQ(nullptr, mk.mp) << n;
    }
    EXPECT_EQ(base, fixture::live_allocations()) << n;
  }
}

TEST_F(Sysfs, LongValueStaysInsideThePage) {
  char *slots[8] = {};
  const param_array arr = {8, sizeof(char *), nullptr, &param_ops_charp, slots};
  const kernel_param p = {"slots", nullptr, &param_array_ops, 0644, -1, 0, {(void *)&arr}};
  std::string value;
  for (int i = 0; i < 8; i++) value += (i ? "," : "") + std::string(1000, 'a' + i);
  ASSERT_EQ(0, param_array_ops.set(value.data(), &p));

  module_kobject mk = {};
  ASSERT_EQ(0, module_kobject_param_setup(&mk, &p, 1));
  std::vector<char> buf(4096 + 16, '#');
  module_attribute *m = &mk.mp->attrs[0].mattr;
  EXPECT_EQ(4095, m->show(m, &mk, buf.data()));
  EXPECT_EQ('\n', buf[4094]);
  EXPECT_EQ('\0', buf[4095]);
  for (size_t i = 4096; i < buf.size(); i++) ASSERT_EQ('#', buf[i]);
  free_module_param_attrs(&mk);
  destroy_params(&p, 1);
}

TEST_F(Sysfs, BuiltinDirectories) {
  sysfs_calls.clear();
  ASSERT_EQ(0, param_sysfs_init());
  EXPECT_TRUE(module_sysfs_initialized);

  // The module directories are the members of the kset; a look-up holds a reference.
  auto find = [](const char *name) -> const module_kobject * {
    struct kobject *k = kset_find_obj(module_kset, name);
    if (!k) return nullptr;
    EXPECT_EQ(2, atomic_read(&k->refcount));  // the kset's own and the look-up's
    kobject_put(k);
    return container_of(k, module_kobject, kobj);
  };
  const module_kobject *kernel = find("kernel");
  ASSERT_NE(nullptr, kernel);
  std::set<std::string> names;
  for (unsigned i = 0; i < kernel->mp->num; i++) names.insert(kernel->mp->attrs[i].mattr.attr.name);
  EXPECT_EQ((std::set<std::string>{"initcall_debug", "crash_kexec_post_notifiers", "panic_on_warn",
                                   "pause_on_oops", "panic", "irqtime", "module_blacklist",
                                   "ignore_rlimit_data", "consoleblank"}),
            names);  // nomodule has perm 0

  const module_kobject *fb = find("fb");
  ASSERT_NE(nullptr, fb);
  EXPECT_STREQ("lockless_register_fb", fb->mp->attrs[0].mattr.attr.name);
  EXPECT_EQ(0400, fb->mp->attrs[0].mattr.attr.mode);
  EXPECT_EQ(nullptr, fb->mp->attrs[0].mattr.store);

  EXPECT_EQ(nullptr, find("cdrom"));  // every parameter has perm 0
  const module_kobject *cifs = find("cifs");
  ASSERT_NE(nullptr, cifs);  // has parameters and a version
  EXPECT_EQ(2u, cifs->mp->num);
  EXPECT_NE(nullptr, find("hidp"));  // a version only
  EXPECT_EQ(nullptr, find("hidp")->mp);

  char buf[4096];
  module_attribute *ver = const_cast<module_attribute *>(&builtin_modversions[4]->mattr);
  EXPECT_EQ(7, ver->show(ver, nullptr, buf));
  EXPECT_STREQ("3.5.36\n", buf);

  // Every version became a file of its module's directory, and each parameter rebuilt its
  // module's "parameters" group: the old one removed before the new one is created.
  auto count = [](const char *op, const char *kobj, const char *name) {
    int n = 0;
    for (const sysfs_call &c : sysfs_calls) n += c.op == op && c.kobj == kobj && c.name == name;
    return n;
  };
  EXPECT_EQ(1, count("create_file", "cifs", "version"));
  EXPECT_EQ(1, count("create_file", "hidp", "version"));
  EXPECT_EQ(0, count("create_group", "hidp", "parameters"));
  EXPECT_EQ(2, count("create_group", "cifs", "parameters"));
  EXPECT_EQ(1, count("remove_group", "cifs", "parameters"));
  EXPECT_EQ(9, count("create_group", "kernel", "parameters"));
  // Each addition is announced, and every directory has its "uevent" file.
  EXPECT_EQ(2, count("uevent", "hidp", "add") + count("create_file", "hidp", "uevent"));
  EXPECT_EQ(9, count("uevent", "kernel", "add"));
}

}  // namespace
