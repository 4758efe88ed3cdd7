// The generic sysctl handlers: text in a user buffer to stored values and back. Numbers are read
// from a NUL-terminated kernel copy of the write (at most SYSCTL_WRITE_MAX bytes) and written
// straight to the user buffer, so a partly failed copy leaves the values stored so far in place.
#include <vorex/bitmap.h>
#include <vorex/bitops.h>
#include <vorex/ctype.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/jiffies.h>
#include <vorex/kernel.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/slab.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <vorex/sysctl.h>
#include <vorex/uaccess.h>

// Sets how writes at a non-zero file position are treated: -1 legacy, 0 warn once, 1 strict, as
// the assert below fixes. The default is strict.
int sysctl_writes_strict = SYSCTL_WRITES_STRICT;

namespace {

// The terminators a number of a vector may have: white space as the parser sees it.
constexpr char wspace_sep[] = {' ', '\t', '\n'};

// Wider than wspace_sep: vertical tab, form feed and carriage return are skipped before a number
// but refused right after one.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Checks no size and stops only at a non-space byte, so it relies on the NUL that copy_write
// appends. It returns the number of bytes skipped so callers can lower their count.
size_t skip_spaces(char **buf) {
  char *p = *buf;
  while (is_space(*p)) p++;
  size_t n = (size_t)(p - *buf);
  *buf = p;
  return n;
}

void skip_char(char **buf, size_t *size, char v) {
  while (*size && **buf == v) {
    (*size)--;
    (*buf)++;
  }
}

// Reads one number at *buf (size bytes left) with automatic base into an unsigned 32-bit value,
// looking at no more than SYSCTL_NUM_WINDOW characters. The character after it, when any, must be
// one of perm_tr; it is stored in *tr when given. 0 or -EINVAL.
int get_long(char **buf, size_t *size, unsigned long *val, bool *neg, const char *perm_tr, size_t perm_tr_len,
             char *tr) {
  // A leading '-' counts only when another byte follows, so "-" alone fails the digit check. "0x"
  // followed by a hex digit selects hex, any other leading 0 selects octal, and anything else is
  // decimal. Examples: "0x1f\n" gives 31 with '\n' as the terminator; "010" gives 8; "0x" with no
  // hex digit parses as 0 and then needs 'x' to be a permitted terminator.
  if (!*size) return -EINVAL;
  char tmp[SYSCTL_NUM_WINDOW + 1];
  size_t len = *size < SYSCTL_NUM_WINDOW ? *size : SYSCTL_NUM_WINDOW;
  memcpy(tmp, *buf, len);
  tmp[len] = 0;
  char *p = tmp;
  if (*p == '-' && *size > 1) {
    *neg = true;
    p++;
  } else {
    *neg = false;
  }
  if (*p < '0' || *p > '9') return -EINVAL;
  unsigned int base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && isxdigit(p[2])) {
    base = 16;
    p += 2;
  } else if (p[0] == '0') {
    base = 8;
  }
  // Example: 4294967297 parses as 1, provided it fits the window.
  u32 v = 0;  // wraps as the 32-bit parser does
  for (;; p++) {
    unsigned int d;
    if (*p >= '0' && *p <= '9')
      d = (unsigned int)(*p - '0');
    else if (*p >= 'a' && *p <= 'f')
      d = (unsigned int)(*p - 'a' + 10);
    else if (*p >= 'A' && *p <= 'F')
      d = (unsigned int)(*p - 'A' + 10);
    else
      break;
    if (d >= base) break;
    v = v * base + d;
  }
  *val = v;
  len = (size_t)(p - tmp);
  // A number filling the whole window may go on past it: refuse rather than cut it.
  if (len == SYSCTL_NUM_WINDOW) return -EINVAL;
  // A number that ends the input needs no terminator. Otherwise the next byte must be in perm_tr,
  // so "12a" fails for vectors. The terminator is reported but not consumed.
  if (len < *size && perm_tr_len && !memchr(perm_tr, *p, perm_tr_len)) return -EINVAL;
  if (tr && len < *size) *tr = *p;
  *buf += len;
  *size -= len;
  return 0;
}

// Puts a number (with "-" when neg) at the user buffer, cut to what is left.
int put_long(void **buf, size_t *size, unsigned long val, bool neg) {
  // Text is cut silently to the room left: 12345 with 3 bytes left writes "123" and sets *size to
  // 0.
  char tmp[SYSCTL_NUM_WINDOW + 2];
  int len = snprintf(tmp, sizeof(tmp), "%s%lu", neg ? "-" : "", val);
  size_t n = (size_t)len < *size ? (size_t)len : *size;
  if (copy_to_user(*buf, tmp, n)) return -EFAULT;
  *size -= n;
  *buf = static_cast<char *>(*buf) + n;
  return 0;
}

