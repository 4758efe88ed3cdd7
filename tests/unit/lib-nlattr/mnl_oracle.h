// Netlink attribute streams built and walked by libmnl, an independent user-space
// implementation, for byte-exact comparison. Kept in its own file: libmnl's headers define the
// same names as the kernel's attribute header.
#pragma once

#include <cstdint>
#include <vector>

struct mnl_op {
  enum kind { put, nest_start, nest_end } k;
  uint16_t type;
  std::vector<uint8_t> data;
};

// The attribute bytes that libmnl appends after a message header for these operations.
std::vector<uint8_t> mnl_build_attrs(const std::vector<mnl_op> &ops);

// Offsets of the attributes libmnl's walk accepts in a stream of len bytes.
std::vector<int> mnl_walk_offsets(const uint8_t *buf, int len);
