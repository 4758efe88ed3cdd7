// Sequential files over a fake open file: every iterator shape read in several patterns must give
// the text one large read gives; growth, seeks, allocation failures and the output routines'
// overflow rules.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <vorex/cpumask.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/hexdump.h>
#include <vorex/list.h>
#include <vorex/percpu.h>
#include <vorex/seq_file.h>

#include "kernel_fixture.h"

// Two possible CPUs for the per-CPU iterator (the host fixture has one CPU and no mask).
struct cpumask __cpu_possible_mask = {{3}};

namespace {

// The records of one file, produced by one of several iterator shapes.
enum class shape { array, header, skip_odd, list, list_head, hlist, hlist_head, hlist_rcu, percpu };

struct record {
  std::string text;
  struct list_head lru;
  struct hlist_node node;
  struct hlist_node cpu_node;  // on one of the per-CPU chains
};

struct producer {
  shape kind = shape::array;
  std::vector<record> recs;
  struct list_head list;
  struct hlist_head chain;
  struct hlist_head cpu_chain[2];  // CPU 1's copy is the second element
  int cpu = 0;
  int starts = 0, stops = 0;
  std::vector<size_t> sizes_seen;  // the buffer size at each show of record 0

  void link() {
    INIT_LIST_HEAD(&list);
    INIT_HLIST_HEAD(&chain);
    INIT_HLIST_HEAD(&cpu_chain[0]);
    INIT_HLIST_HEAD(&cpu_chain[1]);
    // Chains are built at the head, so add in reverse to keep the record order.
    for (size_t i = recs.size(); i-- > 0;) {
      list_add(&recs[i].lru, &list);
      hlist_add_head(&recs[i].node, &chain);
    }
    // Per CPU: the first half on CPU 0, the rest on CPU 1.
    size_t half = recs.size() / 2;
    for (size_t i = recs.size(); i-- > 0;) hlist_add_head(&recs[i].cpu_node, &cpu_chain[i < half ? 0 : 1]);
  }
  bool has_header() const {
    return kind == shape::header || kind == shape::list_head || kind == shape::hlist_head;
  }
  std::string expected() const {
    std::string s = has_header() ? "HEADER\n" : "";
    for (size_t i = 0; i < recs.size(); i++)
      if (kind != shape::skip_odd || i % 2 == 0) s += recs[i].text;
    return s;
  }
};

producer *of(struct seq_file *m) { return static_cast<producer *>(m->priv); }

record *from_list(struct list_head *lh) { return lh ? container_of(lh, record, lru) : nullptr; }
record *from_node(struct hlist_node *n) { return n ? container_of(n, record, node) : nullptr; }
record *from_cpu_node(struct hlist_node *n) { return n ? container_of(n, record, cpu_node) : nullptr; }

void *array_at(producer *p, loff_t pos) {
  loff_t i = pos - (p->kind == shape::header);
  if (i < 0) return SEQ_HEADER_TOKEN;
  return i < (loff_t)p->recs.size() ? &p->recs[i] : nullptr;
}

// The iterator of each shape, as an owner would write it.
void *p_start(struct seq_file *m, loff_t *pos) {
  producer *p = of(m);
  p->starts++;
  switch (p->kind) {
    case shape::list:
      return from_list(seq_list_start(&p->list, *pos));
    case shape::list_head: {
      struct list_head *lh = seq_list_start_head(&p->list, *pos);
      return lh == &p->list ? SEQ_HEADER_TOKEN : from_list(lh);
    }
    case shape::hlist:
      return from_node(seq_hlist_start(&p->chain, *pos));
    case shape::hlist_head: {
      struct hlist_node *n = seq_hlist_start_head(&p->chain, *pos);
      return n == SEQ_HEADER_TOKEN ? SEQ_HEADER_TOKEN : from_node(n);
    }
    case shape::hlist_rcu:
      return from_node(seq_hlist_start_rcu(&p->chain, *pos));
    case shape::percpu:
      return from_cpu_node(seq_hlist_start_percpu(&p->cpu_chain[0], &p->cpu, *pos));
    default:
      return array_at(p, *pos);
  }
}

void *p_next(struct seq_file *m, void *v, loff_t *pos) {
  producer *p = of(m);
  switch (p->kind) {
    case shape::list:
      return from_list(seq_list_next(&static_cast<record *>(v)->lru, &p->list, pos));
    case shape::list_head:
      return from_list(seq_list_next(v == SEQ_HEADER_TOKEN ? &p->list : &static_cast<record *>(v)->lru,
                                     &p->list, pos));
    case shape::hlist:
      return from_node(seq_hlist_next(&static_cast<record *>(v)->node, &p->chain, pos));
    case shape::hlist_head:
      return from_node(
          seq_hlist_next(v == SEQ_HEADER_TOKEN ? v : &static_cast<record *>(v)->node, &p->chain, pos));
    case shape::hlist_rcu:
      return from_node(seq_hlist_next_rcu(&static_cast<record *>(v)->node, &p->chain, pos));
    case shape::percpu:
      return from_cpu_node(seq_hlist_next_percpu(&static_cast<record *>(v)->cpu_node, &p->cpu_chain[0], &p->cpu, pos));
    default:
      return array_at(p, ++*pos);
  }
}

void p_stop(struct seq_file *m, void *) { of(m)->stops++; }

int p_show(struct seq_file *m, void *v) {
  producer *p = of(m);
  if (v == SEQ_HEADER_TOKEN) {
    seq_puts(m, "HEADER\n");
    return 0;
  }
  auto *r = static_cast<record *>(v);
  size_t i = (size_t)(r - p->recs.data());
  if (i == 0) p->sizes_seen.push_back(m->size);
  seq_puts(m, r->text.c_str());
  // A skipped record still appends: what it wrote must be discarded.
  return p->kind == shape::skip_odd && i % 2 ? SEQ_SKIP_RECORD : 0;
}

constinit const struct seq_operations producer_ops = {p_start, p_stop, p_next, p_show};

// A fake open file carrying a sequential file over a producer.
struct seq_fixture {
  struct file file = {};
  producer prod;

