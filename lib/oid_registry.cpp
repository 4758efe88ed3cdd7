// The OID registry: encoded OIDs, their start offsets and a search table ordered by a short hash,
// all computed at compile time from the dotted forms below so they cannot drift apart.
#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/oid_registry.h>
#include <vorex/sprintf.h>

// Deliberately not constexpr and never defined: reaching it while the tables are built at compile
// time is a build error, raised when the dotted forms and the registry's fixed size disagree.
void oid_registry_size_mismatch();

namespace {

// Dotted forms in enum OID order.
constexpr const char *oid_text[OID__NR] = {
    "1.2.840.10030.4.3",      "1.2.840.10040.4.1",      "1.2.840.10045.4.1",
    "1.2.840.10045.2.1",      "1.2.840.113549.1.1.1",   "1.2.840.113549.1.1.2",
    "1.2.840.113549.1.1.3",   "1.2.840.113549.1.1.4",   "1.2.840.113549.1.1.5",
    "1.2.840.113549.1.1.11",  "1.2.840.113549.1.1.12",  "1.2.840.113549.1.1.13",
    "1.2.840.113549.1.1.14",  "1.2.840.113549.1.7.1",   "1.2.840.113549.1.7.2",
    "1.2.840.113549.1.9.1",   "1.2.840.113549.1.9.3",   "1.2.840.113549.1.9.4",
    "1.2.840.113549.1.9.5",   "1.2.840.113549.1.9.15",  "1.2.840.113549.1.9.16.2.11",
    "1.2.840.113549.2.2",     "1.2.840.113549.2.4",     "1.2.840.113549.2.5",
    "1.3.6.1.4.1.311.2.1.4",  "1.3.6.1.4.1.311.2.1.11", "1.3.6.1.4.1.311.2.1.12",
    "1.3.6.1.4.1.311.2.1.15", "1.3.6.1.4.1.311.2.1.21", "1.3.6.1.4.1.311.16.4",
    "1.3.6.1.5.5.7.1.1",      "1.3.14.3.2.26",          "2.16.840.1.101.3.4.2.1",
    "2.16.840.1.101.3.4.2.2", "2.16.840.1.101.3.4.2.3", "2.16.840.1.101.3.4.2.4",
    "2.5.4.3",                "2.5.4.4",                "2.5.4.6",
    "2.5.4.7",                "2.5.4.8",                "2.5.4.10",
    "2.5.4.11",               "2.5.4.12",               "2.5.4.13",
    "2.5.4.41",               "2.5.4.42",               "2.5.4.43",
    "2.5.4.44",               "2.5.29.14",              "2.5.29.15",
    "2.5.29.17",              "2.5.29.18",              "2.5.29.19",
    "2.5.29.31",              "2.5.29.32",              "2.5.29.35",
    "2.5.29.37",
};

constexpr unsigned int OID_DATA_SIZE = 381;

struct oid_search_entry {
  u8 hash;
  u8 oid;
};

struct oid_tables {
  u8 data[OID_DATA_SIZE];
  u16 index[OID__NR + 1];
  oid_search_entry search[OID__NR];
};

// Appends the base-128 digits of one arc, most significant first, bit 7 set on all but the last.
constexpr unsigned int put_arc(u8 *out, unsigned int pos, u32 arc) {
  u8 tmp[5];
  int n = 0;
  do {
    tmp[n++] = (u8)(arc & 0x7f);
    arc >>= 7;
  } while (arc);
  while (n--) {
    if (pos >= OID_DATA_SIZE)
      oid_registry_size_mismatch();
    out[pos++] = (u8)(tmp[n] | (n ? 0x80 : 0));
  }
  return pos;
}

constexpr u8 oid_hash(const u8 *v, unsigned int len) {
  u32 hash = len - 1;
  for (unsigned int i = 0; i < len; i++)
    hash += (u32)v[i] * 33;
  hash = (hash >> 24) ^ (hash >> 16) ^ (hash >> 8) ^ hash;
  return (u8)hash;
}

// Search order: hash, then encoded length, then the bytes compared from the last one backwards.
constexpr int oid_cmp(const oid_tables &t, const oid_search_entry &a, const oid_search_entry &b) {
  if (a.hash != b.hash)
    return a.hash < b.hash ? -1 : 1;
  int la = t.index[a.oid + 1] - t.index[a.oid], lb = t.index[b.oid + 1] - t.index[b.oid];
  if (la != lb)
    return la < lb ? -1 : 1;
  for (int i = la - 1; i >= 0; i--) {
    u8 x = t.data[t.index[a.oid] + i], y = t.data[t.index[b.oid] + i];
    if (x != y)
      return x < y ? -1 : 1;
  }
  return 0;
}

consteval oid_tables build_oid_tables() {
  oid_tables t{};
  unsigned int pos = 0;
  for (int o = 0; o < OID__NR; o++) {
    t.index[o] = (u16)pos;
    u32 arcs[16] = {};
    int n = 0;
    for (const char *p = oid_text[o]; *p; p++) {
      if (*p == '.')
        n++;
      else
        arcs[n] = arcs[n] * 10 + (u32)(*p - '0');
    }
    pos = put_arc(t.data, pos, arcs[0] * 40 + arcs[1]);
    for (int i = 2; i <= n; i++)
      pos = put_arc(t.data, pos, arcs[i]);
  }
  if (pos != OID_DATA_SIZE)
    oid_registry_size_mismatch();
  t.index[OID__NR] = (u16)pos;

  for (int o = 0; o < OID__NR; o++)
    t.search[o] = {oid_hash(t.data + t.index[o], t.index[o + 1] - t.index[o]), (u8)o};
  for (int i = 1; i < OID__NR; i++) {
    oid_search_entry e = t.search[i];
    int j = i;
    for (; j > 0 && oid_cmp(t, t.search[j - 1], e) > 0; j--)
      t.search[j] = t.search[j - 1];
    t.search[j] = e;
  }
  return t;
}

// oid_data, oid_index and oid_search_table in one constant record.
constinit const oid_tables oid_tab = build_oid_tables();

}  // namespace