int put_char(void **buf, size_t *size, char c) {
  // A full buffer is not an error: nothing is written and 0 is returned.
  if (!*size) return 0;
  if (copy_to_user(*buf, &c, 1)) return -EFAULT;
  (*size)--;
  *buf = static_cast<char *>(*buf) + 1;
  return 0;
}

// A write at a non-zero position in warn mode: said once per boot, by whichever handler is first.
void warn_sysctl_write(struct ctl_table *table) {
  // The once-only flag is a plain static shared by all tables.
  static bool warned;
  if (warned) return;
  warned = true;
  struct task_struct *tsk = current;  // null only in the native test build, which has no tasks
  printk(KERN_WARNING
         "%s wrote to %s when file position was not 0!\n"
         "This will not be supported in the future. To silence this\n"
         "warning, set kernel.sysctl_writes_strict = -1\n",
         tsk ? tsk->comm : "", table->procname);
}

// The kernel copy of a write: at most SYSCTL_WRITE_MAX bytes, NUL-terminated.
char *copy_write(const void *buffer, size_t *left) {
  // Bytes past SYSCTL_WRITE_MAX are left unread, so the caller reports fewer bytes consumed than
  // it was given. On failure memdup_user_nul yields an error pointer, which callers test with
  // IS_ERR.
  if (*left > SYSCTL_WRITE_MAX) *left = SYSCTL_WRITE_MAX;
  return static_cast<char *>(memdup_user_nul(buffer, *left));
}

// The default int conversion. Writes accept -2147483648 through 2147483647, so a magnitude of
// 2147483648 passes only when negative. Reads split the int into sign and magnitude, widening
// first so that INT_MIN does not overflow.
int conv_int(bool *negp, unsigned long *lvalp, int *valp, int write, void *) {
  if (write) {
    if (*negp) {
      if (*lvalp > 2147483648ul) return -EINVAL;
      *valp = (int)-(long long)*lvalp;
    } else {
      if (*lvalp > 2147483647ul) return -EINVAL;
      *valp = (int)*lvalp;
    }
    return 0;
  }
  int val = *valp;
  *negp = val < 0;
  *lvalp = val < 0 ? (unsigned long)(-(long long)val) : (unsigned long)val;
  return 0;
}

// Negative input is refused. Reads take the stored bits as unsigned, so 0xffffffff shows as
// 4294967295.
int conv_uint(bool *negp, unsigned long *lvalp, int *valp, int write, void *) {
  if (write) {
    if (*negp) return -EINVAL;
    *reinterpret_cast<unsigned int *>(valp) = (unsigned int)*lvalp;
    return 0;
  }
  *negp = false;
  *lvalp = *reinterpret_cast<unsigned int *>(valp);
  return 0;
}

struct minmax_param {
  int *min;
  int *max;
};

// Bounds are compared with the signed value, and a failed check leaves the stored int untouched:
// with bounds 0 and 2, writing 3 gives -EINVAL.
int conv_minmax(bool *negp, unsigned long *lvalp, int *valp, int write, void *data) {
  auto *param = static_cast<struct minmax_param *>(data);
  if (write) {
    int val = *negp ? (int)-(long long)*lvalp : (int)*lvalp;
    if ((param->min && *param->min > val) || (param->max && *param->max < val)) return -EINVAL;
    *valp = val;
    return 0;
  }
  return conv_int(negp, lvalp, valp, 0, nullptr);
}

// The user value is in seconds and is stored in jiffies; the check before multiplying keeps the
// product within an int. If HZ were 250, writing 3 would store 750, and a stored 800 would read
// back as 3 because the division truncates.
int conv_jiffies(bool *negp, unsigned long *lvalp, int *valp, int write, void *) {
  if (write) {
    if (*lvalp > 2147483647ul / HZ) return -EINVAL;
    *valp = *negp ? -(int)(*lvalp * HZ) : (int)(*lvalp * HZ);
    return 0;
  }
  int val = *valp;
  unsigned long lval = val < 0 ? (unsigned long)(-(long long)val) : (unsigned long)val;
  *negp = val < 0;
  *lvalp = lval / HZ;
  return 0;
}