  explicit seq_fixture(shape kind, std::vector<std::string> texts) {
    fixture::reset();
    prod.kind = kind;
    prod.recs.resize(texts.size());
    for (size_t i = 0; i < texts.size(); i++) prod.recs[i].text = texts[i];
    prod.link();
    file.f_mode = FM_PWRITE | 0x9;
    EXPECT_EQ(0, seq_open(&file, &producer_ops));
    m()->priv = &prod;
  }
  ~seq_fixture() { seq_release(nullptr, &file); }
  struct seq_file *m() { return static_cast<struct seq_file *>(file.private_data); }

  // Reads in chunks of `chunk` bytes to the end; the text, or "" after an error (in *err).
  std::string read_all(size_t chunk, long *err = nullptr) {
    std::string out;
    std::vector<char> buf(chunk);
    // Every text here is below 64 KB: more means records served again and again.
    while (out.size() < (1u << 16)) {
      ssize_t n = seq_read(&file, buf.data(), chunk, &file.f_pos);
      if (n < 0 && err) *err = n;
      if (n <= 0) return out;
      EXPECT_LE((size_t)n, chunk);
      out.append(buf.data(), (size_t)n);
      EXPECT_EQ(prod.starts, prod.stops) << "every start has its stop";
    }
    ADD_FAILURE() << "no end";
    return out;
  }
};

std::vector<std::string> lines(int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; i++) v.push_back("record " + std::to_string(i) + std::string((size_t)(i * 37) % 90, '.') + "\n");
  return v;
}

}  // namespace