enum OID look_up_OID(const void *data, size_t datasize) {
  const u8 *octets = static_cast<const u8 *>(data);
  if (!datasize)
    return OID__NR;
  u8 hash = oid_hash(octets, (unsigned int)datasize);

  unsigned int i = 0, j = OID__NR;
  while (i < j) {
    unsigned int k = (i + j) / 2;
    const oid_search_entry &e = oid_tab.search[k];
    if (e.hash > hash) {
      j = k;
      continue;
    }
    if (e.hash < hash) {
      i = k + 1;
      continue;
    }
    size_t len = oid_tab.index[e.oid + 1] - oid_tab.index[e.oid];
    if (len > datasize) {
      j = k;
      continue;
    }
    if (len < datasize) {
      i = k + 1;
      continue;
    }
    // Equal hash and length: compare from the end, where registered OIDs differ most.
    int diff = 0;
    const u8 *reg = oid_tab.data + oid_tab.index[e.oid];
    while (len > 0 && !diff) {
      len--;
      diff = (int)reg[len] - (int)octets[len];
    }
    if (!diff)
      return (enum OID)e.oid;
    if (diff > 0)
      j = k;
    else
      i = k + 1;
  }
  return OID__NR;
}

int sprint_oid(const void *data, size_t datasize, char *buffer, size_t bufsize) {
  const u8 *v = static_cast<const u8 *>(data), *end = v + datasize;
  int ret, count;

  if (v >= end)
    return -EBADMSG;

  u8 n = *v++;
  ret = count = snprintf(buffer, bufsize, "%u.%u", n / 40, n % 40);
  if ((size_t)count >= bufsize)
    return -ENOBUFS;
  buffer += count;
  bufsize -= count;

  while (v < end) {
    // Arcs wrap at 32 bits, as an unsigned long does on this machine.
    u32 num;
    n = *v++;
    if (!(n & 0x80)) {
      num = n;
    } else {
      num = n & 0x7f;
      do {
        if (v >= end)
          return -EBADMSG;
        n = *v++;
        num <<= 7;
        num |= n & 0x7f;
      } while (n & 0x80);
    }
    ret += count = snprintf(buffer, bufsize, ".%lu", (unsigned long)num);
    if ((size_t)count >= bufsize)
      return -ENOBUFS;
    buffer += count;
    bufsize -= count;
  }
  return ret;
}

int sprint_OID(enum OID oid, char *buffer, size_t bufsize) {
  VX_ASSERT(oid < OID__NR);
  size_t start = oid_tab.index[oid], len = oid_tab.index[oid + 1] - start;
  int ret = sprint_oid(oid_tab.data + start, len, buffer, bufsize);
  VX_ASSERT(ret != -EBADMSG);
  return ret;
}
