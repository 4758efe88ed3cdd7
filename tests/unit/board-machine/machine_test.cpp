// The machine as a whole: a second machine in one process starts clean, the firmware's memory
// list matches the RAM the model backs, and the command-line table.
#include <gtest/gtest.h>

#include <cstring>

#include "firmware/qbl.h"
#include "machine.h"
#include "options.h"

using namespace vxb;

namespace {

// Reads 25 unpopulated words; returns how many log lines that gave.
int unpopulated_logs(Machine &m) {
  int lines = 0;
  m.on_log = [&](const std::string &) { lines++; };
  for (uint32_t i = 0; i < 25; i++) {
    uint32_t v;
    m.phys_read(nullptr, 0x40000000u + 4 * i, 4, &v);
  }
  return lines;
}

TEST(BoardMachine, SecondMachineStartsClean) {
  MachineConfig cfg;
  Machine a(cfg);
  EXPECT_EQ(unpopulated_logs(a), 20);
  EXPECT_EQ(unpopulated_logs(a), 0);
  Machine b(cfg);
  EXPECT_EQ(unpopulated_logs(b), 20);
}

// QBL's memory enumeration through a request record, as the kernel calls it.
std::vector<std::pair<uint64_t, uint64_t>> memory_list(uint32_t dram0_mb) {
  Environment env;
  env.set("DRAM0_SIZE", std::to_string(dram0_mb));
  MachineConfig cfg;
  cfg.dram0_mb = env.dram0_mb();
  Machine m(cfg);
  Qbl qbl(m, env);
  Cpu &c = *m.cpu[0];
  c.running = true;
  c.status = ST_CU0;
  mode_changed(c);
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (uint64_t idx = 0; idx < 4; idx++) {
    uint64_t rec[16] = {QBL_ENUMMEM};
    rec[5] = idx;
    m.virt_write(c, 0x80010000u, rec, sizeof rec);
    c.r[5] = 0x80010000u;
    c.r[31] = 0x80000100u;
    qbl.call(c);
    m.virt_read(c, 0x80010000u, rec, sizeof rec);
    if ((int64_t)rec[1] != 0) break;
    out.push_back({rec[7], rec[8]});
    // Every byte the list names is RAM.
    EXPECT_NE(m.ram_ptr((uint32_t)rec[7]), nullptr);
    EXPECT_NE(m.ram_ptr((uint32_t)(rec[7] + rec[8] - 4)), nullptr);
  }
  EXPECT_EQ(m.ram_ptr(0x20000000u + (uint32_t)(m.ram_size > 0x10000000 ? m.ram_size - 0x10000000 : 0)),
            nullptr);
  return out;
}

TEST(BoardMachine, MemoryListIsWhatIsBacked) {
  using L = std::vector<std::pair<uint64_t, uint64_t>>;
  EXPECT_EQ(memory_list(128), (L{{0, 128u << 20}}));
  EXPECT_EQ(memory_list(512), (L{{0, 256u << 20}, {0x20000000, 256u << 20}}));
  EXPECT_EQ(memory_list(1024), (L{{0, 256u << 20}, {0x20000000, 768u << 20}}));
  // Above the model's maximum the RAM is capped, and the list says so.
  EXPECT_EQ(memory_list(2048), (L{{0, 256u << 20}, {0x20000000, 768u << 20}}));
}

// Every option with a value takes "--name=value" and "--name value" alike; garbage is refused
// with the option's name.
TEST(BoardOptions, BothFormsAndGarbage) {
  auto parse = [](std::vector<std::string> args, Options *o) {
    std::vector<char *> argv{const_cast<char *>("vorex-board")};
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return parse_options(static_cast<int>(argv.size() - 1), argv.data(), o);
  };
  for (const OptionSpec &s : option_table()) {
    if (!s.arg) continue;
    std::string value = std::string(s.name) == "env" || std::string(s.name) == "append-env" ? "A=1"
                        : std::string(s.name) == "cpus"                                    ? "1"
                        : std::string(s.name) == "on-reboot"                               ? "boot"
                        : std::string(s.name) == "gdb"                                     ? "1234"
                        : std::string(s.name) == "uart-lost-thre"                          ? "1"
                                                                                           : "7";
    Options a, b;
    EXPECT_EQ(parse({std::string("--") + s.name, value, "img"}, &a), "") << s.name;
    EXPECT_EQ(parse({std::string("--") + s.name + "=" + value, "img"}, &b), "") << s.name;
    EXPECT_EQ(option_help().find(std::string("--") + s.name) != std::string::npos, true);
  }
  struct Bad { std::vector<std::string> args; const char *names; };
  for (const Bad &c : {Bad{{"--ring", "abc", "img"}, "--ring"}, Bad{{"--cpus=3", "img"}, "--cpus"},
                       Bad{{"--max-time", "-1", "img"}, "--max-time"},
                       Bad{{"--max-time=nan", "img"}, "--max-time"},
                       Bad{{"--cpu-mhz", "5x", "img"}, "--cpu-mhz"},
                       Bad{{"--chip-id", "0", "img"}, "--chip-id"},
                       Bad{{"--straps", "0x100000000", "img"}, "--straps"},
                       Bad{{"--seed", "", "img"}, "--seed"}, Bad{{"--nope", "img"}, "--nope"},
                       Bad{{"img", "img2"}, "more than one image"}, Bad{{}, "no image"}}) {
    Options o;
    std::string err = parse(c.args, &o);
    EXPECT_NE(err.find(c.names), std::string::npos) << err;
  }
  Options o;
  EXPECT_EQ(parse({"--seed=0", "--quantum", "50", "img"}, &o), "");
  EXPECT_TRUE(o.machine.seeded);
  EXPECT_EQ(o.machine.quantum, 50);
  // The SoC's words: defaults as the firmware's board has them, then what the options say.
  EXPECT_EQ(o.machine.soc.chip_id, 0u);
  EXPECT_EQ(o.machine.soc.straps, 0x08200000u);
  EXPECT_FALSE(o.machine.soc.test_block);
  Options soc;
  EXPECT_EQ(parse({"--chip-id=0x74250010", "--straps", "0", "--test-block", "img"}, &soc), "");
  EXPECT_EQ(soc.machine.soc.chip_id, 0x74250010u);
  EXPECT_EQ(soc.machine.soc.straps, 0u);
  EXPECT_TRUE(soc.machine.soc.test_block);
}

}  // namespace

