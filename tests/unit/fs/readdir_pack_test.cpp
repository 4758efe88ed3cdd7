// Packing directory entries into the user records: lengths and offsets of each record, what is
// left unwritten, the position chain between records, and how each actor stops (short buffer,
// inode numbers above 32 bits, a pending signal, a fault).
#include <gtest/gtest.h>

#include <cstring>

#include <vorex/dirent.h>
#include <vorex/errno.h>
#include <vorex/sched.h>

#include "fs/readdir.h"
#include "kernel_fixture.h"

namespace {
bool g_signal;
}  // namespace

int signal_pending(struct task_struct *) { return g_signal; }
// The host's buffers lie anywhere: no address limit here (faults come from the fixture's range).
unsigned long current_addr_limit() { return 0; }

namespace {

struct pack : ::testing::Test {
  alignas(8) unsigned char buf[128];
  void SetUp() override {
    memset(buf, 0xaa, sizeof(buf));
    g_signal = false;
    fixture::reset();
  }
  void TearDown() override { fixture::reset(); }
  struct getdents_callback cb32(int count) {
    return {{filldir, 0}, reinterpret_cast<struct getdents_record *>(buf), nullptr, count, 0};
  }
  struct getdents_callback64 cb64(int count) {
    return {{filldir64, 0}, reinterpret_cast<struct getdents64_record *>(buf), nullptr, count, 0};
  }
};

TEST_F(pack, record_lengths) {
  static const struct { int namlen, len32, len64; } cases[] = {
      {1, 16, 24}, {2, 16, 24}, {3, 16, 24}, {4, 16, 24}, {5, 20, 32}, {12, 24, 32}, {13, 28, 40}, {255, 268, 280}};
  for (const auto &c : cases) {
    EXPECT_EQ(c.len32, getdents_reclen(c.namlen)) << c.namlen;
    EXPECT_EQ(c.len64, getdents64_reclen(c.namlen)) << c.namlen;
  }
}

TEST_F(pack, getdents_records) {
  auto cb = cb32(sizeof(buf));
  ASSERT_EQ(0, filldir(&cb.ctx, "x", 1, 7, 0x1234, 8));
  ASSERT_EQ(0, filldir(&cb.ctx, "hello", 5, 9, 0x99, 4));
  const auto *r = reinterpret_cast<const struct getdents_record *>(buf);
  EXPECT_EQ(0x1234u, r->d_ino);
  EXPECT_EQ(16u, (unsigned)r->d_reclen);
  // The first record's position is the next entry's, written when that entry came.
  EXPECT_EQ(9u, r->d_off);
  EXPECT_EQ(0, memcmp(buf + 10, "x\0", 2));
  for (int i = 12; i < 15; i++) EXPECT_EQ(0xaa, buf[i]) << i;
  EXPECT_EQ(8, buf[15]);
  const auto *r2 = reinterpret_cast<const struct getdents_record *>(buf + 16);
  EXPECT_EQ(20u, (unsigned)r2->d_reclen);
  EXPECT_EQ(0xaaaaaaaau, r2->d_off);  // the caller writes the last one
  EXPECT_EQ(0, memcmp(buf + 26, "hello\0", 6));
  EXPECT_EQ(4, buf[16 + 19]);
  EXPECT_EQ((int)sizeof(buf) - 36, cb.count);
  EXPECT_EQ(reinterpret_cast<const struct getdents_record *>(buf + 16), cb.previous);
}

TEST_F(pack, getdents64_records) {
  auto cb = cb64(sizeof(buf));
  ASSERT_EQ(0, filldir64(&cb.ctx, "x", 1, 7, 0x100000002ull, 8));
  ASSERT_EQ(0, filldir64(&cb.ctx, "hello", 5, 0x123456789ll, 3, 4));
  const auto *r = reinterpret_cast<const struct getdents64_record *>(buf);
  EXPECT_EQ(0x100000002ull, r->d_ino);
  EXPECT_EQ(24u, (unsigned)r->d_reclen);
  EXPECT_EQ(0x123456789ll, r->d_off);
  EXPECT_EQ(8, r->d_type);
  EXPECT_EQ(0, memcmp(buf + 19, "x\0", 2));
  for (int i = 21; i < 24; i++) EXPECT_EQ(0xaa, buf[i]) << i;
  const auto *r2 = reinterpret_cast<const struct getdents64_record *>(buf + 24);
  EXPECT_EQ(0ll, r2->d_off);  // written as 0 until the next entry or the end of the call
  EXPECT_EQ(32u, (unsigned)r2->d_reclen);
}

TEST_F(pack, actors_stop) {
  // Too short for the record: -EINVAL, left as the call's error, nothing written.
  auto cb = cb32(15);
  EXPECT_EQ(-EINVAL, filldir(&cb.ctx, "x", 1, 1, 2, 8));
  EXPECT_EQ(-EINVAL, cb.error);
  EXPECT_EQ(0xaa, buf[0]);
  auto c64 = cb64(23);
  EXPECT_EQ(-EINVAL, filldir64(&c64.ctx, "x", 1, 1, 2, 8));

  // An inode number above 32 bits: getdents refuses it, getdents64 takes it.
  cb = cb32(sizeof(buf));
  EXPECT_EQ(-EOVERFLOW, filldir(&cb.ctx, "x", 1, 1, 1ull << 32, 8));
  EXPECT_EQ(-EOVERFLOW, cb.error);
  EXPECT_EQ(nullptr, cb.previous);

  // A signal stops the walk only once a record is written.
  cb = cb32(sizeof(buf));
  g_signal = true;
  EXPECT_EQ(0, filldir(&cb.ctx, "a", 1, 1, 2, 8));
  EXPECT_EQ(-EINTR, filldir(&cb.ctx, "b", 1, 2, 3, 8));
  EXPECT_EQ((int)sizeof(buf) - 16, cb.count);
  c64 = cb64(sizeof(buf));
  EXPECT_EQ(0, filldir64(&c64.ctx, "a", 1, 1, 2, 8));
  EXPECT_EQ(-EINTR, filldir64(&c64.ctx, "b", 1, 2, 3, 8));
  g_signal = false;

  // A fault in the buffer.
  fixture::user_bad = buf + 12;
  fixture::user_bad_len = 1;
  cb = cb32(sizeof(buf));
  EXPECT_EQ(-EFAULT, filldir(&cb.ctx, "abc", 3, 1, 2, 8));
  EXPECT_EQ(-EFAULT, cb.error);
  c64 = cb64(sizeof(buf));
  fixture::user_bad = buf + 20;
  EXPECT_EQ(-EFAULT, filldir64(&c64.ctx, "abc", 3, 1, 2, 8));
  EXPECT_EQ(-EFAULT, c64.error);
}

TEST_F(pack, old_readdir_one_record) {
  struct readdir_callback cb = {{fillonedir, 0}, reinterpret_cast<struct readdir_record *>(buf), 0};
  EXPECT_EQ(0, fillonedir(&cb.ctx, "name", 4, 0x100000005ll, 77, 8));
  EXPECT_EQ(1, cb.result);
  const auto *r = reinterpret_cast<const struct readdir_record *>(buf);
  EXPECT_EQ(77u, r->d_ino);
  EXPECT_EQ(5u, r->d_offset);  // the low 32 bits
  EXPECT_EQ(4u, (unsigned)r->d_namlen);
  EXPECT_EQ(0, memcmp(buf + 10, "name\0", 5));
  EXPECT_EQ(0xaa, buf[15]);
  // One entry per call.
  EXPECT_EQ(-EINVAL, fillonedir(&cb.ctx, "next", 4, 6, 78, 8));
  EXPECT_EQ(1, cb.result);

  cb.result = 0;
  EXPECT_EQ(-EOVERFLOW, fillonedir(&cb.ctx, "x", 1, 1, 1ull << 32, 8));
  EXPECT_EQ(-EOVERFLOW, cb.result);
  cb.result = 0;
  fixture::user_bad = buf + 11;
  fixture::user_bad_len = 1;
  EXPECT_EQ(-EFAULT, fillonedir(&cb.ctx, "x", 1, 1, 2, 8));
  EXPECT_EQ(-EFAULT, cb.result);
}

}  // namespace
