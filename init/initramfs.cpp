// The newc cpio parser behind the initramfs. It is a state machine fed in blocks of any size
// (plain input in one block, decompressed output in the decompressor's pieces), so no archive
// ever needs to sit whole in memory; records that straddle blocks are collected into buffers.
#include "initramfs.h"

#include <vorex/decompress/generic.h>
#include <vorex/init.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/kernel.h>
#include <vorex/kstrtox.h>
#include <vorex/list.h>
#include <vorex/printk.h>
#include <vorex/root_dev.h>
#include <vorex/slab.h>
#include <vorex/sprintf.h>
#include <vorex/stat.h>
#include <vorex/string.h>


// Longest name or symlink target accepted; a record with a longer one is skipped whole.
static constexpr unsigned PATH_MAX_ = 4096;
// Pads a name so that the 110-byte header plus the name ends on a multiple of 4: N_ALIGN(1) = 2
// gives 112, and N_ALIGN(3) = (4 & ~3) + 2 = 6 gives 116.
static constexpr unsigned N_ALIGN(unsigned len) { return ((len + 1) & ~3u) + 2; }

// newc: "070701" and 13 fields of 8 hexadecimal digits.
static constexpr unsigned CPIO_HEADER_SIZE = 110;
static constexpr unsigned CPIO_FIELDS = 13;
static_assert(6 + CPIO_FIELDS * 8 == CPIO_HEADER_SIZE);
static constexpr unsigned NAME_BUF_SIZE = N_ALIGN(PATH_MAX_);
// Holds the padded name, a target of up to 4096 bytes and the zero that do_symlink writes after
// it, which lands at index 4098 + 4096 = 8194 at most, the last of 8195.
static constexpr unsigned SYMLINK_BUF_SIZE = PATH_MAX_ + N_ALIGN(PATH_MAX_) + 1;
static_assert(NAME_BUF_SIZE == 4098 && SYMLINK_BUF_SIZE == 8195);
static_assert((CPIO_HEADER_SIZE + N_ALIGN(1)) % 4 == 0 && (CPIO_HEADER_SIZE + N_ALIGN(4)) % 4 == 0,
              "header plus padded name ends aligned");

static const struct initramfs_fs_ops *fs __initdata;
// The first error text; error() keeps it and ignores later ones, and the unpack loops stop once it
// is set.
static const char *message __initdata;

static void __init error(const char *x) {
  if (!message) message = x;
}

// Hard links: earlier names of a multiply linked inode, by (ino, minor, major, type).
static struct hash {
  int ino, minor, major;
  unsigned short mode;
  struct hash *next;
  char name[N_ALIGN(PATH_MAX_)];
} *head[32] __initdata;

// Picks one of 32 buckets. Example: ino 5, minor 1, major 8 gives 5 + 1 + 64 = 70; adding 70 >> 5
// = 2 gives 72, and 72 & 31 = 8.
static inline int hash(int major, int minor, int ino) {
  unsigned long tmp = ino + minor + (major << 3);
  tmp += tmp >> 5;
  return tmp & 31;
}

// Returns the name already recorded for this key, or records `name` and returns null, so the first
// name of an inode becomes the target of every later hard link. The file-type bits must match as
// well as the three numbers.
static const char *__init find_link(int major, int minor, int ino, unsigned short mode, const char *name) {
  struct hash **p, *q;
  for (p = head + hash(major, minor, ino); *p; p = &(*p)->next) {
    if ((*p)->ino != ino || (*p)->minor != minor || (*p)->major != major) continue;
    if (((*p)->mode ^ mode) & S_IFMT) continue;
    return (*p)->name;
  }
  q = (struct hash *)kmalloc(sizeof(struct hash), GFP_KERNEL);
  if (!q) panic("can't allocate link hash entry");
  q->major = major;
  q->minor = minor;
  q->ino = ino;
  q->mode = mode;
  strcpy(q->name, name);
  q->next = nullptr;
  *p = q;
  return nullptr;
}

// Empties all 32 buckets; it runs at each trailer, so a later concatenated archive never links to
// names from an earlier one.
static void __init free_hash() {
  for (struct hash **p = head; p < head + 32; p++) {
    while (*p) {
      struct hash *q = *p;
      *p = q->next;
      kfree(q);
    }
  }
}

static void __init do_utime(const char *filename, long long mtime) { fs->utime(filename, mtime); }

// Directories get their times after everything inside them is written.
struct dir_entry {
  struct list_head list;
  char *name;
  long long mtime;
};
static LIST_HEAD(dir_list);