// Each iterator shape, read at once, in single bytes, in a few bytes and in pages: the same text.
TEST(SeqRead, EveryShapeAndReadPatternGivesTheSameText) {
  static const shape shapes[] = {shape::array, shape::header,     shape::skip_odd,  shape::list, shape::list_head,
                                 shape::hlist, shape::hlist_head, shape::hlist_rcu, shape::percpu};
  static const size_t chunks[] = {1, 7, 4096, 1 << 20};
  for (shape s : shapes) {
    for (size_t chunk : chunks) {
      SCOPED_TRACE(testing::Message() << "shape " << (int)s << " chunk " << chunk);
      // Per CPU: CPU 1's chain is the second element of the array.
      unsigned int saved_ids = nr_cpu_ids;
      nr_cpu_ids = 2;
      __per_cpu_offset[1] = sizeof(struct hlist_head);
      {
        seq_fixture f(s, lines(200));
        EXPECT_EQ(f.prod.expected(), f.read_all(chunk));
        EXPECT_EQ(f.prod.starts, f.prod.stops);
        // At the end, a read returns 0 and so does the next.
        char c;
        EXPECT_EQ(0, seq_read(&f.file, &c, 1, &f.file.f_pos));
      }
      nr_cpu_ids = saved_ids;
      __per_cpu_offset[1] = 0;
    }
  }
}

// An empty file and a file whose records all skip read as empty.
TEST(SeqRead, NothingToShow) {
  seq_fixture empty(shape::array, {});
  EXPECT_EQ("", empty.read_all(10));
  seq_fixture skipped(shape::skip_odd, {"", "x\n", "", "y\n"});
  EXPECT_EQ("", skipped.read_all(1));
}


// A first record of 10,000 bytes: 4096 and 8192 overflow, 16384 holds it, and reads inside it
// are served from the buffer without showing it again.
TEST(SeqRead, LargeRecordGrowsTheBufferByDoubling) {
  std::vector<std::string> texts = {std::string(9999, 'a') + "\n", "tail\n"};
  seq_fixture f(shape::array, texts);
  char buf[100];
  EXPECT_EQ(100, seq_read(&f.file, buf, sizeof(buf), &f.file.f_pos));
  EXPECT_EQ((std::vector<size_t>{4096, 8192, 16384}), f.prod.sizes_seen);
  EXPECT_EQ(16384u, f.m()->size);
  for (int i = 0; i < 50; i++) ASSERT_EQ(100, seq_read(&f.file, buf, sizeof(buf), &f.file.f_pos));
  EXPECT_EQ(3u, f.prod.sizes_seen.size()) << "no record shown again";
  EXPECT_EQ(std::string(9999 - 5100, 'a') + "\ntail\n", f.read_all(4096));
  EXPECT_EQ(16384u, f.m()->size) << "the larger buffer stays";
}

// A record exactly as long as the free space overflows (nothing may fill the buffer to the
// brim) and is produced again in a doubled buffer; one byte shorter fits.
TEST(SeqRead, RecordFillingTheBufferExactlyIsRetried) {
  static const struct {
    size_t len;
    std::vector<size_t> sizes;
  } cases[] = {{4096, {4096, 8192}}, {4095, {4096}}};
  for (const auto &c : cases) {
    seq_fixture f(shape::array, {std::string(c.len, 'x')});
    EXPECT_EQ(std::string(c.len, 'x'), f.read_all(1 << 16));
    EXPECT_EQ(c.sizes, f.prod.sizes_seen) << c.len;
  }
}

