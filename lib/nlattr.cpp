// Netlink attribute streams: validation against a family's policy, parsing into a table by type,
// lookups, typed copies and comparisons, and the writers that append attributes to a buffer.
#include <vorex/sched.h>
#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/kernel.h>
#include <vorex/nlattr.h>
#include <vorex/printk.h>
#include <vorex/ratelimit.h>
#include <vorex/string.h>

// Indexed by the NLAT_* codes, in their order.
const u16 nla_attr_minlen[__NLAT_TYPE_MAX] = {
    0,            // NLAT_UNSPEC
    sizeof(u8),   // NLAT_U8
    sizeof(u16),  // NLAT_U16
    sizeof(u32),  // NLAT_U32
    sizeof(u64),  // NLAT_U64
    0,            // NLAT_STRING
    0,            // NLAT_FLAG
    sizeof(u64),  // NLAT_MSECS
    NLA_HDRLEN,   // NLAT_NESTED
    0,            // NLAT_NESTED_COMPAT
    0,            // NLAT_NUL_STRING
    0,            // NLAT_BINARY
    sizeof(s8),   // NLAT_S8
    sizeof(s16),  // NLAT_S16
    sizeof(s32),  // NLAT_S32
    sizeof(s64),  // NLAT_S64
};
static_assert(NLAT_S64 == 15 && NLAT_NESTED == 8 && NLAT_BINARY == 11, "policy codes are an ABI of the families");

namespace {

// The reporting task's command name (none natively, where no task runs).
const char *current_task_name() {
  struct task_struct *t = current;
  return t ? t->comm : "";
}

// Checks one attribute of a stream against the policy; 0, -ERANGE for a length outside the
// entry's rule, -EINVAL for a string without its NUL or a policy entry of no known type.
int validate_nla(const struct nlattr *nla, int maxtype, const struct nla_policy *policy) {
  int type = nla_type(nla);
  if (type <= 0 || type > maxtype) return 0;

  const struct nla_policy *pt = &policy[type];
  int attrlen = nla_len(nla);
  int minlen = 0;

  // A bad code is a family's table bug, not the sender's; never index the minimum table with it.
  if (WARN_ON_ONCE(pt->type > NLAT_TYPE_MAX)) return -EINVAL;

  switch (pt->type) {
    case NLAT_FLAG:
      if (attrlen > 0) return -ERANGE;
      break;

    case NLAT_NUL_STRING: {
      int searched = pt->len ? min_t(int, attrlen, pt->len + 1) : attrlen;
      if (!searched || !memchr(nla_data(nla), '\0', searched)) return -EINVAL;
    }
      [[fallthrough]];
    case NLAT_STRING:
      if (attrlen < 1) return -ERANGE;
      if (pt->len) {
        const char *buf = (const char *)nla_data(nla);
        if (buf[attrlen - 1] == '\0') attrlen--;
        if (attrlen > pt->len) return -ERANGE;
      }
      break;

    case NLAT_BINARY:
      if (pt->len && attrlen > pt->len) return -ERANGE;
      break;

    case NLAT_NESTED_COMPAT: {
      // A fixed record of pt->len bytes, optionally followed (at the next 4-byte boundary) by a
      // nested stream whose first attribute must fit.
      if (attrlen < pt->len) return -ERANGE;
      int rec = NLA_ALIGN(pt->len);
      if (attrlen < rec) break;
      if (attrlen < rec + NLA_HDRLEN) return -ERANGE;
      const struct nlattr *nested = (const struct nlattr *)((const char *)nla_data(nla) + rec);
      if (attrlen < rec + nested->nla_len) return -ERANGE;
      break;
    }

    case NLAT_NESTED:
      // An empty container is allowed; otherwise it must hold at least one header.
      if (attrlen == 0) break;
      [[fallthrough]];
    default:
      minlen = pt->len ? pt->len : nla_attr_minlen[pt->type];
      if (attrlen < minlen) return -ERANGE;
  }
  return 0;
}

}  // namespace

int nla_validate(const struct nlattr *head, int len, int maxtype, const struct nla_policy *policy) {
  const struct nlattr *nla;
  int rem;

  nla_for_each_attr(nla, head, len, rem) {
    int err = validate_nla(nla, maxtype, policy);
    if (err < 0) return err;
  }
  return 0;
}

int nla_policy_len(const struct nla_policy *p, int n) {
  int len = 0;
  for (int i = 0; i < n; i++, p++) {
    if (p->len)
      len += nla_total_size(p->len);
    else if (p->type <= NLAT_TYPE_MAX && nla_attr_minlen[p->type])
      len += nla_total_size(nla_attr_minlen[p->type]);
  }
  return len;
}

int nla_parse(struct nlattr **tb, int maxtype, const struct nlattr *head, int len,
              const struct nla_policy *policy) {
  const struct nlattr *nla;
  int rem;

  for (int i = 0; i <= maxtype; i++) tb[i] = nullptr;

  nla_for_each_attr(nla, head, len, rem) {
    int type = nla_type(nla);
    if (type > 0 && type <= maxtype) {
      if (policy) {
        int err = validate_nla(nla, maxtype, policy);
        if (err < 0) return err;
      }
      tb[type] = (struct nlattr *)nla;
    }
  }

  // Bytes the walk could not use (a malformed attribute or a short tail) are the sender's bug;
  // say so, but the attributes found are still good. Senders are user space: limit the noise.
  static DEFINE_RATELIMIT_STATE(leftover_rs, 5 * 1000, 10);  // 10 reports per 5 s of 1000 Hz ticks
  if (unlikely(rem > 0) && ___ratelimit(&leftover_rs, __func__))
    pr_warn("netlink: %d bytes leftover after parsing attributes in process `%s'.\n", rem,
            current_task_name());
  return 0;
}

