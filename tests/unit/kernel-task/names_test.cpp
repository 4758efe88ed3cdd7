// System names, host and domain names, system statistics and the current CPU.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kernel_fixture.h"
#include "sys_fixture.h"
#include "task_fixture.h"
#include <vorex/errno.h>
#include <vorex/mm.h>
#include <vorex/personality.h>
#include <vorex/sched.h>
#include <vorex/sys.h>
#include <vorex/utsname.h>


TEST(Uname, ThreeLayouts) {
  sys_fixture::start_process();
  struct new_utsname u;
  // Filling with 0xAA would show any byte the call fails to write.
  memset(&u, 0xAA, sizeof(u));
  ASSERT_EQ(0, sys_newuname(&u));
  EXPECT_STREQ("Vorex", u.sysname);
  EXPECT_STREQ("(none)", u.nodename);
  EXPECT_STREQ("4.8.3", u.release);
  EXPECT_STREQ("mips", u.machine);
  EXPECT_STREQ("(none)", u.domainname);

  struct old_utsname o;
  memset(&o, 0xAA, sizeof(o));
  ASSERT_EQ(0, sys_uname(&o));
  // The old layout matches the leading bytes of the new one.
  EXPECT_EQ(0, memcmp(&o, &u, sizeof(o)));
  EXPECT_EQ(-EFAULT, sys_uname(nullptr));

  // The oldest layout gives each field 8 characters plus a terminator, so the version string is
  // cut short.
  struct oldold_utsname oo;
  memset(&oo, 0xAA, sizeof(oo));
  ASSERT_EQ(0, sys_olduname(&oo));
  EXPECT_STREQ("Vorex", oo.sysname);
  EXPECT_STREQ("4.8.3", oo.release);
  EXPECT_EQ(std::string("#1 SMP t"), std::string(oo.version, 8));  // 8 characters and a zero
  EXPECT_EQ(0, oo.version[8]);
  EXPECT_EQ(-EFAULT, sys_olduname(nullptr));

  // One unwritable byte inside the output struct makes the whole copy fail.
  fixture::user_bad = reinterpret_cast<char *>(&u) + 389;
  fixture::user_bad_len = 1;
  EXPECT_EQ(-EFAULT, sys_newuname(&u));
  fixture::user_bad_len = 0;
}

// Under UNAME26 the release reads 2.6.(60 + second number), in every layout.
TEST(Uname, Uname26Release) {
  // 4.8.3 has second number 8, so it reads 2.6.68, and 3.5 reads 2.6.65; any suffix after the
  // second number is kept.
  sys_fixture::start_process();
  static const struct {
    const char *release, *want;
  } cases[] = {
      {"4.8.3", "2.6.68"},
      {"3.5", "2.6.65"},
      {"4.8.3-rc1", "2.6.68-rc1"},
      {"4.12.1.7", "2.6.72.7"},
  };
  // The shared release string is changed in each case and restored after the loop.
  char saved[65];
  strcpy(saved, init_uts_ns.name.release);
  current->personality = UNAME26;
  for (const auto &c : cases) {
    strcpy(init_uts_ns.name.release, c.release);
    struct new_utsname u;
    ASSERT_EQ(0, sys_newuname(&u));
    EXPECT_STREQ(c.want, u.release) << c.release;
    struct oldold_utsname oo;
    ASSERT_EQ(0, sys_olduname(&oo));
    // The short layout holds only 8 characters of the rewritten release, followed by a zero.
    EXPECT_EQ(0, strncmp(c.want, oo.release, 8)) << c.release;
    EXPECT_EQ(0, oo.release[8]);
  }
  strcpy(init_uts_ns.name.release, saved);
  // With the personality cleared, the real release string shows again.
  current->personality = 0;
  struct new_utsname u;
  ASSERT_EQ(0, sys_newuname(&u));
  EXPECT_STREQ("4.8.3", u.release);
}