static void __init dir_add(const char *name, long long mtime) {
  struct dir_entry *de = (struct dir_entry *)kmalloc(sizeof(*de), GFP_KERNEL);
  if (!de) panic("can't allocate dir_entry buffer");
  INIT_LIST_HEAD(&de->list);
  de->name = kstrdup(name, GFP_KERNEL);
  if (!de->name) panic("can't allocate dir_entry buffer");
  de->mtime = mtime;
  list_add(&de->list, &dir_list);
}

static void __init dir_utime() {
  struct dir_entry *de, *tmp;
  list_for_each_entry_safe(de, tmp, &dir_list, list) {
    list_del(&de->list);
    do_utime(de->name, de->mtime);
    kfree(de->name);
    kfree(de);
  }
}

static long long mtime __initdata;

// The decoded header of the current record.
static unsigned long ino, major, minor, nlink __initdata;
static unsigned short mode __initdata;
static unsigned long body_len, name_len __initdata;
static unsigned int uid, gid __initdata;
static unsigned int rdev __initdata;

// The fields sit next to each other without separators, so each is copied out and ended after 8
// digits before conversion.
static unsigned long __init field(const char *s) {
  char buf[9];
  memcpy(buf, s, 8);
  buf[8] = '\0';
  return simple_strtoul(buf, nullptr, 16);
}

// Reads the first 12 of the 13 fields, starting at offset 6. Fields 9 and 10 give the device
// number for special files, while 7 and 8 serve only in the hard-link key.
static void __init parse_header(const char *s) {
  unsigned long parsed[12];
  for (int i = 0; i < 12; i++) parsed[i] = field(s + 6 + 8 * i);
  ino = parsed[0];
  mode = (unsigned short)parsed[1];
  uid = parsed[2];
  gid = parsed[3];
  nlink = parsed[4];
  mtime = parsed[5];  // also the access time
  body_len = parsed[6];
  major = parsed[7];
  minor = parsed[8];
  rdev = new_encode_dev(MKDEV(parsed[9], parsed[10]));
  name_len = parsed[11];
}

// The state machine.
enum state { Start, Collect, GotHeader, SkipIt, GotName, CopyFile, GotSymlink, Reset };
static enum state state, next_state __initdata;

static char *victim __initdata;
static unsigned long byte_count __initdata;
// victim is the read point in the current block, with byte_count bytes left; this_header is
// victim's offset in the archive, and next_header is the offset of the next record.
static long long this_header, next_header __initdata;

static inline void __init eat(unsigned long n) {
  victim += n;
  this_header += n;
  byte_count -= n;
}

static char *vcollected __initdata;
// collected points at a complete record, either in the block itself or in a buffer; collect and
// remains are the write point and the bytes still missing while Collect fills that buffer.
static char *collected __initdata;
static long remains __initdata;
static char *collect __initdata;
static char *header_buf, *symlink_buf, *name_buf __initdata;

// A record wholly inside the block is used in place; otherwise it is gathered across blocks.
// Example: a 110-byte header with 50 bytes left copies 50, stops for the next block, then copies
// 60.
static void __init read_into(char *buf, unsigned size, enum state next) {
  if (byte_count >= size) {
    collected = victim;
    eat(size);
    state = next;
  } else {
    collect = collected = buf;
    remains = size;
    next_state = next;
    state = Collect;
  }
}

static int __init do_start() {
  read_into(header_buf, CPIO_HEADER_SIZE, GotHeader);
  return 0;
}

// Returns 1 when the block runs out first, so write_buffer hands control back for the next block.
static int __init do_collect() {
  unsigned long n = remains;
  if (byte_count < n) n = byte_count;
  memcpy(collect, victim, n);
  eat(n);
  collect += n;
  if ((remains -= n) != 0) return 1;
  state = next_state;
  return 0;
}

static int __init do_header() {
  if (memcmp(collected, "070707", 6) == 0) {
    error("incorrect cpio method used: use -H newc option");
    return 1;
  }
  if (memcmp(collected, "070701", 6)) {
    error("no cpio magic");
    return 1;
  }
  parse_header(collected);
  // Example: a header at 0 with name_len 6 and body_len 5 gives 110 + 6 + 5 = 121, rounded up to
  // 124.
  next_header = this_header + N_ALIGN(name_len) + body_len;
  next_header = (next_header + 3) & ~3;
  // A record that is skipped is followed by the next one, whatever state the last record left.
  state = SkipIt;
  next_state = Reset;
  if (name_len == 0 || name_len > PATH_MAX_) return 0;
  if (S_ISLNK(mode)) {
    if (body_len > PATH_MAX_) return 0;
    collect = collected = symlink_buf;
    remains = N_ALIGN(name_len) + body_len;
    next_state = GotSymlink;
    state = Collect;
    return 0;
  }
  // Regular files, and other entries without a body, need their name; any other entry with a body
  // is skipped whole.
  if (S_ISREG(mode) || !body_len) read_into(name_buf, N_ALIGN(name_len), GotName);
  return 0;
}

