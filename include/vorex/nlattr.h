// Netlink attributes: the type-length-value records that carry a netlink message's parameters.
//
// An attribute is a 4-byte header (length including the header but not the padding, then the
// type) followed by the payload and zero padding to a multiple of 4. A stream of attributes is
// walked with nla_ok/nla_next; readers never fail on a malformed stream, they stop at the first
// malformed attribute. Writers append to a socket buffer.
#pragma once

#include <vorex/skbuff.h>
#include <vorex/types.h>

struct nlattr {
  u16 nla_len;   // header + payload, without padding
  u16 nla_type;  // type in bits 0-13, NLA_NESTED_BIT, NLA_NETORDER_BIT
};
static_assert(sizeof(struct nlattr) == 4 && __builtin_offsetof(struct nlattr, nla_type) == 2);

#define NLA_NESTED_BIT (1 << 15)    // the payload is itself an attribute stream
#define NLA_NETORDER_BIT (1 << 14)  // the payload is in network byte order
#define NLA_TYPE_MASK (~(NLA_NESTED_BIT | NLA_NETORDER_BIT) & 0xffff)

#define NLA_ALIGNTO 4
#define NLA_ALIGN(len) (((len) + NLA_ALIGNTO - 1) & ~(NLA_ALIGNTO - 1))
#define NLA_HDRLEN ((int)NLA_ALIGN(sizeof(struct nlattr)))

// Data type codes of a policy entry.
enum {
  NLAT_UNSPEC,
  NLAT_U8,
  NLAT_U16,
  NLAT_U32,
  NLAT_U64,
  NLAT_STRING,
  NLAT_FLAG,
  NLAT_MSECS,
  NLAT_NESTED,
  NLAT_NESTED_COMPAT,
  NLAT_NUL_STRING,
  NLAT_BINARY,
  NLAT_S8,
  NLAT_S16,
  NLAT_S32,
  NLAT_S64,
  __NLAT_TYPE_MAX,
};
#define NLAT_TYPE_MAX (__NLAT_TYPE_MAX - 1)

// One entry per attribute type of a family: how to validate its payload. len is a limit whose
// meaning depends on the type (a minimum, a maximum, a record size); 0 means none.
struct nla_policy {
  u16 type;
  u16 len;
};
static_assert(sizeof(struct nla_policy) == 4);

// Minimum payload of each data type when its policy entry gives no limit.
extern const u16 nla_attr_minlen[__NLAT_TYPE_MAX];

// Sizes: payload n, attribute without padding, attribute with padding, padding alone.
static inline int nla_attr_size(int payload) { return NLA_HDRLEN + payload; }
static inline int nla_total_size(int payload) { return NLA_ALIGN(nla_attr_size(payload)); }
static inline int nla_padlen(int payload) { return nla_total_size(payload) - nla_attr_size(payload); }

static inline int nla_type(const struct nlattr *nla) { return nla->nla_type & NLA_TYPE_MASK; }
static inline void *nla_data(const struct nlattr *nla) { return (char *)nla + NLA_HDRLEN; }
static inline int nla_len(const struct nlattr *nla) { return nla->nla_len - NLA_HDRLEN; }

// Whether an attribute lies wholly within the `remaining` bytes of its stream.
static inline bool nla_ok(const struct nlattr *nla, int remaining) {
  return remaining >= (int)sizeof(*nla) && nla->nla_len >= sizeof(*nla) && nla->nla_len <= remaining;
}
// The attribute after nla; remaining drops by nla's padded size (and may go negative when the
// stream's last attribute is not padded).
static inline struct nlattr *nla_next(const struct nlattr *nla, int *remaining) {
  int totlen = NLA_ALIGN(nla->nla_len);
  *remaining -= totlen;
  return (struct nlattr *)((char *)nla + totlen);
}

#define nla_for_each_attr(pos, head, len, rem) \
  for (pos = head, rem = len; nla_ok(pos, rem); pos = nla_next(pos, &(rem)))
#define nla_for_each_nested(pos, nla, rem) nla_for_each_attr(pos, (struct nlattr *)nla_data(nla), nla_len(nla), rem)

// Readers.
int nla_validate(const struct nlattr *head, int len, int maxtype, const struct nla_policy *policy);
int nla_parse(struct nlattr **tb, int maxtype, const struct nlattr *head, int len,
              const struct nla_policy *policy);
