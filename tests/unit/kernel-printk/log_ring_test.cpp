// The kernel log's record ring, its continuation buffer and the text forms of records, natively.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <random>
#include <string>
#include <unistd.h>

#include "kernel/printk/internal.h"
#include <vorex/printk.h>

// What printk.cpp owns in the kernel.
int console_printk[4] = {7, 4, 1, 7};
// Defined here as printk.cpp would define it; the text forms add the bracketed timestamp only
// while it is true.
bool printk_time = true;

namespace {
struct task_struct *g_current;
}
// The log code asks here for the running task, and the tests change g_current so that fragments
// from different tasks can be told apart.
struct task_struct *get_current() { return g_current; }

namespace {

// A 1024-byte ring, aligned to 8 like every record in it, small enough that a few stores make it
// wrap and drop records.
alignas(8) char small_buf[1024];

class LogRing : public ::testing::Test {
 protected:
  void SetUp() override { use(__log_buf, sizeof(__log_buf)); }
  // Points the ring at buf and resets every sequence number and index, the continuation buffer,
  // the extended consoles, the task and the timestamps; the 0x5a fill makes any pad byte left
  // unzeroed show up in records().
  void use(char *buf, u32 len) {
    log_buf = buf;
    log_buf_len = len;
    memset(buf, 0x5a, len);
    log_first_seq = log_next_seq = clear_seq = syslog_seq = console_seq = 0;
    log_first_idx = log_next_idx = clear_idx = syslog_idx = console_idx = 0;
    cont = {};
    nr_ext_console_drivers = 0;
    g_current = task(1);
    printk_time = true;
  }
  static struct task_struct *task(int n) { return reinterpret_cast<struct task_struct *>(0x1000 * n); }
  u16 store(const std::string &text, int level = 6) {
    return log_store(0, level, LOG_NEWLINE, 1, nullptr, 0, text.data(), (u16)text.size());
  }
  // Goes through log_output_text, which strips a level prefix and joins fragments, unlike store.
  int out(std::string text, int level = LOGLEVEL_DEFAULT, int facility = 0) {
    return log_output_text(facility, level, nullptr, 0, text.data(), text.size());
  }
  // Every record from the oldest, checking the layout rules on the way.
  std::vector<std::string> records() {
    std::vector<std::string> r;
    u32 idx = log_first_idx;
    // Walks by sequence number from the oldest record, stepping with log_next so that a wrap
    // marker is followed, and checks that each length is a multiple of 8 and at least the 16-byte
    // header, that the pad is zero and that nothing runs past the buffer.
    for (u64 seq = log_first_seq; seq < log_next_seq; seq++) {
      struct printk_log *m = log_from_idx(idx);
      EXPECT_EQ(0u, m->len % 8);
      EXPECT_GE(m->len, 16u);
      u32 used = 16 + m->text_len + m->dict_len;
      for (u32 i = used; i < m->len; i++) EXPECT_EQ(0, ((char *)m)[i]) << "pad byte " << i;
      EXPECT_LE((char *)m + m->len, log_buf + log_buf_len);
      r.emplace_back(log_text(m), m->text_len);
      idx = log_next(idx);
    }
    EXPECT_EQ(log_next_idx, idx);
    return r;
  }
};

TEST_F(LogRing, RecordsArePaddedAndAligned) {
  store("");
  store("abc");
  store("12345678");
  EXPECT_EQ((std::vector<std::string>{"", "abc", "12345678"}), records());
  // Each size is 16 plus the text, rounded up to 8: 16 for the empty text, 19 up to 24, and 24 as
  // it is, for 64 in all.
  EXPECT_EQ(16u + 24u + 24u, log_next_idx);
}

TEST_F(LogRing, WrapMarkerWhenUnder16BytesWouldRemain) {
  use(small_buf, sizeof(small_buf));
  store(std::string(976, 'x'));
  ASSERT_EQ(992u, log_next_idx);
  store("abcdefgh");  // 24 bytes: 992 + 24 + 16 > 1024, so it goes to 0
  EXPECT_EQ(24u, log_next_idx);
  EXPECT_EQ(1u, log_first_seq);  // the big record was dropped to make room at the start
  struct printk_log *marker = (struct printk_log *)(small_buf + 992);
  // Length 0 at 992 tells the reader to go back to index 0.
  EXPECT_EQ(0, marker->len);
  EXPECT_EQ((std::vector<std::string>{"abcdefgh"}), records());
}

TEST_F(LogRing, FullBufferDropsOldestAndMovesClear) {
  use(small_buf, sizeof(small_buf));
  // At 64 or 72 bytes each, twenty records overrun 1024 bytes, so the oldest are dropped and
  // clear_seq and clear_idx move along with the first record.
  for (int i = 0; i < 20; i++) store("record-" + std::to_string(i) + std::string(40, '.'));
  EXPECT_EQ(20u, log_next_seq);
  EXPECT_GT(log_first_seq, 0u);
  EXPECT_EQ(log_first_seq, clear_seq);
  EXPECT_EQ(log_first_idx, clear_idx);
  auto r = records();
  EXPECT_EQ(20u - log_first_seq, r.size());
  EXPECT_EQ(0u, r.back().rfind("record-19", 0));
}

TEST_F(LogRing, TooLongTextIsTruncatedToAQuarter) {
  use(small_buf, sizeof(small_buf));
  std::string big(2000, 'y');
  u16 n = log_store(0, 6, LOG_NEWLINE, 1, "K=V", 3, big.data(), (u16)big.size());
  // The text is cut to a quarter of the 1024-byte ring, 256 bytes, plus the 11 bytes of
  // <truncated>, and the dictionary is dropped.
  EXPECT_EQ(256u + 11u, n);
  auto r = records();
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(std::string(256, 'y') + "<truncated>", r[0]);
  EXPECT_EQ(0, log_from_idx(log_first_idx)->dict_len);
}

TEST_F(LogRing, ContinuationJoinsOneTasksFragments) {
  out("abc");
  // Fragments from one task wait in the continuation buffer, and the newline closes them into one
  // record.
  out("def\n");
  auto r = records();
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ("abcdef", r[0]);
  EXPECT_TRUE(log_from_idx(log_first_idx)->flags & LOG_NEWLINE);

  use(__log_buf, sizeof(__log_buf));
  out("abc");
  g_current = task(2);
  // Another task's fragment first flushes abc as a record of its own.
  out("def\n");
  r = records();
  EXPECT_EQ((std::vector<std::string>{"abc", "def"}), r);
  EXPECT_TRUE(log_from_idx(log_first_idx)->flags & LOG_NEWLINE);
}

TEST_F(LogRing, LevelPrefix) {
  // A \001 byte and a digit at the start set the level and are stripped, and the record is marked
  // LOG_PREFIX.
  out("\0013hello\n");
  struct printk_log *m = log_from_idx(log_first_idx);
  EXPECT_EQ(3, m->level);
  EXPECT_EQ(LOG_PREFIX | LOG_NEWLINE, m->flags);
  EXPECT_EQ("hello", records()[0]);
  // Another facility keeps the bytes.
  out("\0013hello\n", LOGLEVEL_DEFAULT, 1);
  EXPECT_EQ("\0013hello", records()[1]);
  // No prefix: the default level.
  out("plain\n");
  // plain takes 16 + 5 bytes, rounded up to 24, so the last record starts 24 bytes before
  // log_next_idx.
  EXPECT_EQ(4, log_from_idx(log_next_idx - 24)->level);
}

TEST_F(LogRing, ExtendedConsoleMakesEachFragmentARecord) {
  // With an extended console, each fragment is stored at once, and the first one carries LOG_CONT.
  nr_ext_console_drivers = 1;
  out("a");
  out("b");
  out("\n");
  auto r = records();
  ASSERT_EQ(3u, r.size());
  EXPECT_TRUE(log_from_idx(log_first_idx)->flags & LOG_CONT);
}

// A reference model of sequence numbers and byte indexes against random record streams.
TEST_F(LogRing, RandomStreamsAgreeWithModel) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20; round++) {
    use(small_buf, sizeof(small_buf));
    struct rec {
      u64 seq;
      u32 idx, len;
      std::string text;
    };
    std::deque<rec> model;
    u64 next_seq = 0;
    u32 next_idx = 0;
    for (int i = 0; i < 300; i++) {
      std::string t(rng() % 120, (char)('a' + i % 26));
      u32 size = (16 + (u32)t.size() + 7) & ~7u;
      // Free room in the model: when the writer is ahead of the oldest record, the larger of the
      // tail and the room before that record; otherwise the gap up to it.
      auto free_space = [&]() -> u32 {
        if (model.empty()) return std::max<u32>(1024 - next_idx, 0);
        u32 first = model.front().idx;
        return next_idx > first ? std::max(1024 - next_idx, first) : first - next_idx;
      };
      while (!model.empty() && free_space() < size + 16) model.pop_front();
      // A record that wraps is reached through the marker left where it did not fit.
      u32 pos = next_idx;
      // Mirrors the ring's rule: a record that would leave fewer than 16 bytes after it starts
      // again at 0.
      if (next_idx + size + 16 > 1024) next_idx = 0;
      model.push_back({next_seq++, pos, size, t});
      next_idx += size;
      store(t);
      ASSERT_EQ(next_seq, log_next_seq);
      ASSERT_EQ(next_idx, log_next_idx) << "round " << round << " record " << i;
      ASSERT_EQ(model.front().seq, log_first_seq);
      ASSERT_EQ(model.front().idx, log_first_idx);
    }
    auto r = records();
    ASSERT_EQ(model.size(), r.size());
    for (size_t k = 0; k < r.size(); k++) EXPECT_EQ(model[k].text, r[k]);
  }
}