// When the next record lies beyond this block, consumes the whole block and asks for more.
static int __init do_skip() {
  if (this_header + (long long)byte_count < next_header) {
    eat(byte_count);
    return 1;
  }
  eat(next_header - this_header);
  state = next_state;
  return 0;
}

// Zero bytes between records are padding, and a non-zero byte at an offset that is not a multiple
// of 4 is an error. It always stops the block; the caller restarts on a '0'.
static int __init do_reset() {
  while (byte_count && *victim == '\0') eat(1);
  if (byte_count && (this_header & 3)) error("broken padding");
  return 1;
}

// 1: made a hard link of an earlier name; 0: the first of its inode (or not linked); -1: the
// link failed.
static int __init maybe_link() {
  if (nlink >= 2) {
    const char *old = find_link(major, minor, ino, mode, collected);
    if (old) return (fs->link(old, collected) < 0) ? -1 : 1;
  }
  return 0;
}

// Removes an existing entry whose type differs from `fmode`'s (a directory only when empty).
static void __init clean_path(const char *path, unsigned short fmode) {
  unsigned int m;
  // A missing entry is left alone. Symlinks pass a mode of 0, so any existing entry at their name
  // is removed.
  if (fs->lstat_mode(path, &m) == 0 && ((m ^ fmode) & S_IFMT)) {
    if (S_ISDIR(m))
      fs->rmdir(path);
    else
      fs->unlink(path);
  }
}

// Retries on -EINTR and -EAGAIN. On another error it returns the bytes written so far, or the
// error if none were; for example, 100 bytes with 60 written before a failure return 60.
static long __init xwrite(int fd, const char *p, unsigned long count) {
  long out = 0;
  while (count) {
    long rv = fs->write(fd, p, count);
    if (rv < 0) {
      if (rv == -EINTR || rv == -EAGAIN) continue;
      return out ? out : rv;
    }
    if (rv == 0) break;
    p += rv;
    out += rv;
    count -= rv;
  }
  return out;
}

static int wfd __initdata;

// A name is read as a C string: one without its zero byte is no name at all.
static bool __init name_terminated() { return collected[name_len - 1] == '\0'; }

static int __init do_name() {
  state = SkipIt;
  next_state = Reset;
  if (!name_terminated()) return 0;
  if (strcmp(collected, "TRAILER!!!") == 0) {
    free_hash();
    return 0;
  }
  clean_path(collected, mode);
  if (S_ISREG(mode)) {
    int ml = maybe_link();
    if (ml >= 0) {
      // Also opened after a successful link; the third argument is false only in that case.
      // Without an open file the body is skipped.
      wfd = fs->open_write(collected, mode, ml != 1);
      if (wfd >= 0) {
        fs->fchown(wfd, uid, gid);
        fs->fchmod(wfd, mode);
        if (body_len) fs->ftruncate(wfd, body_len);
        vcollected = kstrdup(collected, GFP_KERNEL);
        if (!vcollected) panic("can't allocate buffers");
        state = CopyFile;
      }
    }
  } else if (S_ISDIR(mode)) {
    fs->mkdir(collected, mode);
    fs->chown(collected, uid, gid);
    fs->chmod(collected, mode);
    dir_add(collected, mtime);
  } else if (S_ISBLK(mode) || S_ISCHR(mode) || S_ISFIFO(mode) || S_ISSOCK(mode)) {
    // Made only for the first name of an inode; later names are linked, and a failed link creates
    // nothing.
    if (maybe_link() == 0) {
      fs->mknod(collected, mode, rdev);
      fs->chown(collected, uid, gid);
      fs->chmod(collected, mode);
      do_utime(collected, mtime);
    }
  }
  return 0;
}

static int __init do_copy() {
  // The rest of the body is in this block: it is written, the file is closed and timed, and SkipIt
  // then passes the padding to the next record.
  if (byte_count >= body_len) {
    if (xwrite(wfd, victim, body_len) != (long)body_len) error("write error");
    fs->close(wfd);
    do_utime(vcollected, mtime);
    kfree(vcollected);
    vcollected = nullptr;
    eat(body_len);
    state = SkipIt;
    return 0;
  }
  if (xwrite(wfd, victim, byte_count) != (long)byte_count) error("write error");
  body_len -= byte_count;
  eat(byte_count);
  return 1;
}