// The user value is in USER_HZ ticks. The overflow check applies only when USER_HZ < HZ, the case
// in which converting makes the number larger.
int conv_userhz_jiffies(bool *negp, unsigned long *lvalp, int *valp, int write, void *) {
  if (write) {
    if (USER_HZ < HZ && *lvalp > (2147483647ul / HZ) * USER_HZ) return -EINVAL;
    long j = (long)clock_t_to_jiffies(*lvalp);
    *valp = *negp ? (int)-j : (int)j;
    return 0;
  }
  int val = *valp;
  unsigned long lval = val < 0 ? (unsigned long)(-(long long)val) : (unsigned long)val;
  *negp = val < 0;
  *lvalp = jiffies_to_clock_t(lval);
  return 0;
}

// The user value is in milliseconds and is narrowed to unsigned int before conversion. A result
// that no longer fits a non-negative int is refused.
int conv_ms_jiffies(bool *negp, unsigned long *lvalp, int *valp, int write, void *) {
  if (write) {
    unsigned long jif = __msecs_to_jiffies((unsigned int)*lvalp);
    if ((int)jif < 0) return -EINVAL;
    *valp = *negp ? -(int)jif : (int)jif;
    return 0;
  }
  int val = *valp;
  unsigned long lval = val < 0 ? (unsigned long)(-(long long)val) : (unsigned long)val;
  *negp = val < 0;
  *lvalp = jiffies_to_msecs(lval);
  return 0;
}

}  // namespace

static_assert(SYSCTL_WRITES_LEGACY == -1 && SYSCTL_WRITES_WARN == 0 && SYSCTL_WRITES_STRICT == 1);

// Returns at once with *lenp 0 when there is no storage or input, or for a read at a non-zero
// position, so a second read sees end of file. In strict mode a write at a non-zero position
// stores nothing yet reports every byte as consumed. Values are stored as they are parsed, so a
// failure keeps the earlier elements. Example: writing "1 2 3" to a two-int entry stores 1 and 2
// and reports 4 of 5 bytes.
int do_proc_dointvec(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos,
                     sysctl_int_conv_t *conv, void *data) {
  int *i = static_cast<int *>(table->data);
  if (!i || !table->maxlen || !*lenp || (*ppos && !write)) {
    *lenp = 0;
    return 0;
  }
  if (!conv) conv = conv_int;
  size_t vleft = (size_t)table->maxlen / sizeof(int);
  size_t left = *lenp;
  char *page = nullptr, *kbuf = nullptr;
  int err = 0;
  bool first = true;
  if (write) {
    if (*ppos) {
      if (sysctl_writes_strict == SYSCTL_WRITES_STRICT) goto out;
      if (sysctl_writes_strict == SYSCTL_WRITES_WARN) warn_sysctl_write(table);
    }
    page = copy_write(buffer, &left);
    if (IS_ERR(page)) return (int)PTR_ERR(page);
    kbuf = page;
  }
  for (; left && vleft--; i++, first = false) {
    unsigned long lval;
    bool neg;
    if (write) {
      left -= skip_spaces(&kbuf);
      if (!left) break;
      err = get_long(&kbuf, &left, &lval, &neg, wspace_sep, sizeof(wspace_sep), nullptr);
      if (err) break;
      if (conv(&neg, &lval, i, 1, data)) {
        err = -EINVAL;
        break;
      }
    } else {
      if (conv(&neg, &lval, i, 0, data)) {
        err = -EINVAL;
        break;
      }
      // Values are separated by tabs and followed by one newline, so {10, -3} reads as "10\t-3\n".
      if (!first) err = put_char(&buffer, &left, '\t');
      if (err) break;
      err = put_long(&buffer, &left, lval, neg);
      if (err) break;
    }
  }
  if (!write && !first && left && !err) err = put_char(&buffer, &left, '\n');
  if (write && !err && left) left -= skip_spaces(&kbuf);
  if (write) {
    kfree(page);
    // A write that stores nothing, such as one of white space only, fails with -EINVAL unless a
    // parse error is returned instead.
    if (first) return err ? err : -EINVAL;
  }
  *lenp -= left;
out:
  *ppos += (loff_t)*lenp;
  return err;
}

int proc_dointvec(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos) {
  return do_proc_dointvec(table, write, buffer, lenp, ppos, nullptr, nullptr);
}

int proc_douintvec(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos) {
  return do_proc_dointvec(table, write, buffer, lenp, ppos, conv_uint, nullptr);
}

int proc_dointvec_minmax(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos) {
  struct minmax_param param = {static_cast<int *>(table->extra1), static_cast<int *>(table->extra2)};
  return do_proc_dointvec(table, write, buffer, lenp, ppos, conv_minmax, &param);
}

int proc_dointvec_jiffies(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos) {
  return do_proc_dointvec(table, write, buffer, lenp, ppos, conv_jiffies, nullptr);
}

