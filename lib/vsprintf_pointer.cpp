// The %p conversion: the pointer value in hexadecimal, and the extension letters that print the
// pointed-to object (symbols, resources, addresses, buffers, bitmaps, names, flag words...).
//
// Every helper takes the output cursor and end, stores only below the end and always advances,
// so the engine's length accounting holds. Texts that are assembled first (resources, addresses)
// are built in bounded scratch buffers and then printed with the string routine, so the
// conversion's width and precision apply to the whole.
#include "vsprintf.h"

#include <stdarg.h>
#include <stdint.h>
#include <vorex/bitops.h>
#include <vorex/bug.h>
#include <vorex/capability.h>
#include <vorex/clk.h>
#include <vorex/cred.h>
#include <vorex/ctype.h>
#include <vorex/dcache.h>
#include <vorex/fs.h>
#include <vorex/genhd.h>
#include <vorex/hexdump.h>
#include <vorex/ioport.h>
#include <vorex/kallsyms.h>
#include <vorex/mmdebug.h>
#include <vorex/pointer_format.h>
#include <vorex/preempt.h>
#include <vorex/rcupdate.h>
#include <vorex/sched.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <vorex/string_helpers.h>
#include <vorex/uuid.h>

int kptr_restrict;

namespace {

// ---- small output helpers ----

inline char *put_char(char *buf, char *end, char c) {
  if (buf < end)
    *buf = c;
  return buf + 1;
}

// A scratch text that never overruns: characters past its capacity are dropped.
template <size_t N> struct scratch {
  char text[N];
  char *p = text;
  char *end() { return text + N - 1; }
  void put(char c) { p = put_char(p, end(), c); }
  void puts(const char *s) {
    while (*s)
      put(*s++);
  }
  const char *str() {
    *(p < end() ? p : end()) = '\0';
    return text;
  }
};

constexpr conv_spec make_spec(int width, unsigned flags, unsigned base, int precision) {
  conv_spec s{};
  s.type = FMT_NONE;
  s.field_width = width;
  s.flags = flags;
  s.base = base;
  s.precision = precision;
  return s;
}

constexpr conv_spec io_spec = make_spec(6, F_PREFIX | F_LOWER | F_ZEROPAD, 16, -1);
constexpr conv_spec mem_spec = make_spec(10, F_PREFIX | F_LOWER | F_ZEROPAD, 16, -1);
constexpr conv_spec bus_spec = make_spec(2, F_LOWER | F_ZEROPAD, 16, -1);
constexpr conv_spec dec_spec = make_spec(0, 0, 10, -1);
constexpr conv_spec str_spec = make_spec(-1, F_LEFT, 0, 10);
constexpr conv_spec flag_spec = make_spec(0, F_PREFIX | F_LOWER, 16, -1);
constexpr conv_spec numspec = make_spec(-1, F_PREFIX | F_LOWER, 16, -1);
constexpr conv_spec plain_str_spec = make_spec(-1, 0, 10, -1);

// "0x" and every hexadecimal digit of a size-byte value, whatever the conversion asked for.
char *special_hex_number(char *buf, char *end, unsigned long long num, int size) {
  conv_spec spec = make_spec(2 + 2 * size, F_PREFIX | F_LOWER | F_ZEROPAD, 16, -1);
  return number(buf, end, num, spec);
}

// Eight zero-padded lower-case digits unless a width was given.
char *plain_pointer(char *buf, char *end, const void *ptr, struct conv_spec spec) {
  spec.flags |= F_LOWER;
  if (spec.field_width == -1) {
    spec.field_width = 2 * (int)sizeof(u32);
    spec.flags |= F_ZEROPAD;
  }
  spec.base = 16;
  return number(buf, end, (unsigned long long)(uintptr_t)ptr, spec);
}

// Decimal digits of a byte, no padding.
char *put_dec_u8(char *p, u8 v) {
  if (v >= 100)
    *p++ = (char)('0' + v / 100);
  if (v >= 10)
    *p++ = (char)('0' + v / 10 % 10);
  *p++ = (char)('0' + v % 10);
  return p;
}

// ---- symbols ----

char *symbol_string(char *buf, char *end, void *ptr, struct conv_spec spec, const char *fmt) {
  unsigned long value = (unsigned long)ptr;
  char sym[KSYM_SYMBOL_LEN];

  if (fmt[1] == 'R')
    value &= ~1UL;  // a return address with the ISA-mode bit
  if (*fmt == 'B')
    sprint_backtrace(sym, value);
  else if (*fmt != 'f' && *fmt != 's')
    sprint_symbol(sym, value);
  else
    sprint_symbol_no_offset(sym, value);
  return string(buf, end, sym, spec);
}

// ---- resources ----

char *resource_string(char *buf, char *end, const struct resource *res, struct conv_spec spec,
                      const char *fmt) {
  char sym[96];  // longest: "[mem 0x........-0x........ 64bit pref window disabled]"
  char *p = sym, *pend = sym + sizeof(sym) - 1;
  bool decode = fmt[0] == 'R';
  const conv_spec *specp;

  p = put_char(p, pend, '[');
  if (res->flags & IORESOURCE_IO) {
    p = string(p, pend, "io  ", str_spec);
    specp = &io_spec;
  } else if (res->flags & IORESOURCE_MEM) {
    p = string(p, pend, "mem ", str_spec);
    specp = &mem_spec;
  } else if (res->flags & IORESOURCE_IRQ) {
    p = string(p, pend, "irq ", str_spec);
    specp = &dec_spec;
  } else if (res->flags & IORESOURCE_DMA) {
    p = string(p, pend, "dma ", str_spec);
    specp = &dec_spec;
  } else if (res->flags & IORESOURCE_BUS) {
    p = string(p, pend, "bus ", str_spec);
    specp = &bus_spec;
  } else {
    p = string(p, pend, "??? ", str_spec);
    specp = &mem_spec;
    decode = false;
  }
  if (decode && (res->flags & IORESOURCE_UNSET)) {
    p = string(p, pend, "size ", str_spec);
    p = number(p, pend, (u32)(res->end - res->start + 1), *specp);
  } else {
    p = number(p, pend, res->start, *specp);
    if (res->start != res->end) {
      p = put_char(p, pend, '-');
      p = number(p, pend, res->end, *specp);
    }
  }
  if (decode) {
    if (res->flags & IORESOURCE_MEM_64)
      p = string(p, pend, " 64bit", str_spec);
    if (res->flags & IORESOURCE_PREFETCH)
      p = string(p, pend, " pref", str_spec);
    if (res->flags & IORESOURCE_WINDOW)
      p = string(p, pend, " window", str_spec);
    if (res->flags & IORESOURCE_DISABLED)
      p = string(p, pend, " disabled", str_spec);
  } else {
    p = string(p, pend, " flags ", str_spec);
    p = number(p, pend, res->flags, flag_spec);
  }
  p = put_char(p, pend, ']');
  *(p < pend ? p : pend) = '\0';
  return string(buf, end, sym, spec);
}

// ---- byte buffers ----

// Pointers into the first 16 bytes are taken for NULL passed with an offset.
inline bool zero_or_null(const void *p) { return (uintptr_t)p <= 16; }

char *hex_string(char *buf, char *end, const u8 *addr, struct conv_spec spec, const char *fmt) {
  if (spec.field_width == 0)
    return buf;
  if (zero_or_null(addr))
    return string(buf, end, nullptr, spec);

  char separator;
  switch (fmt[1]) {
  case 'C': separator = ':'; break;
  case 'D': separator = '-'; break;
  case 'N': separator = 0; break;
  default: separator = ' '; break;
  }

  int len = spec.field_width > 0 ? (spec.field_width < 64 ? spec.field_width : 64) : 1;
  for (int i = 0; i < len; ++i) {
    buf = put_char(buf, end, hex_asc_hi(addr[i]));
    buf = put_char(buf, end, hex_asc_lo(addr[i]));
    if (separator && i != len - 1)
      buf = put_char(buf, end, separator);
  }
  return buf;
}

char *escaped_string(char *buf, char *end, const u8 *addr, struct conv_spec spec, const char *fmt) {
  if (spec.field_width == 0)
    return buf;
  if (zero_or_null(addr))
    return string(buf, end, nullptr, spec);

  unsigned int flags = 0;
  for (int count = 1;; count++) {
    unsigned int f;
    switch (fmt[count]) {
    case 'a': f = ESC_ANY; break;
    case 'c': f = ESC_SPECIAL; break;
    case 'h': f = ESC_HEX; break;
    case 'n': f = ESC_NULL; break;
    case 'o': f = ESC_OCTAL; break;
    case 'p': f = ESC_NP; break;
    case 's': f = ESC_SPACE; break;
    default: f = 0; break;
    }
    if (!f)
      break;
    flags |= f;
  }
  if (!flags)
    flags = ESC_ANY_NP;

  int len = spec.field_width < 0 ? 1 : spec.field_width;
  size_t room = buf < end ? (size_t)(end - buf) : 0;
  return buf + string_escape_mem(reinterpret_cast<const char *>(addr), (size_t)len, buf, room, flags, nullptr);
}

// ---- bitmaps (32-bit words, bit n in word n / 32) ----

char *bitmap_string(char *buf, char *end, const u32 *bitmap, struct conv_spec spec) {
  const int CHUNKSZ = 32;
  int nr_bits = spec.field_width > 0 ? spec.field_width : 0;
  int chunksz = nr_bits & (CHUNKSZ - 1);
  bool first = true;

  if (chunksz == 0)
    chunksz = CHUNKSZ;
  spec = make_spec(0, F_LOWER | F_ZEROPAD, 16, -1);

  // The most significant chunk holds only the bits that exist, padded to their digits.
  for (int i = ((nr_bits + CHUNKSZ - 1) / CHUNKSZ - 1) * CHUNKSZ; i >= 0; i -= CHUNKSZ) {
    u32 chunkmask = chunksz == 32 ? ~0u : (1u << chunksz) - 1;
    u32 val = bitmap[i / 32] & chunkmask;
    if (!first)
      buf = put_char(buf, end, ',');
    first = false;
    spec.field_width = (chunksz + 3) / 4;
    buf = number(buf, end, val, spec);
    chunksz = CHUNKSZ;
  }
  return buf;
}

char *bitmap_list_string(char *buf, char *end, const u32 *bitmap, struct conv_spec spec) {
  unsigned long nr_bits = spec.field_width > 0 ? (unsigned long)spec.field_width : 0;
  bool first = true;
  spec = make_spec(-1, 0, 10, -1);

  unsigned long rbot, cur, rtop;
  rbot = cur = find_first_bit(bitmap, nr_bits);
  while (cur < nr_bits) {
    rtop = cur;
    cur = find_next_bit(bitmap, nr_bits, cur + 1);
    if (cur < nr_bits && cur <= rtop + 1)
      continue;
    if (!first)
      buf = put_char(buf, end, ',');
    first = false;
    buf = number(buf, end, rbot, spec);
    if (rbot < rtop) {
      buf = put_char(buf, end, '-');
      buf = number(buf, end, rtop, spec);
    }
    rbot = cur;
  }
  return buf;
}

// ---- hardware and network addresses ----

char *mac_address_string(char *buf, char *end, const u8 *addr, struct conv_spec spec, const char *fmt) {
  char mac_addr[sizeof("xx:xx:xx:xx:xx:xx")];
  char *p = mac_addr;
  char separator = ':';
  bool reversed = false;

  switch (fmt[1]) {
  case 'F': separator = '-'; break;
  case 'R': reversed = true; break;
  }
  for (int i = 0; i < 6; i++) {
    p = hex_byte_pack(p, reversed ? addr[5 - i] : addr[i]);
    if (fmt[0] == 'M' && i != 5)
      *p++ = separator;
  }
  *p = '\0';
  return string(buf, end, mac_addr, spec);
}

// Dotted IPv4 of 4 bytes. fmt[0] 'i' pads to three digits; fmt[2] 'h' or 'l' reverses the bytes
// (host order is little-endian here). Writes a NUL; returns its position. Needs 16 bytes.
char *ip4_string(char *p, const u8 *addr, const char *fmt) {
  bool leading_zeros = fmt[0] == 'i';
  int index = 0, step = 1;
  if (fmt[1] && (fmt[2] == 'h' || fmt[2] == 'l')) {
    index = 3;
    step = -1;
  }
  for (int i = 0; i < 4; i++) {
    u8 v = addr[index];
    if (leading_zeros) {
      if (v < 100)
        *p++ = '0';
      if (v < 10)
        *p++ = '0';
    }
    p = put_dec_u8(p, v);
    if (i < 3)
      *p++ = '.';
    index += step;
  }
  *p = '\0';
  return p;
}

// 32 digits, with ":" between the eight groups for fmt[0] 'I'. Needs 40 bytes.
char *ip6_string(char *p, const u8 *addr, const char *fmt) {
  for (int i = 0; i < 8; i++) {
    p = hex_byte_pack(p, addr[2 * i]);
    p = hex_byte_pack(p, addr[2 * i + 1]);
    if (fmt[0] == 'I' && i != 7)
      *p++ = ':';
  }
  *p = '\0';
  return p;
}

// The compressed form: the longest run (first on a tie) of at least two zero groups becomes "::",
// groups lose their leading zeros, and IPv4-mapped and ISATAP addresses end in dotted IPv4.
// Needs 46 bytes.
char *ip6_compressed_string(char *p, const u8 *addr) {
  u16 group[8];
  for (int i = 0; i < 8; i++)
    group[i] = (u16)((addr[2 * i] << 8) | addr[2 * i + 1]);

  bool v4mapped = !group[0] && !group[1] && !group[2] && !group[3] && !group[4] && group[5] == 0xffff;
  bool isatap = (addr[8] == 0x00 || addr[8] == 0x02) && addr[9] == 0x00 && addr[10] == 0x5e && addr[11] == 0xfe;
  bool use_ipv4 = v4mapped || isatap;
  int range = use_ipv4 ? 6 : 8;

  u8 zerolength[8] = {};
  for (int i = 0; i < range; i++)
    for (int j = i; j < range && !group[j]; j++)
      zerolength[i]++;

  int longest = 1, colonpos = -1;
  for (int i = 0; i < range; i++) {
    if (zerolength[i] > longest) {
      longest = zerolength[i];
      colonpos = i;
    }
  }

  bool needcolon = false;
  for (int i = 0; i < range; i++) {
    if (i == colonpos) {
      if (needcolon || i == 0)
        *p++ = ':';
      *p++ = ':';
      needcolon = false;
      i += longest - 1;
      continue;
    }
    if (needcolon)
      *p++ = ':';
    u8 hi = (u8)(group[i] >> 8), lo = (u8)group[i];
    if (hi) {
      if (hi > 0x0f)
        p = hex_byte_pack(p, hi);
      else
        *p++ = hex_asc_lo(hi);
      p = hex_byte_pack(p, lo);
    } else if (lo > 0x0f) {
      p = hex_byte_pack(p, lo);
    } else {
      *p++ = hex_asc_lo(lo);
    }
    needcolon = true;
  }
  if (use_ipv4) {
    if (needcolon)
      *p++ = ':';
    p = ip4_string(p, addr + 12, "I4");
  }
  *p = '\0';
  return p;
}

char *ip4_addr_string(char *buf, char *end, const u8 *addr, struct conv_spec spec, const char *fmt) {
  char ip4_addr[sizeof("255.255.255.255")];
  ip4_string(ip4_addr, addr, fmt);
  return string(buf, end, ip4_addr, spec);
}

char *ip6_addr_string(char *buf, char *end, const u8 *addr, struct conv_spec spec, const char *fmt) {
  char ip6_addr[sizeof("xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255")];
  if (fmt[0] == 'I' && fmt[2] == 'c')
    ip6_compressed_string(ip6_addr, addr);
  else
    ip6_string(ip6_addr, addr, fmt);
  return string(buf, end, ip6_addr, spec);
}

// The socket-address records as they lie in memory; port, flow information and the address are
// in network order.
struct sockaddr_in_view {
  u16 family;
  u8 port[2];
  u8 addr[4];
};
struct sockaddr_in6_view {
  u16 family;
  u8 port[2];
  u8 flowinfo[4];
  u8 addr[16];
  u32 scope_id;
};
static_assert(sizeof(sockaddr_in6_view) == 28 && __builtin_offsetof(sockaddr_in6_view, addr) == 8);

constexpr u16 VX_AF_INET = 2;
constexpr u16 VX_AF_INET6 = 10;

// The port, flow and scope numbers use the conversion's own spec, so a large width could make
// them longer than any address text: the scratch buffer drops what does not fit.
char *ip4_addr_string_sa(char *buf, char *end, const sockaddr_in_view *sa, struct conv_spec spec,
                         const char *fmt) {
  scratch<sizeof("255.255.255.255") + sizeof(":12345") + 32> out;
  bool have_p = false;
  char fmt4[3] = {fmt[0], '4', 0};

  fmt++;
  while (isalpha(*++fmt)) {
    switch (*fmt) {
    case 'p': have_p = true; break;
    case 'h': case 'l': case 'n': case 'b': fmt4[2] = *fmt; break;
    }
  }
  out.p = ip4_string(out.text, sa->addr, fmt4);
  if (have_p) {
    out.put(':');
    out.p = number(out.p, out.end(), (u32)((sa->port[0] << 8) | sa->port[1]), spec);
  }
  return string(buf, end, out.str(), spec);
}

char *ip6_addr_string_sa(char *buf, char *end, const sockaddr_in6_view *sa, struct conv_spec spec,
                         const char *fmt) {
  scratch<sizeof("[xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255]") + sizeof(":12345") +
          sizeof("/123456789") + sizeof("%1234567890") + 32>
      out;
  bool have_p = false, have_s = false, have_f = false, have_c = false;
  char fmt6[2] = {fmt[0], '6'};

  fmt++;
  while (isalpha(*++fmt)) {
    switch (*fmt) {
    case 'p': have_p = true; break;
    case 'f': have_f = true; break;
    case 's': have_s = true; break;
    case 'c': have_c = true; break;
    }
  }
  bool bracket = have_p || have_s || have_f;
  char *p = out.text + (bracket ? 1 : 0);
  if (bracket)
    out.text[0] = '[';
  if (fmt6[0] == 'I' && have_c)
    out.p = ip6_compressed_string(p, sa->addr);
  else
    out.p = ip6_string(p, sa->addr, fmt6);

  if (bracket)
    out.put(']');
  if (have_p) {
    out.put(':');
    out.p = number(out.p, out.end(), (u32)((sa->port[0] << 8) | sa->port[1]), spec);
  }
  if (have_f) {
    out.put('/');
    u32 flow = ((u32)(sa->flowinfo[0] & 0x0f) << 24) | ((u32)sa->flowinfo[1] << 16) |
               ((u32)sa->flowinfo[2] << 8) | sa->flowinfo[3];
    out.p = number(out.p, out.end(), flow, spec);
  }
  if (have_s) {
    out.put('%');
    out.p = number(out.p, out.end(), sa->scope_id, spec);
  }
  return string(buf, end, out.str(), spec);
}

char *ip_addr_string(char *buf, char *end, const void *ptr, struct conv_spec spec, const char *fmt) {
  switch (fmt[1]) {
  case '6':
    return ip6_addr_string(buf, end, static_cast<const u8 *>(ptr), spec, fmt);
  case '4':
    return ip4_addr_string(buf, end, static_cast<const u8 *>(ptr), spec, fmt);
  case 'S': {
    u16 family;
    __builtin_memcpy(&family, ptr, sizeof family);
    switch (family) {
    case VX_AF_INET:
      return ip4_addr_string_sa(buf, end, static_cast<const sockaddr_in_view *>(ptr), spec, fmt);
    case VX_AF_INET6:
      return ip6_addr_string_sa(buf, end, static_cast<const sockaddr_in6_view *>(ptr), spec, fmt);
    default:
      return string(buf, end, "(invalid address)", spec);
    }
  }
  }
  return plain_pointer(buf, end, ptr, spec);
}

// ---- UUIDs ----

char *uuid_string(char *buf, char *end, const u8 *addr, struct conv_spec spec, const char *fmt) {
  char uuid[UUID_STRING_LEN + 1];
  char *p = uuid;
  const u8 *index = uuid_be_index;
  bool uc = false;

  switch (fmt[1]) {
  case 'L':
    uc = true;
    index = uuid_le_index;
    break;
  case 'l':
    index = uuid_le_index;
    break;
  case 'B':
    uc = true;
    break;
  }
  for (int i = 0; i < 16; i++) {
    p = uc ? hex_byte_pack_upper(p, addr[index[i]]) : hex_byte_pack(p, addr[index[i]]);
    if (i == 3 || i == 5 || i == 7 || i == 9)
      *p++ = '-';
  }
  *p = '\0';
  return string(buf, end, uuid, spec);
}

// ---- directory entries and block devices ----

// The last depth components of the entry's path, outermost first; a walk that reaches the root
// before depth names begins with "/". The links are read without locks: the caller keeps the
// entry alive, and a concurrent rename can at worst give a stale name.
char *dentry_name(char *buf, char *end, const struct dentry *d, struct conv_spec spec, const char *fmt) {
  const char *array[4];
  int depth = (fmt[1] >= '2' && fmt[1] <= '4') ? fmt[1] - '0' : 1;
  int i, n;

  rcu_read_lock();
  for (i = 0; i < depth; i++) {
    const struct dentry *p = __atomic_load_n(&d->d_parent, __ATOMIC_RELAXED);
    array[i] = reinterpret_cast<const char *>(__atomic_load_n(&d->d_name.name, __ATOMIC_RELAXED));
    if (p == d) {
      if (i)
        array[i] = "";
      i++;
      break;
    }
    d = p;
  }
  const char *s = array[--i];
  for (n = 0; n != spec.precision; n++) {
    char c = *s++;
    if (!c) {
      if (!i)
        break;
      c = '/';
      s = array[--i];
    }
    buf = put_char(buf, end, c);
  }
  rcu_read_unlock();
  return widen_string(buf, n, end, spec);
}

char *bdev_name(char *buf, char *end, const struct block_device *bdev, struct conv_spec spec) {
  const struct gendisk *hd = bdev->bd_disk;
  buf = string(buf, end, hd->disk_name, spec);
  int partno = bdev->bd_part->partno;
  if (partno) {
    size_t len = strnlen(hd->disk_name, sizeof(hd->disk_name));
    if (len && isdigit(hd->disk_name[len - 1]))
      buf = put_char(buf, end, 'p');
    buf = number(buf, end, (unsigned int)partno, spec);
  }
  return buf;
}

// ---- clocks, flag words, fixed-width hexadecimal values ----

char *clock(char *buf, char *end, struct clk *clk, struct conv_spec spec, const char *fmt) {
  if (fmt[1] == 'r')
    return number(buf, end, clk_get_rate(clk), spec);
  return special_hex_number(buf, end, (uintptr_t)clk, (int)sizeof(u32));
}

char *format_flags(char *buf, char *end, u32 flags, const struct trace_print_flags *names) {
  for (; flags && names->name; names++) {
    u32 mask = (u32)names->mask;
    if ((flags & mask) != mask)
      continue;
    buf = string(buf, end, names->name, plain_str_spec);
    flags &= ~mask;
    if (flags)
      buf = put_char(buf, end, '|');
  }
  if (flags)
    buf = number(buf, end, flags, numspec);
  return buf;
}

// The flag words are 32 bits: an unsigned long or a gfp_t of this machine.
char *flags_string(char *buf, char *end, const void *flags_ptr, const char *fmt) {
  static bool warned;
  u32 flags;
  const struct trace_print_flags *names;

  switch (fmt[1]) {
  case 'p':
    flags = *static_cast<const u32 *>(flags_ptr) & ((1u << 21) - 1);  // the zone lives above
    names = pageflag_names;
    break;
  case 'v':
    flags = *static_cast<const u32 *>(flags_ptr);
    names = vmaflag_names;
    break;
  case 'g':
    flags = *static_cast<const gfp_t *>(flags_ptr);
    names = gfpflag_names;
    break;
  default:
    if (!warned) {
      warned = true;
      warn_slowpath_fmt(__FILE__, __LINE__, "Unsupported flags modifier: %c\n", fmt[1]);
    }
    return buf;
  }
  return format_flags(buf, end, flags, names);
}

char *netdev_bits(char *buf, char *end, const void *addr, const char *fmt) {
  if (fmt[1] == 'F')
    return special_hex_number(buf, end, *static_cast<const u64 *>(addr), (int)sizeof(u64));
  return special_hex_number(buf, end, (uintptr_t)addr, (int)sizeof(u32));
}

char *address_val(char *buf, char *end, const void *addr) {
  // Physical and DMA addresses are both 32 bits on this machine.
  return special_hex_number(buf, end, *static_cast<const u32 *>(addr), (int)sizeof(u32));
}

// ---- %pK ----

// The value %pK may show, or NULL to print zeros; sets *error for the interrupt-context text.
void *restricted_pointer(void *ptr, bool *error) {
  *error = false;
  switch (kptr_restrict) {
  case 0:
    return ptr;
  case 1:
    // Interrupt handlers run on behalf of no task: the current credentials say nothing.
    if (in_irq() || in_serving_softirq() || in_nmi()) {
      *error = true;
      return nullptr;
    }
    if (has_capability_noaudit(current, CAP_SYSLOG)) {
      const struct cred *cred = current_cred();
      if (uid_eq(cred->euid, cred->uid) && gid_eq(cred->egid, cred->gid)) return ptr;
    }
    return nullptr;
  default:
    return nullptr;
  }
}

}  // namespace

