// The program loaders' refusals before the point of no return, called through their handler
// records on an execution record over a file of the test's own (bytes in memory, a mapping slot
// that is never reached). Cases named needs_* read the file through kernel_read and open
// interpreters through open_exec, the exec core's.
#include "../binfmt_elf.h"
#include "../binfmt_script.h"
#include <vorex/atomic.h>
#include <vorex/binfmts.h>
#include <vorex/elf.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/ktest.h>
#include <vorex/slab.h>
#include <vorex/stat.h>
#include <vorex/string.h>
#include <vorex/uio.h>

namespace {

// The file's bytes: an ELF header, a table of up to four program headers, and a path.
struct image {
  struct elf32_hdr ehdr;
  struct elf32_phdr phdrs[4];
  char path[64];
};
static_assert(sizeof(struct image) == 52 + 128 + 64);

struct image_file {
  struct file file;
  struct inode inode;
  const char *bytes;
  size_t size;
};

ssize_t image_read(struct file *file, char *buf, size_t count, loff_t *pos) {
  const struct image_file *f = container_of(file, struct image_file, file);
  if (*pos >= (loff_t)f->size) return 0;
  if (count > f->size - *pos) count = f->size - *pos;
  memcpy(buf, f->bytes + *pos, count);
  *pos += count;
  return count;
}

ssize_t image_read_iter(struct kiocb *iocb, struct iov_iter *to) {
  const struct image_file *f = container_of(iocb->ki_filp, struct image_file, file);
  if (iocb->ki_pos >= (loff_t)f->size) return 0;
  const size_t n = copy_to_iter(f->bytes + iocb->ki_pos, f->size - iocb->ki_pos, to);
  iocb->ki_pos += n;
  return n;
}

int image_mmap(struct file *, struct vm_area_struct *) { return -EIO; }  // never reached here

const struct file_operations image_fops = {.read = image_read, .read_iter = image_read_iter, .mmap = image_mmap};
const struct file_operations unmappable_fops = {.read = image_read, .read_iter = image_read_iter};

// The record holds one reference of its own and the file's write denial, as an opened program
// holds them; the case keeps another reference so a release never frees the record.
struct exec_case {
  struct image_file f;
  struct vorex_binprm bprm;
  explicit exec_case(const void *bytes, size_t size, const struct file_operations *fops = &image_fops) {
    memset(&f, 0, sizeof(f));
    memset(&bprm, 0, sizeof(bprm));
    f.bytes = (const char *)bytes;
    f.size = size;
    f.inode.i_mode = S_IFREG | 0755;
    // A read looks at the super block's flags (synchronous writes): an empty one.
    static struct super_block sb;
    f.inode.i_sb = &sb;
    atomic_set(&f.inode.i_writecount, -1);
    f.file.f_inode = &f.inode;
    f.file.f_op = fops;
    f.file.f_mode = FM_READ | FM_CAN_READ | FM_PREAD;
    atomic_long_set(&f.file.f_count, 2);
    bprm.file = &f.file;
    bprm.filename = bprm.interp = "/test/program";
    memcpy(bprm.buf, bytes, size < BINPRM_BUF_SIZE ? size : BINPRM_BUF_SIZE);
  }
  bool released() const { return !bprm.file && atomic_long_read(&f.file.f_count) == 1 && atomic_read(&f.inode.i_writecount) == 0; }
  bool held() const { return bprm.file == &f.file && atomic_long_read(&f.file.f_count) == 2; }
};

struct image program(int nr_phdrs) {
  struct image im;
  memset(&im, 0, sizeof(im));
  memcpy(im.ehdr.e_ident, "\177ELF\1\1\1", 7);
  im.ehdr.e_type = ET_EXEC;
  im.ehdr.e_machine = EM_MIPS;
  im.ehdr.e_version = 1;
  im.ehdr.e_entry = 0x400100;
  im.ehdr.e_phoff = 52;
  im.ehdr.e_flags = 0x70001007;
  im.ehdr.e_ehsize = 52;
  im.ehdr.e_phentsize = 32;
  im.ehdr.e_phnum = (u16)nr_phdrs;
  for (int i = 0; i < 4; i++) {
    im.phdrs[i].p_type = PT_LOAD;
    im.phdrs[i].p_vaddr = 0x400000 + i * 0x10000;
    im.phdrs[i].p_filesz = im.phdrs[i].p_memsz = 0x100;
    im.phdrs[i].p_flags = PF_R | PF_X;
  }
  return im;
}

// A program whose first header is a PT_INTERP over `path` (the path's bytes as given).
struct image with_interp(const char *path, u32 filesz) {
  struct image im = program(2);
  im.phdrs[0].p_type = PT_INTERP;
  im.phdrs[0].p_offset = __builtin_offsetof(struct image, path);
  im.phdrs[0].p_filesz = filesz;
  strscpy(im.path, path, sizeof(im.path));
  return im;
}

int load_elf(exec_case &c) { return elf_format.load_binary(&c.bprm); }
int load_script_of(exec_case &c) { return script_format.load_binary(&c.bprm); }

}  // namespace