int proc_dointvec_userhz_jiffies(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos) {
  return do_proc_dointvec(table, write, buffer, lenp, ppos, conv_userhz_jiffies, nullptr);
}

int proc_dointvec_ms_jiffies(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos) {
  return do_proc_dointvec(table, write, buffer, lenp, ppos, conv_ms_jiffies, nullptr);
}

// Unsigned longs: every element needs a number (input that runs out fails, values stored so far
// stay), while a negative number or one outside the bounds is passed over and the next number
// goes to the next element.
int do_proc_doulongvec_minmax(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos,
                              unsigned long convmul, unsigned long convdiv) {
  unsigned long *i = static_cast<unsigned long *>(table->data);
  if (!i || !table->maxlen || !*lenp || (*ppos && !write)) {
    *lenp = 0;
    return 0;
  }
  auto *min = static_cast<unsigned long *>(table->extra1);
  auto *max = static_cast<unsigned long *>(table->extra2);
  size_t vleft = (size_t)table->maxlen / sizeof(unsigned long);
  size_t left = *lenp;
  char *page = nullptr, *kbuf = nullptr;
  int err = 0;
  bool first = true;
  if (write) {
    if (*ppos) {
      if (sysctl_writes_strict == SYSCTL_WRITES_STRICT) goto out;
      if (sysctl_writes_strict == SYSCTL_WRITES_WARN) warn_sysctl_write(table);
    }
    page = copy_write(buffer, &left);
    if (IS_ERR(page)) return (int)PTR_ERR(page);
    kbuf = page;
    for (; vleft--; i++, first = false) {
      unsigned long val;
      bool neg;
      left -= skip_spaces(&kbuf);
      err = get_long(&kbuf, &left, &val, &neg, wspace_sep, sizeof(wspace_sep), nullptr);
      if (err) break;
      if (neg) continue;
      // Scaling happens before the bound check, so bounds are in stored units. With HZ and 1000 as
      // the factors and HZ at 100, writing 2000 stores 200, and a read computes 200 * 1000 / 100 =
      // 2000.
      val = convmul * val / convdiv;
      // Example with bounds 1 and 10 on three elements: "5 20 7" stores 5 and 7 and leaves the
      // middle element as it was.
      if ((min && val < *min) || (max && val > *max)) continue;
      *i = val;
    }
    if (!err && left) left -= skip_spaces(&kbuf);
    kfree(page);
    // If the first number already fails, the error is returned without *lenp or *ppos changing.
    // Later failures still update both before returning the error.
    if (first) return err ? err : -EINVAL;
  } else {
    for (; left && vleft--; i++, first = false) {
      if (!first) err = put_char(&buffer, &left, '\t');
      if (err) break;
      err = put_long(&buffer, &left, *i * convdiv / convmul, false);
      if (err) break;
    }
    if (!first && left && !err) err = put_char(&buffer, &left, '\n');
  }
  *lenp -= left;
out:
  *ppos += (loff_t)*lenp;
  return err;
}

int proc_doulongvec_minmax(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos) {
  return do_proc_doulongvec_minmax(table, write, buffer, lenp, ppos, 1, 1);
}

int proc_doulongvec_ms_jiffies_minmax(struct ctl_table *table, int write, void *buffer, size_t *lenp,
                                      loff_t *ppos) {
  return do_proc_doulongvec_minmax(table, write, buffer, lenp, ppos, HZ, 1000);
}

int proc_dostring(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos) {
  // Legacy mode skips the warning, and strict mode continues the string instead.
  if (write && *ppos && sysctl_writes_strict == SYSCTL_WRITES_WARN) warn_sysctl_write(table);
  char *data = static_cast<char *>(table->data);
  // Leaves room for maxlen - 1 characters plus the terminating NUL.
  size_t maxlen = table->maxlen > 0 ? (size_t)table->maxlen : 0;
  if (!data || !maxlen || !*lenp) {
    *lenp = 0;
    return 0;
  }
  size_t len;
  if (write) {
    // In strict mode the write starts at *ppos within the current string: with "abcdef" stored and
    // *ppos 3, writing "xy" leaves "abcxy". Other modes always rewrite from the start.
    if (sysctl_writes_strict == SYSCTL_WRITES_STRICT) {
      len = strnlen(data, maxlen - 1);
      // Past the end: nothing to continue; the write counts as done.
      if (*ppos < 0 || *ppos > (loff_t)len) return 0;
      len = (size_t)*ppos;
    } else {
      len = 0;
    }
    *ppos += (loff_t)*lenp;
    const char *p = static_cast<const char *>(buffer);
    for (size_t n = 0; n < *lenp && len < maxlen - 1; n++) {
      char c;
      if (copy_from_user(&c, p + n, 1)) return -EFAULT;
      if (c == 0 || c == '\n') break;
      data[len++] = c;
    }
    data[len] = 0;
    return 0;
  }
  // Reads return the text from *ppos and add a newline only when the caller's buffer has room past
  // the text.
  len = strnlen(data, maxlen);
  if (*ppos < 0 || *ppos > (loff_t)len) {
    *lenp = 0;
    return 0;
  }
  data += *ppos;
  len -= (size_t)*ppos;
  if (len > *lenp) len = *lenp;
  if (len && copy_to_user(buffer, data, len)) return -EFAULT;
  if (len < *lenp) {
    if (copy_to_user(static_cast<char *>(buffer) + len, "\n", 1)) return -EFAULT;
    len++;
  }
  *lenp = len;
  *ppos += (loff_t)len;
  return 0;
}