namespace {

// A kernel image of one segment at physical [paddr, paddr + memsz).
Image image_at(uint32_t paddr, uint32_t memsz) {
  Image img;
  img.segments.push_back({paddr, 0x80000000u | paddr, {}, memsz});
  return img;
}

}  // namespace

// --initrd: the file ends at 64 MB on a page boundary, its address and size join BOOT_FLAGS, and a
// file that cannot be placed changes nothing.
TEST(BoardMachine, InitrdEndsAt64MbAndIsNamedOnTheCommandLine) {
  MachineConfig cfg;
  cfg.dram0_mb = 128;
  Machine m(cfg);
  Environment env;
  env.set("BOOT_FLAGS", "console=ttyS0");
  Qbl qbl(m, env);
  std::vector<uint8_t> rd(5000);
  for (size_t i = 0; i < rd.size(); i++) rd[i] = (uint8_t)(i * 7 + 1);
  std::memset(m.ram_ptr(0x03FFF000u), 0xEE, 0x1000);  // the page tail must come back zeroed
  ASSERT_EQ("", qbl.load_initrd(image_at(0x100000, 0x200000), rd));
  EXPECT_EQ("console=ttyS0 rd_start=0x83ffe000 rd_size=5000", *qbl.env().get("BOOT_FLAGS"));
  EXPECT_EQ(0, std::memcmp(m.ram_ptr(0x03FFE000u), rd.data(), 4096));
  EXPECT_EQ(0, std::memcmp(m.ram_ptr(0x03FFF000u), rd.data() + 4096, 5000 - 4096));
  EXPECT_EQ(0, m.ram_ptr(0x03FFF000u)[5000 - 4096]);
  EXPECT_EQ(0, m.ram_ptr(0x03FFFFFFu)[0]);

  // Over the kernel image, or larger than what lies below 64 MB: refused, the flags unchanged.
  Qbl other(m, env);
  std::vector<uint8_t> big((64u << 20) - 0x100000 + 1);
  EXPECT_NE("", other.load_initrd(image_at(0x100000, 0x200000), big));
  std::vector<uint8_t> huge((64u << 20) + 1);
  EXPECT_NE("", other.load_initrd(image_at(0x100000, 0x200000), huge));
  EXPECT_EQ("console=ttyS0", *other.env().get("BOOT_FLAGS"));
}
