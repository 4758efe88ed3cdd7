// The words of system sleep: which names a platform's operations offer, how a write to the state
// file is decoded, the chain's answer, the freezer's retry back-off and the statistics text.
#include <gtest/gtest.h>

#include <string>

#include <vorex/errno.h>
#include <vorex/freezer.h>
#include <vorex/notifier.h>
#include <vorex/seq_file.h>
#include <vorex/suspend.h>

namespace {

// Accepts standby and mem and nothing else, so offering these operations names both of those
// states.
bool standby_and_mem(suspend_state_t state) { return state == PM_SUSPEND_STANDBY || state == PM_SUSPEND_MEM; }

struct platform_suspend_ops ops_with(bool (*valid)(suspend_state_t)) {
  struct platform_suspend_ops ops = {};
  ops.valid = valid;
  return ops;
}
const struct platform_suspend_ops standby_mem_ops = ops_with(standby_and_mem);
const struct platform_suspend_ops mem_only_ops = ops_with(suspend_valid_only_mem);

// Each case starts from the boot-time names, as a platform registering at boot would.
class SleepNames : public ::testing::Test {
 protected:
  // Runs before and after each case, so that the global name table and relative_states never carry
  // over from one test to the next.
  void SetUp() override { reset(false); }
  void TearDown() override { reset(false); }
  // Restores the boot form of the name table: slots 0, 2 and 3 are cleared, and the freeze slot is
  // named freeze, or mem when relative names are on.
  static void reset(bool relative) {
    relative_states = relative;
    pm_states[0] = pm_states[2] = pm_states[3] = nullptr;
    pm_states[PM_SUSPEND_FREEZE] = relative ? "mem" : "freeze";
  }
  // pm_state_text returns the length it wrote, and the string is taken from the 64-byte buffer by
  // that length.
  static std::string state_text() {
    char buf[64];
    return std::string(buf, (size_t)pm_state_text(buf, false));
  }
};

TEST_F(SleepNames, OfferedNames) {
  EXPECT_EQ("freeze\n", state_text());
  // Each offer renames from the valid callback: standby and mem join freeze here, and a later
  // mem-only offer drops standby again.
  suspend_offer_names(&standby_mem_ops);
  EXPECT_EQ("freeze standby mem\n", state_text());
  char buf[64];
  // With true as the second argument, disk follows the offered names.
  EXPECT_EQ("freeze standby mem disk\n", std::string(buf, (size_t)pm_state_text(buf, true)));
  suspend_offer_names(&mem_only_ops);
  EXPECT_EQ("freeze mem\n", state_text());
  // No operations at all, or no valid slot: suspend to idle alone.
  suspend_offer_names(nullptr);
  EXPECT_EQ("freeze\n", state_text());
}

TEST_F(SleepNames, RelativeNamesOnAMemOnlyPlatform) {
  reset(true);
  suspend_offer_names(&mem_only_ops);
  // With relative names on a mem-only platform, the freeze slot is relabelled standby while the
  // standby slot stays empty.
  EXPECT_STREQ("standby", pm_states[PM_SUSPEND_FREEZE]);
  EXPECT_EQ(nullptr, pm_states[PM_SUSPEND_STANDBY]);
  EXPECT_STREQ("mem", pm_states[PM_SUSPEND_MEM]);
  EXPECT_EQ("standby mem\n", state_text());
}

TEST_F(SleepNames, NothingOfferedReadsEmpty) {
  pm_states[PM_SUSPEND_FREEZE] = nullptr;
  // When no slot holds a name, the text is empty and its length is 0.
  EXPECT_EQ("", state_text());
}

TEST_F(SleepNames, StateWords) {
  suspend_offer_names(&standby_mem_ops);
  const struct {
    const char *text;
    suspend_state_t state;
  } cases[] = {
      {"mem", PM_SUSPEND_MEM},       {"mem\n", PM_SUSPEND_MEM},         {"standby", PM_SUSPEND_STANDBY},
      {"freeze\n", PM_SUSPEND_FREEZE}, {"me", PM_SUSPEND_ON},           {"mem ", PM_SUSPEND_ON},
      {"MEM", PM_SUSPEND_ON},        {"memory", PM_SUSPEND_ON},         {"", PM_SUSPEND_ON},
      {"\n", PM_SUSPEND_ON},         {"mem\nstandby", PM_SUSPEND_MEM},  {"disk", PM_SUSPEND_MAX},
      {"disk\n", PM_SUSPEND_MAX},    {"disks", PM_SUSPEND_ON},
  };
  // Only an exact offered name matches, optionally ended by a newline, and anything after that
  // first newline is ignored; a trailing space, a prefix, another case or an empty word each give
  // PM_SUSPEND_ON, while disk maps to PM_SUSPEND_MAX.
  for (const auto &c : cases) {
    // decode_state is handed a writable copy with its exact byte count, no terminator included.
    std::string text = c.text;
    EXPECT_EQ(c.state, decode_state(text.data(), text.size())) << "'" << c.text << "'";
  }
  // A state that is not offered matches nothing.
  suspend_offer_names(&mem_only_ops);
  EXPECT_EQ(PM_SUSPEND_ON, decode_state("standby", 7));
}

TEST(PmNotifierResult, StopCarriesTheError) {
  EXPECT_EQ(0, pm_notifier_result(NOTIFY_DONE));
  EXPECT_EQ(0, pm_notifier_result(NOTIFY_OK));
  EXPECT_EQ(0, pm_notifier_result(NOTIFY_STOP));
  EXPECT_EQ(-EPERM, pm_notifier_result(NOTIFY_BAD));  // the bare refusal: 1 - 2
  // notifier_from_errno and pm_notifier_result round-trip an errno, so a notifier's own error
  // reaches the caller unchanged.
  EXPECT_EQ(-EBUSY, pm_notifier_result(notifier_from_errno(-EBUSY)));
  EXPECT_EQ(-ENOMEM, pm_notifier_result(notifier_from_errno(-ENOMEM)));
}

TEST(FreezerBackoff, DoublesUpToEightMilliseconds) {
  unsigned int usecs = 1000;
  std::vector<unsigned int> seen;
  // Starting at 1000 microseconds, each step doubles until 8000 and then stays there.
  for (int i = 0; i < 6; i++) {
    seen.push_back(usecs);
    usecs = freeze_next_sleep_usecs(usecs);
  }
  EXPECT_EQ((std::vector<unsigned int>{1000, 2000, 4000, 8000, 8000, 8000}), seen);
}

std::string stats_text() {
  struct seq_file m = {};
  char buf[1024];
  m.buf = buf;
  m.size = sizeof(buf);
  suspend_stats_show(&m, nullptr);
  return std::string(buf, m.count);
}

TEST(SuspendStats, StepNamesAndRings) {
  const char *names[] = {"", "freeze", "prepare", "suspend", "", "suspend_noirq", "resume_noirq", "", "resume", ""};
  // Of the ten step numbers, 0, 4, 7 and 9 have empty names.
  for (int step = 0; step < 10; step++) EXPECT_STREQ(names[step], suspend_step_name(step)) << step;

  // The statistics are global, so the test clears them here and again at its end.
  suspend_stats = {};
  suspend_stats.success = 3;
  suspend_stats.fail = 2;
  suspend_stats.failed_suspend_noirq = 1;
  // Each kind of record keeps its last two entries, printed newest first: newer before older, -5
  // before -16, suspend_noirq before freeze.
  dpm_save_failed_dev("older");
  dpm_save_failed_dev("newer");
  dpm_save_failed_errno(-EBUSY);
  dpm_save_failed_errno(-EIO);
  dpm_save_failed_step(SUSPEND_FREEZE);
  dpm_save_failed_step(SUSPEND_SUSPEND_NOIRQ);
  EXPECT_EQ(
      "success: 3\nfail: 2\nfailed_freeze: 0\nfailed_prepare: 0\nfailed_suspend: 0\nfailed_suspend_late: 0\n"
      "failed_suspend_noirq: 1\nfailed_resume: 0\nfailed_resume_early: 0\nfailed_resume_noirq: 0\n"
      "failures:\n  last_failed_dev:\tnewer\n\t\t\tolder\n"
      "  last_failed_errno:\t-5\n\t\t\t-16\n"
      "  last_failed_step:\tsuspend_noirq\n\t\t\tfreeze\n",
      stats_text());
  // A third record replaces the oldest; a late suspend prints an empty name.
  dpm_save_failed_step(SUSPEND_SUSPEND_LATE);
  // The late-suspend step has an empty name, so the newest line is blank, and freeze, the oldest
  // entry, is gone.
  EXPECT_NE(std::string::npos, stats_text().find("  last_failed_step:\t\n\t\t\tsuspend_noirq\n"));
  // A device name that does not fit is cut, not run over.
  dpm_save_failed_dev("a-device-name-well-beyond-forty-bytes-long-really");
  // The stored name keeps 39 characters, which leaves room for the terminator inside its slot.
  EXPECT_EQ(39u, strlen(suspend_stats.failed_devs[0]));
  suspend_stats = {};
}

}  // namespace