// ---- Text forms ----

struct printk_log *make(char *buf, const std::string &text, u8 level, u8 flags, u64 ts, u8 facility = 0) {
  // Builds one record in the caller's 8-aligned buffer, masking level to 3 bits and flags to 5,
  // and rounds len up to 8 as the ring does.
  auto *m = reinterpret_cast<struct printk_log *>(buf);
  memset(m, 0, sizeof(*m));
  m->ts_nsec = ts;
  m->text_len = (u16)text.size();
  m->level = level & 7;
  m->flags = flags & 0x1f;
  m->facility = facility;
  memcpy(log_text(m), text.data(), text.size());
  m->len = (u16)((16 + text.size() + 7) & ~7u);
  return m;
}

TEST(LogText, ExtendedLineForm) {
  alignas(8) char rec[64];
  char out[128];
  auto *m = make(rec, "a\\b", 6, 0, 750000);
  size_t n = msg_print_ext_header(out, sizeof(out), m, 5, (enum log_flags)0);
  n += msg_print_ext_body(out + n, sizeof(out) - n, nullptr, 0, log_text(m), m->text_len);
  // The header is the level, the sequence number, the microseconds (750000 ns gives 750) and a
  // flag, and the text follows with its backslash escaped as \x5c.
  EXPECT_EQ("6,5,750,-;a\\x5cb\n", std::string(out, n));

  static const struct {
    u8 flags, prev;
    char c;
  } cases[] = {
      {LOG_CONT, 0, 'c'},          {LOG_CONT, LOG_CONT, '+'},           {0, LOG_CONT, '+'},
      {LOG_PREFIX, LOG_CONT, '-'}, {LOG_NEWLINE, LOG_NEWLINE, '-'},
  };
  for (const auto &c : cases) {
    m->flags = c.flags;
    n = msg_print_ext_header(out, sizeof(out), m, 5, (enum log_flags)c.prev);
    // The header ends in the flag and then ';', so the flag is the second-last byte: c for a
    // fragment after a complete record, + for one after a fragment, and - once LOG_PREFIX or
    // LOG_NEWLINE stands alone.
    EXPECT_EQ(c.c, out[n - 2]) << int(c.flags) << "/" << int(c.prev);
  }
}