// Writes take a comma-separated list of bits and ranges. "1-3,5\n" on an 8-bit map sets bits 1, 2,
// 3 and 5. A number at or past maxlen (counted in bits), a negative number or a backwards range
// fails the whole write with nothing changed. Parsed bits gather in a zeroed scratch map: a write
// at position 0 replaces the map, and a later write ORs into it. Reads print the same form, so
// that map reads back as "1-3,5\n".
int proc_do_large_bitmap(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos) {
  size_t left = *lenp;
  unsigned long bitmap_len = (unsigned long)table->maxlen;
  u32 **data = static_cast<u32 **>(table->data);
  if (!data || !*data || !bitmap_len || !left || (*ppos && !write)) {
    *lenp = 0;
    return 0;
  }
  u32 *bitmap = *data;
  int err = 0;
  if (write) {
    char *page = copy_write(buffer, &left);
    if (IS_ERR(page)) return (int)PTR_ERR(page);
    char *kbuf = page;
    auto *tmp = static_cast<u32 *>(kzalloc(BITS_TO_U32(bitmap_len) * sizeof(u32), GFP_KERNEL));
    if (!tmp) {
      kfree(page);
      return -ENOMEM;
    }
    constexpr char tr_a[] = {'-', ',', '\n'};
    constexpr char tr_b[] = {',', '\n', 0};
    skip_char(&kbuf, &left, '\n');
    while (!err && left) {
      unsigned long val_a, val_b;
      bool neg;
      char c = 0;
      err = get_long(&kbuf, &left, &val_a, &neg, tr_a, sizeof(tr_a), &c);
      if (err) break;
      if (val_a >= bitmap_len || neg) {
        err = -EINVAL;
        break;
      }
      val_b = val_a;
      // Steps over the terminator that get_long reported but left in place, when there is one.
      if (left) {
        kbuf++;
        left--;
      }
      if (c == '-') {
        c = 0;
        err = get_long(&kbuf, &left, &val_b, &neg, tr_b, sizeof(tr_b), &c);
        if (err) break;
        if (val_b >= bitmap_len || neg || val_a > val_b) {
          err = -EINVAL;
          break;
        }
        if (left) {
          kbuf++;
          left--;
        }
      }
      bitmap_set(tmp, (unsigned int)val_a, (int)(val_b - val_a + 1));
      skip_char(&kbuf, &left, '\n');
    }
    if (!err) {
      if (*ppos)
        bitmap_or(bitmap, bitmap, tmp, (unsigned int)bitmap_len);
      else
        bitmap_copy(bitmap, tmp, (unsigned int)bitmap_len);
    }
    kfree(tmp);
    kfree(page);
    if (err) return err;
  } else {
    unsigned long bit_a, bit_b = 0;
    bool first = true;
    while (left) {
      bit_a = find_next_bit(bitmap, bitmap_len, bit_b);
      if (bit_a >= bitmap_len) break;
      // bit_b is the last set bit of the run: one before the next clear bit, or bitmap_len - 1
      // when the run reaches the end.
      bit_b = find_next_zero_bit(bitmap, bitmap_len, bit_a + 1) - 1;
      if (!first) err = put_char(&buffer, &left, ',');
      if (!err) err = put_long(&buffer, &left, bit_a, false);
      if (!err && bit_a != bit_b) {
        err = put_char(&buffer, &left, '-');
        if (!err) err = put_long(&buffer, &left, bit_b, false);
      }
      if (err) break;
      first = false;
      bit_b++;
    }
    if (!err) err = put_char(&buffer, &left, '\n');
    if (err) return err;
  }
  *lenp -= left;
  *ppos += (loff_t)*lenp;
  return 0;
}