char *pointer(const char *fmt, char *buf, char *end, void *ptr, struct conv_spec spec) {
  if (!ptr && *fmt != 'K') {
    // Right-aligned in the width of a pointer unless the caller chose one.
    if (spec.field_width == -1)
      spec.field_width = 2 * (int)sizeof(u32);
    return string(buf, end, "(null)", spec);
  }

  switch (*fmt) {
  case 'F':
  case 'f':
  case 'S':
  case 's':
  case 'B':
    return symbol_string(buf, end, ptr, spec, fmt);
  case 'R':
  case 'r':
    return resource_string(buf, end, static_cast<const struct resource *>(ptr), spec, fmt);
  case 'h':
    return hex_string(buf, end, static_cast<const u8 *>(ptr), spec, fmt);
  case 'b':
    if (fmt[1] == 'l')
      return bitmap_list_string(buf, end, static_cast<const u32 *>(ptr), spec);
    return bitmap_string(buf, end, static_cast<const u32 *>(ptr), spec);
  case 'M':
  case 'm':
    return mac_address_string(buf, end, static_cast<const u8 *>(ptr), spec, fmt);
  case 'I':
  case 'i':
    return ip_addr_string(buf, end, ptr, spec, fmt);
  case 'E':
    return escaped_string(buf, end, static_cast<const u8 *>(ptr), spec, fmt);
  case 'U':
    return uuid_string(buf, end, static_cast<const u8 *>(ptr), spec, fmt);
  case 'V': {
    const struct nested_format *nf = static_cast<const struct nested_format *>(ptr);
    va_list va;
    va_copy(va, *nf->va);
    buf += vsnprintf(buf, buf < end ? (size_t)(end - buf) : 0, nf->fmt, va);
    va_end(va);
    return buf;
  }
  case 'K': {
    bool error;
    ptr = restricted_pointer(ptr, &error);
    if (error) {
      if (spec.field_width == -1)
        spec.field_width = 2 * (int)sizeof(u32);
      return string(buf, end, "pK-error", spec);
    }
    return plain_pointer(buf, end, ptr, spec);
  }
  case 'N':
    return netdev_bits(buf, end, ptr, fmt);
  case 'a':
    return address_val(buf, end, ptr);
  case 'd':
    return dentry_name(buf, end, static_cast<const struct dentry *>(ptr), spec, fmt);
  case 'D':
    return dentry_name(buf, end, static_cast<const struct file *>(ptr)->f_path.dentry, spec, fmt);
  case 'g':
    return bdev_name(buf, end, static_cast<const struct block_device *>(ptr), spec);
  case 'C':
    return clock(buf, end, static_cast<struct clk *>(ptr), spec, fmt);
  case 'G':
    return flags_string(buf, end, ptr, fmt);
  default:
    return plain_pointer(buf, end, ptr, spec);
  }
}