// Seeks: inside a record, to a record's end, past the end, relative, and refused ones; pread at
// another position rebuilds the state and leaves read_pos after what it read.
TEST(SeqLseek, PositionsAndRefusals) {
  std::vector<std::string> texts = {"alpha\n", "beta\n", "gamma\n"};  // ends at 6, 11, 17
  static const struct {
    loff_t offset;
    int whence;
    loff_t result;
    const char *rest;
  } cases[] = {
      {2, 0, 2, "pha\nbeta\ngamma\n"}, {6, 0, 6, "beta\ngamma\n"},  {8, 0, 8, "ta\ngamma\n"},
      {11, 0, 11, "gamma\n"},          {16, 0, 16, "\n"},             {17, 0, 17, ""},
      {100, 0, 100, ""},               {3, 1, 7, "eta\ngamma\n"},     {0, 2, -EINVAL, "a\nbeta\ngamma\n"},
      {-1, 0, -EINVAL, "a\nbeta\ngamma\n"}, {-5, 1, -EINVAL, "a\nbeta\ngamma\n"}, {4, 3, -EINVAL, "a\nbeta\ngamma\n"},
      {LLONG_MAX, 1, -EINVAL, "a\nbeta\ngamma\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << " whence " << c.whence);
    seq_fixture f(shape::array, texts);
    char buf[4];
    ASSERT_EQ(4, seq_read(&f.file, buf, sizeof(buf), &f.file.f_pos));  // at 4, inside "alpha"
    EXPECT_EQ(c.result, seq_lseek(&f.file, c.offset, c.whence));
    EXPECT_EQ(c.result < 0 ? 4 : c.result, f.file.f_pos) << "a refused seek changes nothing";
    EXPECT_EQ(c.rest, f.read_all(3));
  }
  // A read at another position than the file's (pread).
  seq_fixture f(shape::array, texts);
  char buf[4];
  loff_t at = 7;
  ASSERT_EQ(4, seq_read(&f.file, buf, sizeof(buf), &at));
  EXPECT_EQ("eta\n", std::string(buf, 4));
  EXPECT_EQ(11, at);
  EXPECT_EQ(11, f.m()->read_pos);
  EXPECT_EQ("alpha\nbeta\ngamma\n", f.read_all(5));
}

// Allocation failures while growing: the bytes already copied, else -ENOMEM; the buffer is gone
// and the next read starts again from one page.
TEST(SeqRead, AllocationFailureWhileGrowing) {
  std::vector<std::string> texts = {"hello\n", std::string(9999, 'b') + "\n"};
  {
    seq_fixture f(shape::array, texts);
    char buf[100];
    ASSERT_EQ(3, seq_read(&f.file, buf, 3, &f.file.f_pos));  // "hel"; "lo\n" stays
    fixture::fail_allocs_after(0);
    EXPECT_EQ(3, seq_read(&f.file, buf, sizeof(buf), &f.file.f_pos));
    EXPECT_EQ("lo\n", std::string(buf, 3));
    EXPECT_EQ(nullptr, f.m()->buf);
    EXPECT_EQ(-ENOMEM, seq_read(&f.file, buf, sizeof(buf), &f.file.f_pos));
    fixture::fail_allocs_after(-1);
    f.prod.sizes_seen.clear();
    EXPECT_EQ(std::string(9999, 'b') + "\n", f.read_all(4096));
    EXPECT_EQ(6, f.file.f_pos - 10000);
  }
  {
    seq_fixture f(shape::array, {std::string(9999, 'c') + "\n"});
    fixture::fail_allocs_after(2);  // 4096 and 8192; 16384 fails both ways
    char buf[100];
    EXPECT_EQ(-ENOMEM, seq_read(&f.file, buf, sizeof(buf), &f.file.f_pos));
    EXPECT_EQ(f.prod.starts, f.prod.stops);
    fixture::fail_allocs_after(-1);
    f.prod.sizes_seen.clear();
    EXPECT_EQ(100, seq_read(&f.file, buf, sizeof(buf), &f.file.f_pos));
    EXPECT_EQ((std::vector<size_t>{4096, 8192, 16384}), f.prod.sizes_seen);
  }
}

// A fault copying to the user: -EFAULT when nothing was copied, and the text stays, however many
// records it holds; none is produced twice afterwards.
TEST(SeqRead, UserFaultKeepsTheText) {
  static const size_t first_reads[] = {0, 2};  // the fault on fresh records, or after leftovers
  for (size_t first : first_reads) {
    seq_fixture f(shape::array, {"ab\n", "cd\n", "ef\n"});
    char buf[16];
    if (first) {
      ASSERT_EQ((ssize_t)first, seq_read(&f.file, buf, first, &f.file.f_pos));
    }
    fixture::user_bad = buf;
    fixture::user_bad_len = 1;
    EXPECT_EQ(-EFAULT, seq_read(&f.file, buf, sizeof(buf), &f.file.f_pos));
    EXPECT_EQ((loff_t)first, f.file.f_pos);
    fixture::user_bad = nullptr;
    EXPECT_EQ(std::string("ab\ncd\nef\n").substr(first), f.read_all(16)) << first;
  }
}

// Errors from show: returned when nothing was copied, dropped after some bytes.
int failing_show(struct seq_file *m, void *) {
  seq_puts(m, "partial");
  return -EIO;
}
TEST(SeqRead, ShowErrorWithNothingCopied) {
  fixture::reset();
  struct file file = {};
  ASSERT_EQ(0, single_open(&file, failing_show, nullptr));
  char buf[16];
  EXPECT_EQ(-EIO, seq_read(&file, buf, sizeof(buf), &file.f_pos));
  EXPECT_EQ(0, file.f_pos);
  single_release(nullptr, &file);
  EXPECT_EQ(0, fixture::live_allocations());
}

int big_show(struct seq_file *m, void *v) {
  EXPECT_EQ(SEQ_HEADER_TOKEN, v);
  EXPECT_EQ(16384u, m->size) << "sized at open, never grown";
  for (int i = 0; i < 1000; i++) seq_printf(m, "%09d\n", i);
  return 0;
}

// single_open_size installs its buffer: a record up to that size needs no growth.
TEST(SeqOpen, SingleOpenSizeNeverGrows) {
  fixture::reset();
  struct file file = {};
  ASSERT_EQ(0, single_open_size(&file, big_show, nullptr, 16384));
  std::string out;
  char buf[3000];
  for (ssize_t n; (n = seq_read(&file, buf, sizeof(buf), &file.f_pos)) > 0;) out.append(buf, (size_t)n);
  EXPECT_EQ(10000u, out.size());
  EXPECT_EQ("000000999\n", out.substr(9990));
  single_release(nullptr, &file);
  EXPECT_EQ(0, fixture::live_allocations());
}

int data_show(struct seq_file *m, void *) {
  seq_puts(m, static_cast<const char *>(m->priv));
  return 0;
}

// Opens: what they set on the file, the warning for private data already there, and failures
// that leave nothing allocated.
TEST(SeqOpen, OpenReleaseAndFailures) {
  fixture::reset();
  struct file file = {};
  file.f_mode = FM_PWRITE | 0xf;
  file.f_version = 77;
  ASSERT_EQ(0, single_open(&file, data_show, const_cast<char *>("one\n")));
  EXPECT_EQ(0xfu & ~FM_PWRITE, file.f_mode) << "positional writes refused, reads kept";
  EXPECT_EQ(0u, file.f_version);
  auto *m = static_cast<struct seq_file *>(file.private_data);
  EXPECT_EQ(&file, m->file);
  EXPECT_EQ(nullptr, m->buf);
  char buf[8];
  EXPECT_EQ(4, seq_read(&file, buf, sizeof(buf), &file.f_pos));
  EXPECT_EQ("one\n", std::string(buf, 4));
  EXPECT_EQ(0, fixture::warnings());
  // Opening over private data warns and goes on.
  void *old = file.private_data;
  ASSERT_EQ(0, seq_open(&file, &producer_ops));
  EXPECT_EQ(1, fixture::warnings());
  EXPECT_NE(old, file.private_data);
  seq_release(nullptr, &file);
  file.private_data = old;
  single_release(nullptr, &file);

  // The private area: zeroed, freed at release.
  file = {};
  int *area = static_cast<int *>(__seq_open_private(&file, &producer_ops, 64));
  ASSERT_NE(nullptr, area);
  for (int i = 0; i < 16; i++) EXPECT_EQ(0, area[i]);
  EXPECT_EQ(area, static_cast<struct seq_file *>(file.private_data)->priv);
  seq_release_private(nullptr, &file);
  EXPECT_EQ(0, fixture::live_allocations());

  // Every allocation an open makes, failing in turn.
  for (long ok = 0; ok < 2; ok++) {
    SCOPED_TRACE(ok);
    fixture::fail_allocs_after(ok);
    file = {};
    EXPECT_EQ(-ENOMEM, seq_open_private(&file, &producer_ops, 8));
    file = {};
    EXPECT_EQ(-ENOMEM, single_open(&file, data_show, nullptr));
    file = {};
    EXPECT_EQ(-ENOMEM, single_open_size(&file, data_show, nullptr, 8192));
    fixture::fail_allocs_after(-1);
    EXPECT_EQ(0, fixture::live_allocations());
  }
  fixture::fail_allocs_after(0);
  file = {};
  EXPECT_EQ(-ENOMEM, seq_open(&file, &producer_ops));
  fixture::fail_allocs_after(-1);
  EXPECT_EQ(0, fixture::live_allocations());
}

// A seq_file with a small buffer of its own, for the output routines.
struct out_buf {
  char mem[16];
  struct seq_file m = {};
  explicit out_buf(size_t size, size_t fill = 0) {
    memset(mem, '#', sizeof(mem));
    m.buf = mem;
    m.size = size;
    m.count = fill;
  }
  std::string text() const { return std::string(mem, m.count); }
  bool overflowed() const { return m.count == m.size; }
};

// The output routines' texts and overflow rules, in a 10-byte buffer holding 4 bytes.
TEST(SeqOutput, TextsAndOverflowRules) {
  static const struct {
    const char *what;
    void (*put)(struct seq_file *m);
    const char *appended;  // nullptr: overflow
  } cases[] = {
      {"puts shorter than the room", [](struct seq_file *m) { seq_puts(m, "abcde"); }, "abcde"},
      {"puts exactly the room", [](struct seq_file *m) { seq_puts(m, "abcdef"); }, nullptr},
      {"printf", [](struct seq_file *m) { seq_printf(m, "%d|%s", 42, "x"); }, "42|x"},
      {"printf exactly the room", [](struct seq_file *m) { seq_printf(m, "%06d", 1); }, nullptr},
      {"write", [](struct seq_file *m) { EXPECT_EQ(0, seq_write(m, "xyz", 3)); }, "xyz"},
      {"write exactly the room", [](struct seq_file *m) { EXPECT_EQ(-1, seq_write(m, "abcdef", 6)); }, nullptr},
      {"putc", [](struct seq_file *m) { seq_putc(m, 'z'); }, "z"},
      {"ll negative", [](struct seq_file *m) { seq_put_decimal_ll(m, ' ', -5); }, " -5"},
      {"ll zero, no delimiter", [](struct seq_file *m) { seq_put_decimal_ll(m, 0, 0); }, "0"},
      {"ll negative, no delimiter", [](struct seq_file *m) { seq_put_decimal_ll(m, 0, -42); }, "-42"},
      {"ll too long", [](struct seq_file *m) { seq_put_decimal_ll(m, ' ', -123456); }, nullptr},
      {"ull", [](struct seq_file *m) { seq_put_decimal_ull(m, ':', 12345); }, ":12345"},
      {"ull digits overflow", [](struct seq_file *m) { seq_put_decimal_ull(m, ':', 1234567); }, nullptr},
      {"pad", [](struct seq_file *m) { m->pad_to = 7; seq_pad(m, '\n'); }, "   \n"},
      {"pad without a character", [](struct seq_file *m) { m->pad_to = 6; seq_pad(m, 0); }, "  "},
      {"escape", [](struct seq_file *m) { seq_escape(m, "a b", " "); }, "a\\040b"},
      {"escape too long", [](struct seq_file *m) { seq_escape(m, "a  b", " "); }, nullptr},
  };
  for (const auto &c : cases) {
    out_buf o(10, 4);
    c.put(&o.m);
    if (c.appended) {
      EXPECT_EQ(std::string("####") + c.appended, o.text()) << c.what;
    } else {
      EXPECT_TRUE(o.overflowed()) << c.what;
    }
    EXPECT_EQ('#', o.mem[10]) << c.what << ": wrote past the buffer";
  }
  // seq_putc may fill the last byte, which is an overflow; after it nothing is written.
  out_buf o(5, 4);
  seq_putc(&o.m, 'a');
  EXPECT_TRUE(o.overflowed());
  seq_putc(&o.m, 'b');
  seq_printf(&o.m, "c");
  EXPECT_EQ("####a", o.text());
  EXPECT_EQ('#', o.mem[5]);
  // The most negative number prints its full magnitude.
  char big[32];
  struct seq_file m = {};
  m.buf = big;
  m.size = sizeof(big);
  seq_put_decimal_ll(&m, 0, LLONG_MIN);
  EXPECT_EQ("-9223372036854775808", std::string(big, m.count));
}

// Copying a path name down with escapes: a blank becomes \040; an escape that would overtake
// the unread source, or a source before the destination, fails.
TEST(SeqOutput, MangledPaths) {
  static const struct {
    size_t gap;  // bytes between destination and source
    const char *src;
    const char *want;  // nullptr: fails
  } cases[] = {
      {10, "/a b", "/a\\040b"}, {3, "/a b", "/a\\040b"},  {2, "/a b", nullptr},
      {0, "/plain", "/plain"},  {9, "t\tn\n\\", "t\\011n\\012\\134"}, {8, "t\tn\n\\", nullptr}, {0, " ", nullptr},
  };
  for (const auto &c : cases) {
    char buf[64] = {};
    strcpy(buf + c.gap, c.src);
    char *end = mangle_path(buf, buf + c.gap, " \t\n\\");
    if (!c.want) {
      EXPECT_EQ(nullptr, end) << c.src << " gap " << c.gap;
      continue;
    }
    ASSERT_NE(nullptr, end) << c.src << " gap " << c.gap;
    EXPECT_EQ(c.want, std::string(buf, (size_t)(end - buf)));
  }
  char buf[8] = "abc";
  EXPECT_EQ(nullptr, mangle_path(buf + 1, buf, " "));
}

// Hex dumps: any row size other than 32 is 16; offsets in eight digits; a dump that does not fit
// overflows.
TEST(SeqOutput, HexDump) {
  unsigned char data[20];
  for (int i = 0; i < 20; i++) data[i] = (unsigned char)i;
  char mem[256];
  struct seq_file m = {};
  m.buf = mem;
  m.size = sizeof(mem);
  seq_hex_dump(&m, "x ", DUMP_PREFIX_OFFSET, 20, 1, data, sizeof(data), false);
  EXPECT_EQ("x 00000000: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n"
            "x 00000010: 10 11 12 13\n",
            std::string(mem, m.count));
  m.count = 0;
  seq_hex_dump(&m, "", DUMP_PREFIX_NONE, 32, 4, data, sizeof(data), true);
  // A 32-byte row of 4-byte groups puts the text column at 32 * 2 + 8 + 1.
  std::string hex = "03020100 07060504 0b0a0908 0f0e0d0c 13121110";
  EXPECT_EQ(hex + std::string(73 - hex.size(), ' ') + std::string(20, '.') + "\n", std::string(mem, m.count));
  m.count = 0;
  m.size = 40;
  seq_hex_dump(&m, "", DUMP_PREFIX_NONE, 16, 1, data, sizeof(data), false);
  EXPECT_EQ(m.size, m.count);
}