int nla_policy_len(const struct nla_policy *p, int n);
struct nlattr *nla_find(const struct nlattr *head, int len, int attrtype);
size_t nla_strlcpy(char *dst, const struct nlattr *nla, size_t dstsize);
int nla_memcpy(void *dest, const struct nlattr *src, int count);
int nla_memcmp(const struct nlattr *nla, const void *data, size_t size);
int nla_strcmp(const struct nlattr *nla, const char *str);

static inline struct nlattr *nla_find_nested(const struct nlattr *nla, int attrtype) {
  return nla_find((const struct nlattr *)nla_data(nla), nla_len(nla), attrtype);
}
static inline int nla_parse_nested(struct nlattr **tb, int maxtype, const struct nlattr *nla,
                                   const struct nla_policy *policy) {
  return nla_parse(tb, maxtype, (const struct nlattr *)nla_data(nla), nla_len(nla), policy);
}

// Writers. The double-underscore forms leave the room check to the caller; the others change
// nothing when the buffer's tail room is short.
struct nlattr *__nla_reserve(struct sk_buff *skb, int attrtype, int attrlen);
struct nlattr *__nla_reserve_64bit(struct sk_buff *skb, int attrtype, int attrlen, int padattr);
void *__nla_reserve_nohdr(struct sk_buff *skb, int attrlen);
struct nlattr *nla_reserve(struct sk_buff *skb, int attrtype, int attrlen);
struct nlattr *nla_reserve_64bit(struct sk_buff *skb, int attrtype, int attrlen, int padattr);
void *nla_reserve_nohdr(struct sk_buff *skb, int attrlen);
void __nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data);
void __nla_put_64bit(struct sk_buff *skb, int attrtype, int attrlen, const void *data, int padattr);
void __nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data);
int nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data);
int nla_put_64bit(struct sk_buff *skb, int attrtype, int attrlen, const void *data, int padattr);
int nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data);
int nla_append(struct sk_buff *skb, int attrlen, const void *data);

// Whether a 64-bit payload appended now would sit at 4 mod 8 and so needs a padding attribute.
static inline bool nla_need_padding_for_64bit(const struct sk_buff *skb) {
  return ((uintptr_t)skb_tail_pointer(skb) & 7) == 0;
}

// Typed writers and readers of the common payload types.
static inline int nla_put_u8(struct sk_buff *skb, int attrtype, u8 value) { return nla_put(skb, attrtype, 1, &value); }
static inline int nla_put_u16(struct sk_buff *skb, int attrtype, u16 value) { return nla_put(skb, attrtype, 2, &value); }
static inline int nla_put_u32(struct sk_buff *skb, int attrtype, u32 value) { return nla_put(skb, attrtype, 4, &value); }
static inline int nla_put_s32(struct sk_buff *skb, int attrtype, s32 value) { return nla_put(skb, attrtype, 4, &value); }
static inline int nla_put_u64_64bit(struct sk_buff *skb, int attrtype, u64 value, int padattr) {
  return nla_put_64bit(skb, attrtype, 8, &value, padattr);
}
static inline int nla_put_flag(struct sk_buff *skb, int attrtype) { return nla_put(skb, attrtype, 0, nullptr); }
static inline int nla_put_string(struct sk_buff *skb, int attrtype, const char *str) {
  return nla_put(skb, attrtype, (int)__builtin_strlen(str) + 1, str);
}

static inline u8 nla_get_u8(const struct nlattr *nla) { return *(const u8 *)nla_data(nla); }
static inline u16 nla_get_u16(const struct nlattr *nla) { return *(const u16 *)nla_data(nla); }
static inline u32 nla_get_u32(const struct nlattr *nla) { return *(const u32 *)nla_data(nla); }
static inline s32 nla_get_s32(const struct nlattr *nla) { return *(const s32 *)nla_data(nla); }
// 64-bit payloads may sit at 4 mod 8 in streams from user space.
static inline u64 nla_get_u64(const struct nlattr *nla) {
  u64 v;
  __builtin_memcpy(&v, nla_data(nla), sizeof(v));
  return v;
}
static inline bool nla_get_flag(const struct nlattr *nla) { return nla != nullptr; }

// Nesting: start a container attribute, append its members, then close it to fix its length.
static inline struct nlattr *nla_nest_start(struct sk_buff *skb, int attrtype) {
  struct nlattr *start = (struct nlattr *)skb_tail_pointer(skb);
  if (nla_put(skb, attrtype, 0, nullptr) < 0) return nullptr;
  return start;
}
static inline int nla_nest_end(struct sk_buff *skb, struct nlattr *start) {
  start->nla_len = (u16)(skb_tail_pointer(skb) - (unsigned char *)start);
  return skb->len;
}
