/*
 * Builds netlink attribute streams and walks them with libmnl alone, so the tests can check the
 * kernel-style writers and walk against an independent implementation byte for byte.
 */
#include "mnl_oracle.h"

#include <libmnl/libmnl.h>

#include <cstring>

std::vector<uint8_t> mnl_build_attrs(const std::vector<mnl_op> &ops) {
  std::vector<uint8_t> buf(MNL_SOCKET_BUFFER_SIZE, 0);
  struct nlmsghdr *nlh = mnl_nlmsg_put_header(buf.data());
  // A stack of open nests: each nest_end closes the most recently started one, so ops must come in
  // matched pairs.
  std::vector<struct nlattr *> nests;
  for (const mnl_op &op : ops) {
    switch (op.k) {
      case mnl_op::put:
        mnl_attr_put(nlh, op.type, op.data.size(), op.data.data());
        break;
      case mnl_op::nest_start:
        nests.push_back(mnl_attr_nest_start(nlh, op.type));
        break;
      case mnl_op::nest_end:
        mnl_attr_nest_end(nlh, nests.back());
        nests.pop_back();
        break;
    }
  }
  auto *start = static_cast<uint8_t *>(mnl_nlmsg_get_payload(nlh));
  // Returns only the attribute bytes, from the payload start up to nlmsg_len, which libmnl grows
  // with each put.
  return std::vector<uint8_t>(start, buf.data() + nlh->nlmsg_len);
}

std::vector<int> mnl_walk_offsets(const uint8_t *buf, int len) {
  std::vector<int> offsets;
  const uint8_t *end = buf + len;
  // Each step passes the bytes remaining from the current attribute to the end, and the walk stops
  // at the first attribute mnl_attr_ok rejects.
  for (const struct nlattr *attr = reinterpret_cast<const struct nlattr *>(buf);
       mnl_attr_ok(attr, (int)(end - reinterpret_cast<const uint8_t *>(attr))); attr = mnl_attr_next(attr))
    offsets.push_back((int)(reinterpret_cast<const uint8_t *>(attr) - buf));
  return offsets;
}
