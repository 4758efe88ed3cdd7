/*
 * Produces the inputs and the driver for the decompression tests. fixture_bytes and random_bytes
 * are xorshift generators, so a seed always gives the same bytes. tool() writes the input to a
 * fresh temporary directory, runs a shell command there and returns what it wrote to standard
 * output. run() calls a front end in one of three modes; its callbacks share the file-scope
 * pointers below, so only one run may be in progress at a time.
 */
#include "tool_streams.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

extern "C" void bz_internal_error(int errcode) {
  ADD_FAILURE() << "bzip2 internal error " << errcode;
  abort();
}

namespace decompress_test {

Bytes random_bytes(size_t n, uint32_t seed) {
  Bytes b(n);
  // Setting the low bit keeps the state nonzero, since xorshift started from 0 yields 0 forever.
  uint32_t x = seed | 1;
  for (auto &c : b) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = uint8_t(x >> 24);
  }
  return b;
}

Bytes fixture_bytes(size_t n, uint32_t seed) {
  static const char *words[] = {"vorex ", "initramfs ", "070701", "cpio\n", "busybox ", "/dev/console "};
  Bytes b;
  b.reserve(n);
  uint32_t x = seed | 1;
  while (b.size() < n) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    // About one step in 64 adds 300 to 3299 random bytes; the other steps add one of the six
    // words.
    if ((x >> 8) % 64 == 0) {  // a stretch of noise now and then
      Bytes r = random_bytes(300 + x % 3000, x);
      b.insert(b.end(), r.begin(), r.end());
    } else {
      const char *w = words[x % 6];
      b.insert(b.end(), w, w + strlen(w));
    }
  }
  // The last word or noise run can overshoot n, so the result is cut back to exactly n bytes.
  b.resize(n);
  return b;
}

static Bytes read_file(const std::string &path) {
  Bytes out;
  // If the file cannot be opened, the result is empty, which the callers' checks for an empty
  // stream catch.
  if (FILE *f = fopen(path.c_str(), "rb")) {
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    fclose(f);
  }
  return out;
}

Bytes tool(const std::string &command, const Bytes &in) {
  char dir[] = "/tmp/vorex-decompress-XXXXXX";
  // EXPECT rather than ASSERT because this function returns a value; a failure is recorded and the
  // run goes on.
  EXPECT_NE(mkdtemp(dir), nullptr);
  std::string d = dir, file = d + "/fixture.bin", out = d + "/out";
  FILE *f = fopen(file.c_str(), "wb");
  EXPECT_NE(f, nullptr);
  EXPECT_EQ(fwrite(in.data(), 1, in.size(), f), in.size());
  fclose(f);
  std::string cmd = command;
  for (size_t at; (at = cmd.find("FILE")) != std::string::npos;) cmd.replace(at, 4, file);
  cmd = "cd " + d + " && " + cmd + " > " + out;
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  Bytes r = read_file(out);
  (void)!std::system(("rm -rf " + d).c_str());
  return r;
}

// The callbacks are plain functions: the run's state lives here, one run at a time.
static Result *current;
static const Bytes *fill_src;
static size_t fill_at, fill_step_size;

static long flush_cb(void *buf, unsigned long len) {
  // Recording the largest single length lets the tests bound the block a front end hands the
  // consumer. Returning len reports every byte as taken.
  current->max_flush = std::max<size_t>(current->max_flush, len);
  current->out.insert(current->out.end(), (uint8_t *)buf, (uint8_t *)buf + len);
  return len;
}
static long fill_cb(void *buf, unsigned long size) {
  // Each call gives at most the request, the step size and the bytes left, so it returns 0 once
  // the input is used up.
  size_t n = std::min({(size_t)size, fill_step_size, fill_src->size() - fill_at});
  memcpy(buf, fill_src->data() + fill_at, n);
  fill_at += n;
  return n;
}
static void error_cb(const char *x) {
  // Only the first error is kept, since later messages are often consequences of it.
  if (current->message.empty()) current->message = x;
}

Result run(decompress_fn fn, const Bytes &in, Mode mode, size_t out_cap, size_t fill_step) {
  Result r;
  current = &r;
  Bytes input = in;  // the front ends take a writable pointer
  if (mode == Mode::Buffer) {
    Bytes out(out_cap);
    r.rc = fn(input.data(), input.size(), nullptr, nullptr, out.data(), &r.pos, error_cb);
    // out holds all out_cap bytes, including the unused tail, so callers resize it to the expected
    // length.
    r.out = out;
  } else if (mode == Mode::Flush) {
    r.rc = fn(input.data(), input.size(), nullptr, flush_cb, nullptr, &r.pos, error_cb);
  } else {
    // fill_src points into the caller's vector and is valid only for the duration of this call.
    fill_src = &in;
    fill_at = 0;
    fill_step_size = fill_step;
    r.rc = fn(nullptr, 0, fill_cb, flush_cb, nullptr, &r.pos, error_cb);
  }
  current = nullptr;
  return r;
}

}  // namespace decompress_test
