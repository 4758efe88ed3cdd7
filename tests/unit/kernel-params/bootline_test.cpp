// The boot command line's passes (early options, boot options, init's arguments and
// environment) and the initcall runner, over a small option table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "kernel_fixture.h"
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/bootmem.h>
#include <vorex/init.h>
#include <vorex/kallsyms.h>
#include <vorex/timekeeping.h>
#include <vorex/moduleparam.h>
#include <vorex/preempt.h>

// What the code under test reads from the rest of the kernel.
char boot_command_line[VX_COMMAND_LINE_SIZE];
int console_printk[4] = {7, 4, 1, 7};
// Boot memory, with a failure injected after the given number of allocations (-1: never).
static int g_boot_allocs_left = -1;
// Never freed, as boot memory handed to the blacklist never is; kept reachable for the leak check.
static std::vector<void *> *g_boot_memory = new std::vector<void *>;
void *memblock_virt_alloc(size_t size, size_t) {
  if (g_boot_allocs_left == 0) return nullptr;
  if (g_boot_allocs_left > 0) g_boot_allocs_left--;
  g_boot_memory->push_back(calloc(1, size));
  return g_boot_memory->back();
}
static s64 fake_clock;
s64 ktime_get() { return fake_clock += 5000; }
int initcall_caller_pid() { return 1; }

namespace {

std::vector<std::string> calls;  // "option:text" for the recording handlers
int record_root(char *s) { calls.push_back(std::string("root=:") + s); return 1; }
int record_rootwait(char *s) { calls.push_back(std::string("rootwait:") + s); return 1; }
int record_console(char *s) { calls.push_back(std::string("console=:") + s); return 1; }
int record_earlycon(char *s) { calls.push_back(std::string("earlycon:") + (s ? s : "<none>")); return 0; }
int record_mem(char *s) { calls.push_back(std::string("mem:") + (s ? s : "<none>")); return 0; }

}  // namespace

// The option table the passes walk; natively the two bounds are aliases of one array.
extern "C" const obs_kernel_param test_setup_table[12] = {
    {"initcall_blacklist=", initcall_blacklist, 0},
    {"rdinit=", rdinit_setup, 0},
    {"init=", init_setup, 0},
    {"loglevel", loglevel, 1},
    {"quiet", quiet_kernel, 1},
    {"debug", debug_kernel, 1},
    {"reset_devices", set_reset_devices, 0},
    {"rootwait", record_rootwait, 0},
    {"root=", record_root, 0},
    {"mem", record_mem, 1},
    {"console=", record_console, 0},
    {"earlycon", record_earlycon, 1},
};
static_assert(sizeof(test_setup_table) == 12 * 24);
asm(".globl __setup_start\n.set __setup_start, test_setup_table\n"
    ".globl __setup_end\n.set __setup_end, test_setup_table + 288\n");

int sprint_symbol_no_offset(char *buffer, unsigned long address);

namespace {

int ran;
int ok_call() { ran++; return 7; }
int bad_call() { ran++; return 0; }
int mod_call() { ran++; return 0; }
// Blacklisted by the boot-memory case only: the blacklist lasts for the whole process, so the
// cases that expect ok_call to run must not depend on running before that one.
int spent_call() { ran++; return 7; }
int leaky_call() { preempt_disable(); preempt_disable(); return -5; }

}  // namespace

const char *kallsyms_lookup(unsigned long address, unsigned long *size, unsigned long *offset, char **modname,
                            char *) {
  *size = *offset = 0;
  *modname = address == (unsigned long)mod_call ? const_cast<char *>("mymod") : nullptr;
  return address == (unsigned long)ok_call    ? "ok_call"
         : address == (unsigned long)bad_call ? "bad_call"
         : address == (unsigned long)mod_call ? "mod_call"
         : address == (unsigned long)spent_call ? "spent_call"
                                              : "other";
}