TEST(LogText, PrefixesAndMeasuredLength) {
  alignas(8) char rec[128];
  char out[256];
  printk_time = true;
  auto *m = make(rec, "one\ntwo", 3, LOG_NEWLINE | LOG_PREFIX, 12345678901ull, 1);
  size_t n = msg_print_text(m, (enum log_flags)0, true, out, sizeof(out));
  // <11> is facility 1 times 8 plus level 3, 12345678901 ns prints as 12.345678, and each line of
  // the text gets its own prefix.
  EXPECT_EQ("<11>[   12.345678] one\n<11>[   12.345678] two\n", std::string(out, n));
  EXPECT_EQ(n, msg_print_text(m, (enum log_flags)0, true, nullptr, 0));
  printk_time = false;
  n = msg_print_text(m, (enum log_flags)0, false, out, sizeof(out));
  EXPECT_EQ("one\ntwo\n", std::string(out, n));
  // A fragment after a fragment: no prefix, no newline.
  m->flags = LOG_CONT;
  n = msg_print_text(m, LOG_CONT, true, out, sizeof(out));
  // printk_time is still off here, so only the syslog prefix appears, and only on the line after
  // the embedded newline.
  EXPECT_EQ("one\n<11>two", std::string(out, n));
  printk_time = true;
}

// The host's dmesg reads the syslog form back with facilities, levels and texts.
TEST(LogText, HostDmesgReadsSyslogForm) {
  if (system("dmesg --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no dmesg";
  alignas(8) char rec[128];
  char out[256];
  std::string file;
  printk_time = true;
  file.append(out, msg_print_text(make(rec, "kernel info", 6, LOG_NEWLINE, 1500000000), (enum log_flags)0, true, out,
                                   sizeof(out)));
  file.append(out, msg_print_text(make(rec, "user err", 3, LOG_NEWLINE, 2000000000, 1), (enum log_flags)0, true, out,
                                  sizeof(out)));
  char path[] = "/tmp/vorex-dmesg-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ((ssize_t)file.size(), write(fd, file.data(), file.size()));
  close(fd);
  // -F reads the records from the file, and -x decodes each record's facility and level.
  std::string cmd = std::string("dmesg -F ") + path + " -x";
  FILE *p = popen(cmd.c_str(), "r");
  std::string got;
  char line[256];
  while (fgets(line, sizeof(line), p)) got += line;
  pclose(p);
  unlink(path);
  EXPECT_NE(std::string::npos, got.find("kern  :info  : [    1.500000] kernel info")) << got;
  EXPECT_NE(std::string::npos, got.find("user  :err   : [    2.000000] user err")) << got;
}

}  // namespace