// The name limit is 64 bytes; 65 bytes and a negative length are both invalid.
TEST(Hostname, SetAndGet) {
  struct task_struct *p = sys_fixture::start_process();
  char name[80];
  memset(name, 'h', sizeof(name));
  EXPECT_EQ(-EINVAL, sys_sethostname(name, 65));
  EXPECT_EQ(-EINVAL, sys_sethostname(name, -1));
  ASSERT_EQ(0, sys_sethostname(name, 64));
  EXPECT_EQ(std::string(64, 'h'), std::string(init_uts_ns.name.nodename));
  // Each successful change sends one notification for its name.
  EXPECT_EQ(1, sys_fixture::uts_notifications[UTS_PROC_HOSTNAME]);
  // A shorter name clears what the longer one left.
  ASSERT_EQ(0, sys_sethostname("vorex", 5));
  for (int i = 5; i < 65; i++) EXPECT_EQ(0, init_uts_ns.name.nodename[i]) << i;

  char out[8];
  memset(out, 0x5A, sizeof(out));
  // A length of 3 copies exactly three bytes with no terminator, so the fourth byte keeps its 0x5A
  // fill.
  ASSERT_EQ(0, sys_gethostname(out, 3));
  EXPECT_EQ(std::string("vor\x5A", 4), std::string(out, 4));  // 3 bytes, no zero
  ASSERT_EQ(0, sys_gethostname(out, 8));
  EXPECT_STREQ("vorex", out);
  EXPECT_EQ(-EINVAL, sys_gethostname(out, -1));

  // A name that cannot be read changes nothing.
  fixture::user_bad = name + 3;
  // Reading from name + 3 fails partway through the copy.
  fixture::user_bad_len = 1;
  EXPECT_EQ(-EFAULT, sys_sethostname(name, 10));
  fixture::user_bad_len = 0;
  EXPECT_STREQ("vorex", init_uts_ns.name.nodename);

  ASSERT_EQ(0, sys_setdomainname("lan", 3));
  EXPECT_STREQ("lan", init_uts_ns.name.domainname);
  EXPECT_EQ(1, sys_fixture::uts_notifications[UTS_PROC_DOMAINNAME]);
  // Without root, both setters are refused and the host name stays as it was.
  sys_fixture::become_user(p, 1000);
  EXPECT_EQ(-EPERM, sys_sethostname("x", 1));
  EXPECT_EQ(-EPERM, sys_setdomainname("x", 1));
  EXPECT_STREQ("vorex", init_uts_ns.name.nodename);
}

// With mem_unit 1, the figures are plain bytes: 64 MiB total and 32 MiB free.
TEST(Sysinfo, FiguresInBytes) {
  sys_fixture::start_process();
  struct sysinfo si;
  memset(&si, 0xAA, sizeof(si));
  ASSERT_EQ(0, sys_sysinfo(&si));
  EXPECT_EQ(1u, si.mem_unit);
  EXPECT_EQ(64ul << 20, si.totalram);
  EXPECT_EQ(32ul << 20, si.freeram);
  EXPECT_EQ(0u, si.totalswap);
  EXPECT_EQ(nr_threads, (int)si.procs);
  EXPECT_GE(si.uptime, 1);  // a started clock rounds up to a whole second
  // A load average of one, in fixed point with 16 fraction bits.
  EXPECT_EQ(1ul << 16, si.loads[0]);
  // The pad is zeroed even though the struct was filled with 0xAA first.
  EXPECT_EQ(0, si.pad);
}

// The task runs on CPU 0 in node 0, and null output pointers are simply skipped.
TEST(Getcpu, CpuAndNode) {
  sys_fixture::start_process();
  unsigned int cpu = 99, node = 99;
  ASSERT_EQ(0, sys_getcpu(&cpu, &node, nullptr));
  EXPECT_EQ(0u, cpu);
  EXPECT_EQ(0u, node);
  EXPECT_EQ(0, sys_getcpu(nullptr, nullptr, nullptr));
  // An unwritable node pointer fails the call even though the cpu pointer is fine.
  fixture::user_bad = &node;
  fixture::user_bad_len = sizeof(node);
  EXPECT_EQ(-EFAULT, sys_getcpu(&cpu, &node, nullptr));
  fixture::user_bad_len = 0;
}