namespace {

struct BootLine : ::testing::Test {
  std::vector<std::string> lines;  // the parsed text lives as long as init's pointers into it

  void SetUp() override {
    fixture::reset();
    calls.clear();
    for (auto &a : argv_init) a = nullptr;
    for (auto &e : envp_init) e = nullptr;
    argv_init[0] = "init";
    envp_init[0] = "HOME=/";
    envp_init[1] = "TERM=vorex";
    panic_later = panic_param = nullptr;
    execute_command = ramdisk_execute_command = nullptr;
    reset_devices = 0;
    console_printk[0] = 7;
    lines.reserve(16);
  }

  // The normal pass of start-up, then the words after "--".
  void boot(const std::string &line) {
    lines.push_back(line);
    char *rest = parse_args("Booting kernel", lines.back().data(), nullptr, 0, -1, -1, nullptr,
                            unknown_bootoption);
    if (!IS_ERR_OR_NULL(rest))
      parse_args("Setting init args", rest, nullptr, 0, -1, -1, nullptr, set_init_arg);
  }

  void early(const std::string &line) {
    lines.push_back(line);
    parse_early_options(lines.back().data());
  }

  static std::vector<std::string> list(const char *const *v, int from) {
    std::vector<std::string> r;
    for (int i = from; i < MAX_INIT_ARGS + 2 && v[i]; i++) r.push_back(v[i]);
    return r;
  }
  static std::vector<std::string> args() { return list(argv_init, 1); }
  static std::vector<std::string> envs() { return list(envp_init, 2); }
};

using strings = std::vector<std::string>;

TEST_F(BootLine, LeftoverWordsReachInit) {
  const struct {
    const char *line;
    strings args, envs, calls;
  } cases[] = {
      {"foo=bar foo foo.bar=1 foo=baz", {"foo"}, {"foo=baz"}, {}},
      {"x=\"a b\" a=b.c mod.flag TERM=vt100", {}, {"x=a b", "a=b.c"}, {}},
      {"root=ubi0:rootfs root=/dev/sda1 rootwait rootwaitx", {}, {},
       {"root=:ubi0:rootfs", "root=:/dev/sda1", "rootwait:", "rootwait:x"}},
      // Early options are consumed by the normal pass; a longer word is not that option.
      {"quiet loglevel=3 mem=64M@0 quietly memx", {"quietly", "memx"}, {}, {}},
      {"reset_devices initcall_blacklist=", {}, {"initcall_blacklist="}, {}},
      {"a init=/bin/sh b c", {"b", "c"}, {}, {}},
      {"x -- y=1 \"z w\" init=/x", {"x", "y=1", "z w", "init=/x"}, {}, {}},
  };
  for (const auto &c : cases) {
    SetUp();
    boot(c.line);
    EXPECT_EQ(c.args, args()) << c.line;
    EXPECT_EQ(c.envs, envs()) << c.line;
    EXPECT_EQ(c.calls, calls) << c.line;
    EXPECT_EQ(nullptr, panic_later) << c.line;
  }
  SetUp();
  boot("TERM=vt100 reset_devices");
  EXPECT_STREQ("TERM=vt100", envp_init[1]);
  EXPECT_EQ(1, reset_devices);
  boot("init=/sbin/x rdinit=/y");
  EXPECT_STREQ("/sbin/x", execute_command);
  EXPECT_STREQ("/y", ramdisk_execute_command);
}

// Words the splitter leaves odd: an "=" first or alone, an empty or quoted value, stray
// quotes. None may upset the repair; each lands where the rules put it, whole.
TEST_F(BootLine, OddWordsReachInitWhole) {
  const struct {
    const char *line;
    strings args, envs;
  } cases[] = {
      {"=", {"="}, {}},
      {"a=", {}, {"a="}},
      {"=\"", {"=\""}, {}},
      {"\"a", {"a"}, {}},
      {"\"", {""}, {}},
      {"a=\"", {}, {"a="}},
      {"a=\"\"", {}, {"a="}},
      {"\"a=b\"", {}, {"a=b"}},
      {"=a=b", {}, {"=a=b"}},
      {"-- = a= \"b", {"=", "a=", "b"}, {}},
  };
  for (const auto &c : cases) {
    SetUp();
    boot(c.line);
    EXPECT_EQ(c.args, args()) << c.line;
    EXPECT_EQ(c.envs, envs()) << c.line;
    EXPECT_EQ(nullptr, panic_later) << c.line;
  }

  // A value that is not where the splitter puts one (right after the name, or after its
  // opening quote) is left alone.
  char word[] = "name\0\0\0value";
  EXPECT_EQ(0, repair_env_string(word, word + 7, "test", nullptr));
  EXPECT_EQ(0, memcmp(word, "name\0\0\0value", sizeof(word)));
  EXPECT_EQ(0, repair_env_string(word, nullptr, "test", nullptr));
  EXPECT_STREQ("name", word);
}

// A later quoted value replaces an earlier value of the same name: one entry, unquoted.
TEST_F(BootLine, QuotedValueReplacesTheEarlierEntry) {
  const struct {
    const char *line;
    strings envs;
  } cases[] = {
      {"x=1 x=\"a b\"", {"x=a b"}},
      {"x=\"a b\" x=1", {"x=1"}},
      {"x=\"1\" x=\"2\" xy=3", {"x=2", "xy=3"}},
      {"x=\"\" x=1", {"x=1"}},
  };
  for (const auto &c : cases) {
    SetUp();
    boot(c.line);
    EXPECT_EQ(c.envs, envs()) << c.line;
  }
}

TEST_F(BootLine, TooManyWordsDeferAPanic) {
  std::string line;
  for (int i = 1; i <= 34; i++) line += " w" + std::to_string(i);
  boot(line);
  EXPECT_STREQ("init", panic_later);
  EXPECT_STREQ("w33", panic_param);
  EXPECT_STREQ("w32", argv_init[32]);
  EXPECT_STREQ("w33", argv_init[33]);  // the slot before the terminator; w34 is dropped

  SetUp();
  line.clear();
  for (int i = 1; i <= 32; i++) line += " e" + std::to_string(i) + "=1";
  boot(line + " e1=2");
  EXPECT_STREQ("env", panic_later);
  EXPECT_STREQ("e32=1", panic_param);
  EXPECT_STREQ("e31=1", envp_init[32]);
  EXPECT_STREQ("e32=1", envp_init[33]);

  // A full environment still lets an existing name be replaced.
  SetUp();
  line.clear();
  for (int i = 1; i <= 31; i++) line += " e" + std::to_string(i) + "=1";
  boot(line + " e31=2");
  EXPECT_EQ(nullptr, panic_later);
  EXPECT_STREQ("e31=2", envp_init[32]);

  // After "--" the word that does not fit is not stored.
  SetUp();
  line = "--";
  for (int i = 1; i <= 33; i++) line += " a" + std::to_string(i);
  boot(line);
  EXPECT_STREQ("init", panic_later);
  EXPECT_STREQ("a33", panic_param);
  EXPECT_EQ(nullptr, argv_init[33]);
}

TEST_F(BootLine, EarlyOptions) {
  early("loglevel");
  EXPECT_EQ(7, console_printk[0]);
  early("loglevel=abc loglevel=0x3");
  EXPECT_EQ(3, console_printk[0]);
  EXPECT_EQ("Malformed early option 'loglevel'\nMalformed early option 'loglevel'\n", fixture::log());
  early("quiet");
  EXPECT_EQ(4, console_printk[0]);
  early("debug root=/x mem=32M mem");
  EXPECT_EQ(10, console_printk[0]);
  early("console=ttyS0,115200 earlycon");
  EXPECT_EQ((strings{"mem:32M", "mem:<none>", "earlycon:ttyS0,115200", "earlycon:<none>"}), calls);

  // The normal pass gives "console=" its text; "earlycon" there is only a handled early word.
  calls.clear();
  boot("console=ttyS0,115200 earlycon");
  EXPECT_EQ((strings{"console=:ttyS0,115200"}), calls);
  EXPECT_EQ(strings{}, args());
}

TEST_F(BootLine, EarlyPassRunsOnce) {
  strcpy(boot_command_line, "loglevel=2");
  parse_early_param();
  EXPECT_EQ(2, console_printk[0]);
  strcpy(boot_command_line, "loglevel=5");
  parse_early_param();
  EXPECT_EQ(2, console_printk[0]);
}

TEST_F(BootLine, InitcallDebugAndBlacklist) {
  initcall_debug = true;
  ran = 0;
  EXPECT_EQ(7, do_one_initcall(ok_call));
  EXPECT_EQ(1, ran);
  // Durations are nanoseconds >> 10: 5000 ns read as 4 "usecs".
  EXPECT_TRUE(std::regex_match(fixture::log(),
                               std::regex("calling  \\S+ @ 1\ninitcall \\S+ returned 7 after 4 usecs\n")))
      << fixture::log();
  initcall_debug = false;

  fixture::clear_log();
  std::string list = "bad_call,mod_call";
  EXPECT_EQ(0, initcall_blacklist(list.data()));
  EXPECT_EQ("blacklisting initcall bad_call\nblacklisting initcall mod_call\n", fixture::log());
  fixture::clear_log();
  ran = 0;
  EXPECT_EQ(-EPERM, do_one_initcall(bad_call));
  EXPECT_EQ(-EPERM, do_one_initcall(mod_call));  // "name [module]" compares by name
  EXPECT_EQ(7, do_one_initcall(ok_call));
  EXPECT_EQ(1, ran);
  EXPECT_EQ("initcall bad_call blacklisted\ninitcall mod_call blacklisted\n", fixture::log());
}

// Boot memory running out part-way through the list: the error is printed, the pieces
// already taken stay blacklisted, and start-up goes on.
TEST_F(BootLine, BlacklistWithoutBootMemory) {
  for (int allocs : {0, 1, 2, 3}) {
    fixture::clear_log();
    std::string list = "spent_call,bad_call";
    g_boot_allocs_left = allocs;
    EXPECT_EQ(0, initcall_blacklist(list.data())) << allocs;
    g_boot_allocs_left = -1;
    const char *failed = allocs < 2 ? "spent_call" : "bad_call";
    EXPECT_NE(std::string::npos,
              fixture::log().find(std::string("initcall_blacklist: out of boot memory, ") + failed + " not blacklisted\n"))
        << allocs << ": " << fixture::log();
    ran = 0;
    EXPECT_EQ(allocs < 2 ? 7 : -EPERM, do_one_initcall(spent_call)) << allocs;
  }
}

// The handler splits its list at the commas, yet keeps the word unclaimed: init gets it whole and
// the blacklist holds every name.
TEST_F(BootLine, SplitListWordReachesInitWhole) {
  boot("initcall_blacklist=bad_call,mod_call x");
  EXPECT_EQ(strings({"initcall_blacklist=bad_call,mod_call"}), envs());
  EXPECT_EQ(strings({"x"}), args());
  EXPECT_EQ(-EPERM, do_one_initcall(bad_call));
  EXPECT_EQ(-EPERM, do_one_initcall(mod_call));
  EXPECT_EQ(7, do_one_initcall(ok_call));
}

TEST_F(BootLine, InitcallLeavingPreemptionDisabledIsRepaired) {
  unsigned int before = preempt_count();
  EXPECT_EQ(-5, do_one_initcall(leaky_call));  // errors themselves are not reported
  EXPECT_EQ(before, preempt_count());
  EXPECT_EQ(1, fixture::warnings());
  EXPECT_NE(std::string::npos, fixture::log().find("returned with preemption imbalance \n"));
}

}  // namespace