// What the header alone decides: the program keeps its file for the next handler.
KTEST_LATE(binfmt, elf_header_refusals) {
  static const struct {
    const char *what;
    void (*change)(struct image *);
    const struct file_operations *fops;
  } rows[] = {
      {"machine 10", [](struct image *im) { im->ehdr.e_machine = 10; }, &image_fops},
      {"ET_REL", [](struct image *im) { im->ehdr.e_type = 1; }, &image_fops},
      {"N32", [](struct image *im) { im->ehdr.e_flags |= 0x20; }, &image_fops},
      {"ABI 0x2000", [](struct image *im) { im->ehdr.e_flags = (im->ehdr.e_flags & ~0xf000u) | 0x2000; }, &image_fops},
      {"entry size 40", [](struct image *im) { im->ehdr.e_phentsize = 40; }, &image_fops},
      {"no headers", [](struct image *im) { im->ehdr.e_phnum = 0; }, &image_fops},
      {"2049 headers", [](struct image *im) { im->ehdr.e_phnum = 2049; }, &image_fops},
      {"cannot be mapped", [](struct image *) {}, &unmappable_fops},
      {"a script", [](struct image *im) { memcpy(im, "#!/bin/sh\n", 10); }, &image_fops},
  };
  for (const auto &row : rows) {
    struct image im = program(2);
    row.change(&im);
    exec_case c(&im, sizeof(im), row.fops);
    KEXPECT_EQ(-ENOEXEC, load_elf(c));
    KEXPECT_TRUE(c.held());
  }
}

// The PT_INTERP checks before anything of the program changes.
KTEST_LATE(binfmt, needs_kernel_read_interp_refusals) {
  static const struct {
    const char *path;
    u32 filesz;
    int err;
  } rows[] = {
      {"/lib/ld.so.1", 4097, -ENOEXEC},
      {"/", 1, -ENOEXEC},
      {"/lib/ld.so.1xx", 14, -ENOEXEC},   // the last byte is not a NUL
      {"/lib/ld.so.1", 200, -EIO},        // the path runs past the end of the file
  };
  for (const auto &row : rows) {
    struct image im = with_interp(row.path, row.filesz);
    exec_case c(&im, sizeof(im));
    KEXPECT_EQ(row.err, load_elf(c));
    KEXPECT_TRUE(c.held());
  }
  // A program-header table cut short by the end of the file.
  struct image im = program(4);
  exec_case c(&im, 52 + 3 * 32);
  KEXPECT_EQ(-ENOEXEC, load_elf(c));
}

// An interpreter that open_exec cannot find fails the exec with open_exec's error.
KTEST_LATE(binfmt, needs_open_exec_missing_interpreter) {
  struct image im = with_interp("/no/such/ld.so", 15);
  exec_case c(&im, sizeof(im));
  KEXPECT_EQ(-ENOENT, load_elf(c));
  KEXPECT_TRUE(c.held());
}

KTEST_LATE(binfmt, script_refusals) {
  {  // not a script: the next handler gets the file
    exec_case c("\177ELF", 4);
    KEXPECT_EQ(-ENOEXEC, load_script_of(c));
    KEXPECT_TRUE(c.held());
  }
  {  // named through a close-on-exec descriptor: the interpreter could not open it
    static const char text[] = "#!/bin/sh\n";
    exec_case c(text, sizeof(text) - 1);
    c.bprm.interp_flags = BINPRM_FLAGS_PATH_INACCESSIBLE;
    KEXPECT_EQ(-ENOENT, load_script_of(c));
    KEXPECT_TRUE(c.held());
  }
  // Lines that name no (whole) interpreter: the script is released first, so no later handler
  // is tried.
  char long_name[BINPRM_BUF_SIZE + 20];
  memset(long_name, 'x', sizeof(long_name));
  memcpy(long_name, "#!/", 3);
  long_name[sizeof(long_name) - 1] = '\n';
  static const char blank[] = "#! \t \n/bin/sh\n";
  const struct {
    const char *text;
    size_t size;
  } rows[] = {{blank, sizeof(blank) - 1}, {long_name, sizeof(long_name)}};
  for (const auto &row : rows) {
    exec_case c(row.text, row.size);
    KEXPECT_EQ(-ENOEXEC, load_script_of(c));
    KEXPECT_TRUE(c.released());
  }
}

// uselib's loader takes only an ET_EXEC file of at most two headers with exactly one PT_LOAD.
KTEST_LATE(binfmt, needs_kernel_read_library_refusals) {
  static const struct {
    const char *what;
    void (*change)(struct image *);
  } rows[] = {
      {"ET_DYN", [](struct image *im) { im->ehdr.e_type = ET_DYN; }},
      {"three headers", [](struct image *im) { im->ehdr.e_phnum = 3; }},
      {"two PT_LOADs", [](struct image *) {}},
      {"no PT_LOAD", [](struct image *im) { im->phdrs[0].p_type = im->phdrs[1].p_type = PT_NULL; }},
      {"machine 10", [](struct image *im) { im->ehdr.e_machine = 10; }},
  };
  for (const auto &row : rows) {
    struct image im = program(2);
    row.change(&im);
    exec_case c(&im, sizeof(im));
    KEXPECT_EQ(-ENOEXEC, elf_format.load_shlib(&c.f.file));
  }
  struct image im = program(1);
  exec_case short_file(&im, 40);  // not even a whole ELF header
  KEXPECT_EQ(-ENOEXEC, elf_format.load_shlib(&short_file.f.file));
}