static int __init do_symlink() {
  state = SkipIt;
  next_state = Reset;
  if (!name_terminated()) return 0;
  // The target follows the padded name. Example: name_len 6 and body_len 3 put the target at 6..8
  // and its zero at 9.
  collected[N_ALIGN(name_len) + body_len] = '\0';
  clean_path(collected, 0);
  fs->symlink(collected + N_ALIGN(name_len), collected);
  fs->lchown(collected, uid, gid);
  do_utime(collected, mtime);
  return 0;
}

// Indexed by enum state.
static int (*const actions[])() __initconst = {do_start, do_collect, do_header, do_skip,
                                              do_name,  do_copy,    do_symlink, do_reset};
static_assert(sizeof(actions) / sizeof(actions[0]) == Reset + 1);

// Runs the state machine over one block; returns the bytes consumed.
static long __init write_buffer(char *buf, unsigned long len) {
  byte_count = len;
  victim = buf;
  // Each action returns 0 to run the new state on the same block, or 1 to stop.
  while (!actions[state]()) {
  }
  return len - byte_count;
}

// The decompressors' output callback.
static long __init flush_buffer(void *bufv, unsigned long len) {
  char *buf = (char *)bufv;
  long written;
  long orig_len = len;
  // Once an error is set, returns -1 without consuming anything.
  if (message) return -1;
  // write_buffer stops short without an error only in Reset, and the byte it stopped at decides
  // what follows: '0' starts a header, zero goes back to padding, and anything else is an error.
  // The whole piece is reported as consumed.
  while ((written = write_buffer(buf, len)) < (long)len && !message) {
    char c = buf[written];
    if (c == '0') {
      buf += written;
      len -= written;
      state = Start;
    } else if (c == 0) {
      buf += written;
      len -= written;
      state = Reset;
    } else {
      error("junk in compressed archive");
    }
  }
  return orig_len;
}

static long my_inptr __initdata;

// Returns null on success or the first error text. Plain records are parsed straight from `buf`,
// and zero bytes between them are skipped one at a time. Anything else goes to a decompressor,
// whose output passes through flush_buffer.
const char *__init initramfs_unpack(const struct initramfs_fs_ops *ops, char *buf, unsigned long len) {
  static char msg_buf[64] __initdata;
  fs = ops;
  header_buf = (char *)kmalloc(CPIO_HEADER_SIZE, GFP_KERNEL);
  symlink_buf = (char *)kmalloc(SYMLINK_BUF_SIZE, GFP_KERNEL);
  name_buf = (char *)kmalloc(NAME_BUF_SIZE, GFP_KERNEL);
  if (!header_buf || !symlink_buf || !name_buf) panic("can't allocate buffers");

  state = Start;
  next_state = Reset;
  this_header = 0;
  message = nullptr;
  while (!message && len) {
    long long saved_offset = this_header;
    if (*buf == '0' && !(this_header & 3)) {
      state = Start;
      long written = write_buffer(buf, len);
      buf += written;
      len -= written;
      continue;
    }
    if (!*buf) {
      buf++;
      len--;
      this_header++;
      continue;
    }
    this_header = 0;
    const char *compress_name;
    decompress_fn decompress = decompress_method((const unsigned char *)buf, len, &compress_name);
    my_inptr = 0;
    if (decompress) {
      int res = decompress((unsigned char *)buf, len, nullptr, flush_buffer, nullptr, &my_inptr, error);
      if (res) error("decompressor failed");
    } else if (compress_name) {
      if (!message) {
        snprintf(msg_buf, sizeof(msg_buf), "compression method %s not configured", compress_name);
        message = msg_buf;
      }
    } else {
      error("junk in compressed archive");
    }
    if (state != Reset) error("junk in compressed archive");
    if (my_inptr < 0 || (unsigned long)my_inptr > len) my_inptr = len;  // never step past the input
    // Example: a stream that starts at offset 512 and used 1000 input bytes resumes plain parsing
    // at 1512.
    this_header = saved_offset + my_inptr;
    buf += my_inptr;
    len -= my_inptr;
  }
  dir_utime();
  // An archive cut before its trailer leaves earlier names of linked files behind.
  free_hash();
  if (state == CopyFile) {  // cut inside a file's body
    fs->close(wfd);
    kfree(vcollected);
    vcollected = nullptr;
  }
  kfree(name_buf);
  kfree(symlink_buf);
  kfree(header_buf);
  return message;
}
