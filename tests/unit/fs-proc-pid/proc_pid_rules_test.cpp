// The per-process /proc rules that need no task: which names are numbers, which letter a state
// shows as, how a signal set prints, and the terminal number of stat.
#include <gtest/gtest.h>

#include <string>

#include <vorex/root_dev.h>
#include <vorex/seq_file.h>
#include <vorex/stat.h>

#include "fs/proc/internal.h"
#include "kernel_fixture.h"

namespace {

TEST(ProcPidNames, NumbersAndRefusals) {
  const struct {
    const char *name;
    unsigned int want;
  } cases[] = {
      {"1", 1},
      {"0", 0},  // a number, though no task has it
      {"", 0},
      {"32768", 32768},
      {"429496729", 429496729},  // nine digits always fit
      {"01", PROC_NAME_NOT_NUMBER},
      {"00", PROC_NAME_NOT_NUMBER},
      {"1a", PROC_NAME_NOT_NUMBER},
      {"a1", PROC_NAME_NOT_NUMBER},
      {"-1", PROC_NAME_NOT_NUMBER},
      {"4294967296", PROC_NAME_NOT_NUMBER},
      {"4294967289", PROC_NAME_NOT_NUMBER},  // refused before the tenth digit, whatever it is
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.want, proc_name_to_int(c.name, (unsigned int)strlen(c.name))) << '"' << c.name << '"';
  // Only the given length counts.
  EXPECT_EQ(12u, proc_name_to_int("12x", 2));
}

TEST(ProcPidStates, LetterOfEachState) {
  const struct {
    long state;
    int exit_state;
    char letter;
    const char *name;
  } cases[] = {
      {TASK_RUNNING, 0, 'R', "R (running)"},
      {TASK_INTERRUPTIBLE, 0, 'S', "S (sleeping)"},
      {TASK_UNINTERRUPTIBLE, 0, 'D', "D (disk sleep)"},
      {TASK_STOPPED, 0, 'T', "T (stopped)"},
      {TASK_TRACED, 0, 't', "t (tracing stop)"},
      {0, EXIT_DEAD, 'X', "X (dead)"},
      {0, EXIT_ZOMBIE, 'Z', "Z (zombie)"},
      {TASK_PARKED, 0, 'S', "S (sleeping)"},
      // A killable sleep is a disk sleep; the high flags do not count.
      {TASK_KILLABLE, 0, 'D', "D (disk sleep)"},
      {TASK_DEAD, EXIT_ZOMBIE, 'Z', "Z (zombie)"},
      {TASK_NOLOAD | TASK_UNINTERRUPTIBLE, 0, 'D', "D (disk sleep)"},
  };
  for (const auto &c : cases) {
    unsigned int i = task_state_index(c.state, c.exit_state);
    ASSERT_LT(i, (unsigned int)TASK_STATE_NAMES) << c.state;
    EXPECT_EQ(c.letter, task_state_array[i][0]) << c.state << " " << c.exit_state;
    EXPECT_STREQ(c.name, task_state_array[i]);
  }
}

std::string render(const kernel_sigset_t &set) {
  char buf[128];
  struct seq_file m = {};
  m.buf = buf;
  m.size = sizeof(buf);
  render_sigset_t(&m, "SigBlk:\t", &set);
  return std::string(buf, m.count);
}

// Signal n is bit n - 1 of the set, whatever the word size of the machine.
void add(kernel_sigset_t *set, int sig) {
  reinterpret_cast<unsigned char *>(set->sig)[(sig - 1) / 8] |= (unsigned char)(1u << ((sig - 1) % 8));
}

TEST(ProcPidSignals, ThirtyTwoDigitsHighestFirst) {
  kernel_sigset_t set = {};
  EXPECT_EQ("SigBlk:\t" + std::string(32, '0') + "\n", render(set));
  add(&set, 9);
  add(&set, 15);
  EXPECT_EQ("SigBlk:\t" + std::string(28, '0') + "4100\n", render(set));
  kernel_sigset_t edges = {};
  add(&edges, 1);
  add(&edges, 32);
  add(&edges, 33);
  add(&edges, 128);
  EXPECT_EQ("SigBlk:\t8" + std::string(22, '0') + "180000001\n", render(edges));
}

TEST(ProcPidTerminal, TtyNrEncoding) {
  EXPECT_EQ(1088u, new_encode_dev(MKDEV(4, 64)));      // ttyS0
  EXPECT_EQ(1083436u, new_encode_dev(MKDEV(136, 300)));  // a pseudo-terminal past minor 255
  EXPECT_EQ(0u, new_encode_dev(0));
}

}  // namespace
