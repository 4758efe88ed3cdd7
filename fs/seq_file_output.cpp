// The output routines of sequential files, called from show callbacks. Each appends at count and
// never writes past size; when the text does not fit it sets count to size ("overflowed"), and
// the reader discards the record and produces it again in a doubled buffer.
#include <vorex/bug.h>
#include <vorex/hexdump.h>
#include <vorex/kernel.h>
#include <vorex/seq_file.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <vorex/string_helpers.h>

namespace {

void seq_set_overflow(struct seq_file *m) { m->count = m->size; }

}  // namespace

void seq_vprintf(struct seq_file *m, const char *fmt, va_list args) {
  if (m->count < m->size) {
    int len = vsnprintf(m->buf + m->count, m->size - m->count, fmt, args);
    if (len >= 0 && (size_t)len < m->size - m->count) {
      m->count += (size_t)len;
      return;
    }
  }
  seq_set_overflow(m);
}

void seq_printf(struct seq_file *m, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  seq_vprintf(m, fmt, args);
  va_end(args);
}

void seq_puts(struct seq_file *m, const char *s) {
  size_t len = strlen(s);
  if (len >= m->size - m->count) {
    seq_set_overflow(m);
    return;
  }
  memcpy(m->buf + m->count, s, len);
  m->count += len;
}

// Filling the buffer exactly counts as an overflow too: the record is retried.
void seq_putc(struct seq_file *m, char c) {
  if (m->count >= m->size) return;
  m->buf[m->count++] = c;
}

int seq_write(struct seq_file *m, const void *data, size_t len) {
  if (len < m->size - m->count) {
    memcpy(m->buf + m->count, data, len);
    m->count += len;
    return 0;
  }
  seq_set_overflow(m);
  return -1;
}

void seq_pad(struct seq_file *m, char c) {
  if (m->pad_to > m->count) seq_printf(m, "%*s", (int)(m->pad_to - m->count), "");
  if (c) seq_putc(m, c);
}

void seq_put_decimal_ull(struct seq_file *m, char delimiter, unsigned long long num) {
  if (m->count + 2 >= m->size) {
    seq_set_overflow(m);
    return;
  }
  if (delimiter) m->buf[m->count++] = delimiter;
  if (num < 10) {
    m->buf[m->count++] = (char)('0' + num);
    return;
  }
  int len = num_to_str(m->buf + m->count, (int)(m->size - m->count), num);
  if (!len) {
    seq_set_overflow(m);
    return;
  }
  m->count += (size_t)len;
}

void seq_put_decimal_ll(struct seq_file *m, char delimiter, long long num) {
  if (num >= 0) {
    seq_put_decimal_ull(m, delimiter, (unsigned long long)num);
    return;
  }
  if (m->count + 3 >= m->size) {
    seq_set_overflow(m);
    return;
  }
  if (delimiter) m->buf[m->count++] = delimiter;
  // The magnitude without negating the most negative value.
  seq_put_decimal_ull(m, '-', (unsigned long long)(-(num + 1)) + 1);
}

void seq_escape(struct seq_file *m, const char *s, const char *esc) {
  size_t room = m->size - m->count;
  int len = string_escape_str(s, room ? m->buf + m->count : nullptr, room, ESC_OCTAL, esc);
  if (len >= 0 && (size_t)len < room)
    m->count += (size_t)len;
  else
    seq_set_overflow(m);
}

void seq_hex_dump(struct seq_file *m, const char *prefix_str, int prefix_type, int rowsize, int groupsize,
                  const void *buf, size_t len, bool ascii) {
  const u8 *ptr = static_cast<const u8 *>(buf);
  if (rowsize != 32) rowsize = 16;
  for (size_t i = 0; i < len && m->count != m->size; i += (size_t)rowsize) {
    size_t linelen = min(len - i, (size_t)rowsize);
    switch (prefix_type) {
      case DUMP_PREFIX_ADDRESS:
        seq_printf(m, "%s%p: ", prefix_str, ptr + i);
        break;
      case DUMP_PREFIX_OFFSET:
        seq_printf(m, "%s%.8x: ", prefix_str, (unsigned int)i);
        break;
      default:
        seq_printf(m, "%s", prefix_str);
        break;
    }
    size_t room = m->size - m->count;
    int n = room ? hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, m->buf + m->count, room, ascii) : -1;
    if (n >= 0 && (size_t)n < room)
      m->count += (size_t)n;
    else
      seq_set_overflow(m);
    seq_putc(m, '\n');
  }
}

// Path routines build the name at the end of the free space and copy it down to the fill level;
// the escapes grow the text, so each one must land before the source bytes not yet read.
char *mangle_path(char *d, const char *s, const char *esc) {
  while (d <= s) {
    char c = *s++;
    if (!c) return d;
    if (!strchr(esc, c)) {
      *d++ = c;
    } else if (d + 4 > s) {
      break;
    } else {
      unsigned char u = (unsigned char)c;
      *d++ = '\\';
      *d++ = (char)('0' + ((u >> 6) & 3));
      *d++ = (char)('0' + ((u >> 3) & 7));
      *d++ = (char)('0' + (u & 7));
    }
  }
  return nullptr;
}