struct nlattr *nla_find(const struct nlattr *head, int len, int attrtype) {
  const struct nlattr *nla;
  int rem;

  nla_for_each_attr(nla, head, len, rem) {
    if (nla_type(nla) == attrtype) return (struct nlattr *)nla;
  }
  return nullptr;
}

size_t nla_strlcpy(char *dst, const struct nlattr *nla, size_t dstsize) {
  size_t srclen = (size_t)nla_len(nla);
  const char *src = (const char *)nla_data(nla);

  if (srclen > 0 && src[srclen - 1] == '\0') srclen--;
  if (dstsize > 0) {
    size_t len = srclen >= dstsize ? dstsize - 1 : srclen;
    memset(dst, 0, dstsize);
    memcpy(dst, src, len);
  }
  return srclen;
}

int nla_memcpy(void *dest, const struct nlattr *src, int count) {
  int minlen = min_t(int, count, nla_len(src));
  memcpy(dest, nla_data(src), minlen);
  if (count > minlen) memset((char *)dest + minlen, 0, count - minlen);
  return minlen;
}

int nla_memcmp(const struct nlattr *nla, const void *data, size_t size) {
  int d = nla_len(nla) - (int)size;
  if (d == 0) d = memcmp(nla_data(nla), data, size);
  return d;
}

int nla_strcmp(const struct nlattr *nla, const char *str) {
  int len = (int)strlen(str);
  const char *buf = (const char *)nla_data(nla);
  int attrlen = nla_len(nla);

  if (attrlen > 0 && buf[attrlen - 1] == '\0') attrlen--;
  int d = attrlen - len;
  if (d == 0) d = memcmp(buf, str, len);
  return d;
}

struct nlattr *__nla_reserve(struct sk_buff *skb, int attrtype, int attrlen) {
  struct nlattr *nla = (struct nlattr *)skb_put(skb, nla_total_size(attrlen));
  nla->nla_type = (u16)attrtype;
  nla->nla_len = (u16)nla_attr_size(attrlen);
  memset((unsigned char *)nla + nla->nla_len, 0, nla_padlen(attrlen));
  return nla;
}

struct nlattr *__nla_reserve_64bit(struct sk_buff *skb, int attrtype, int attrlen, int padattr) {
  if (nla_need_padding_for_64bit(skb)) __nla_reserve(skb, padattr, 0);
  return __nla_reserve(skb, attrtype, attrlen);
}

void *__nla_reserve_nohdr(struct sk_buff *skb, int attrlen) {
  void *start = skb_put(skb, NLA_ALIGN(attrlen));
  memset(start, 0, NLA_ALIGN(attrlen));
  return start;
}

namespace {
int total_size_64bit(const struct sk_buff *skb, int attrlen) {
  return nla_total_size(attrlen) + (nla_need_padding_for_64bit(skb) ? nla_total_size(0) : 0);
}
}  // namespace

struct nlattr *nla_reserve(struct sk_buff *skb, int attrtype, int attrlen) {
  if (unlikely(skb_tailroom(skb) < nla_total_size(attrlen))) return nullptr;
  return __nla_reserve(skb, attrtype, attrlen);
}

struct nlattr *nla_reserve_64bit(struct sk_buff *skb, int attrtype, int attrlen, int padattr) {
  if (unlikely(skb_tailroom(skb) < total_size_64bit(skb, attrlen))) return nullptr;
  return __nla_reserve_64bit(skb, attrtype, attrlen, padattr);
}

void *nla_reserve_nohdr(struct sk_buff *skb, int attrlen) {
  if (unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen))) return nullptr;
  return __nla_reserve_nohdr(skb, attrlen);
}

void __nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data) {
  struct nlattr *nla = __nla_reserve(skb, attrtype, attrlen);
  if (attrlen) memcpy(nla_data(nla), data, attrlen);
}

void __nla_put_64bit(struct sk_buff *skb, int attrtype, int attrlen, const void *data, int padattr) {
  struct nlattr *nla = __nla_reserve_64bit(skb, attrtype, attrlen, padattr);
  if (attrlen) memcpy(nla_data(nla), data, attrlen);
}

void __nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data) {
  void *start = __nla_reserve_nohdr(skb, attrlen);
  if (attrlen) memcpy(start, data, attrlen);
}

int nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data) {
  if (unlikely(skb_tailroom(skb) < nla_total_size(attrlen))) return -EMSGSIZE;
  __nla_put(skb, attrtype, attrlen, data);
  return 0;
}

int nla_put_64bit(struct sk_buff *skb, int attrtype, int attrlen, const void *data, int padattr) {
  if (unlikely(skb_tailroom(skb) < total_size_64bit(skb, attrlen))) return -EMSGSIZE;
  __nla_put_64bit(skb, attrtype, attrlen, data, padattr);
  return 0;
}

int nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data) {
  if (unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen))) return -EMSGSIZE;
  __nla_put_nohdr(skb, attrlen, data);
  return 0;
}

int nla_append(struct sk_buff *skb, int attrlen, const void *data) {
  if (unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen))) return -EMSGSIZE;
  if (attrlen) memcpy(skb_put(skb, attrlen), data, attrlen);
  return 0;
}
