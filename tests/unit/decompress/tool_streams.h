// Test streams made by the host's compression tools, and a driver that runs a front end the way
// the boot code does (whole input, flush callback) or through a fill callback.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <vorex/decompress/generic.h>

namespace decompress_test {

using Bytes = std::vector<uint8_t>;

// Deterministic data: text-like runs mixed with noise, so every encoder finds matches and
// some lzop blocks still come out stored.
Bytes fixture_bytes(size_t n, uint32_t seed);
Bytes random_bytes(size_t n, uint32_t seed);

// Runs `command` (with FILE replaced by the path of a file holding `in`, named "fixture.bin")
// and returns its standard output.
Bytes tool(const std::string &command, const Bytes &in);

struct Result {
  int rc = 0;
  long pos = -1;
  Bytes out;
  size_t max_flush = 0;
  std::string message;  // the first error reported
};

enum class Mode { Flush, Buffer, Fill };
// Runs `fn` over `in`. Flush: whole input, output through a flush callback. Buffer: whole input
// into an output buffer of `out_cap` bytes. Fill: input through a fill callback handing out at
// most `fill_step` bytes a call, output through the flush callback.
Result run(decompress_fn fn, const Bytes &in, Mode mode, size_t out_cap = 0, size_t fill_step = 5000);

}  // namespace decompress_test
