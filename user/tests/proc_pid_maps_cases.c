/* The memory-map files of /proc/<pid>: maps (line layout, names, resumed reads), smaps (sharing
 * after fork, flags, referenced pages), pagemap, clear_refs and map_files. */
#include "proc_pid_util.h"

#include <dirent.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

/* The default execution domain, with no flags (reading does not imply executing). */
#define PLAIN_PERSONALITY 0UL

static char maps_text[32768];

/* The maps line starting at address `start` (the file's own text) into line: 1, or 0. */
static int maps_line_at(const char *text, unsigned long start, char *line, size_t size) {
  char prefix[16];
  snprintf(prefix, sizeof(prefix), "%08lx-", start);
  for (const char *l = text; *l;) {
    const char *end = strchr(l, '\n');
    if (!end) return 0;
    if (!strncmp(l, prefix, 9)) {
      size_t n = (size_t)(end - l) < size - 1 ? (size_t)(end - l) : size - 1;
      memcpy(line, l, n);
      line[n] = 0;
      return 1;
    }
    l = end + 1;
  }
  return 0;
}

/* The line naming `name` ("[stack]"), with its range. */
static int maps_named(const char *text, const char *name, unsigned long *start, unsigned long *end, char *perms) {
  for (const char *l = text; *l;) {
    const char *e = strchr(l, '\n');
    if (!e) return 0;
    size_t n = strlen(name);
    if ((size_t)(e - l) > n && !memcmp(e - n, name, n)) {
      if (sscanf(l, "%lx-%lx %4s", start, end, perms) == 3) return 1;
    }
    l = e + 1;
  }
  return 0;
}

UTEST(proc_pid_maps, line_layout_and_names) {
  UASSERT_EQ(0, ensure_proc());
  /* Protections as asked for, even if the program's stack made reading imply executing. */
  personality(PLAIN_PERSONALITY);
  char *anon = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  char *shared = mmap(NULL, 4096, PROT_READ, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  int fd = memfd_create("maps-fixture", 0);
  UASSERT_TRUE(anon != MAP_FAILED && shared != MAP_FAILED && fd >= 0);
  UASSERT_EQ(0, ftruncate(fd, 0x4000));
  char *filemap = mmap(NULL, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0x3000);
  UASSERT_TRUE(filemap != MAP_FAILED);
  free(malloc(100)); /* a heap */
  struct stat st;
  UASSERT_EQ(0, fstat(fd, &st));
  UASSERT_TRUE(read_text("/proc/self/maps", maps_text, sizeof(maps_text)) > 0);

  char line[256], want[256];
  UASSERT_TRUE(maps_line_at(maps_text, (unsigned long)filemap, line, sizeof(line)));
  int n = snprintf(want, sizeof(want), "%08lx-%08lx r-xp 00003000 %02x:%02x %lu", (unsigned long)filemap,
                   (unsigned long)filemap + 4096, major(st.st_dev), minor(st.st_dev), (unsigned long)st.st_ino);
  UEXPECT_EQ(0, strncmp(want, line, (size_t)n));
  /* The path starts at column 49, after blanks. */
  UEXPECT_STREQ("/memfd:maps-fixture (deleted)", line + 49);
  UEXPECT_EQ(' ', line[48]);

  UASSERT_TRUE(maps_line_at(maps_text, (unsigned long)anon, line, sizeof(line)));
  snprintf(want, sizeof(want), "%08lx-%08lx rw-p 00000000 00:00 0", (unsigned long)anon, (unsigned long)anon + 4096);
  UEXPECT_STREQ(want, line);
  UASSERT_TRUE(maps_line_at(maps_text, (unsigned long)shared, line, sizeof(line)));
  UEXPECT_EQ(0, strncmp(line + 18, "r--s", 4));

  unsigned long start, end, vstart, vend;
  char perms[8];
  UEXPECT_TRUE(maps_named(maps_text, "[heap]", &start, &end, perms));
  UEXPECT_TRUE(maps_named(maps_text, "[stack]", &start, &end, perms));
  UEXPECT_TRUE(start <= (unsigned long)&n && (unsigned long)&n < end);
  UASSERT_TRUE(maps_named(maps_text, "[vdso]", &vstart, &vend, perms));
  UEXPECT_STREQ("r-xp", perms);
  UASSERT_TRUE(maps_named(maps_text, "[vvar]", &start, &end, perms));
  UEXPECT_STREQ("r--p", perms);
  UEXPECT_EQ(vstart, end);
  close(fd);
}

/* The main thread's stack as glibc finds it (from this file) ends where "[stack]" ends, and the
 * grows-down guard page is not shown. */
UTEST(proc_pid_maps, stack_for_pthread_getattr_np) {
  UASSERT_EQ(0, ensure_proc());
  pthread_attr_t attr;
  UASSERT_EQ(0, pthread_getattr_np(pthread_self(), &attr));
  void *addr;
  size_t size;
  UASSERT_EQ(0, pthread_attr_getstack(&attr, &addr, &size));
  UASSERT_TRUE(read_text("/proc/self/maps", maps_text, sizeof(maps_text)) > 0);
  unsigned long start, end;
  char perms[8];
  UASSERT_TRUE(maps_named(maps_text, "[stack]", &start, &end, perms));
  UEXPECT_EQ(end, (unsigned long)addr + size);
  /* smaps shows the same start, but counts the whole area in Size. */
  static char smaps[65536];
  UASSERT_TRUE(read_text("/proc/self/smaps", smaps, sizeof(smaps)) > 0);
  char line[256];
  UASSERT_TRUE(maps_line_at(smaps, start, line, sizeof(line)));
  const char *block = strstr(smaps, line);
  unsigned long size_kb = 0;
  UASSERT_TRUE(block && sscanf(strstr(block, "Size:"), "Size: %lu kB", &size_kb) == 1);
  UEXPECT_EQ((end - start) / 1024 + 4, size_kb);
  const char *flags = strstr(block, "VmFlags:");
  UASSERT_TRUE(flags != NULL);
  char flag_line[128];
  UASSERT_EQ(1, sscanf(flags, "VmFlags:%127[^\n]", flag_line));
  static const char *const want[] = {" rd ", " wr ", " mr ", " mw ", " me ", " gd "};
  for (unsigned i = 0; i < 6; i++) UEXPECT_TRUE(strstr(flag_line, want[i]) != NULL);
}

/* Small reads give the text of one read; a mapping removed between two reads, before the point
 * reached, makes the next read neither repeat nor skip another. */
UTEST(proc_pid_maps, resumed_reads) {
  UASSERT_EQ(0, ensure_proc());
  personality(PLAIN_PERSONALITY);
  char *a = mmap(NULL, 4 * 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  UASSERT_TRUE(a != MAP_FAILED);
  /* Four neighbours that do not merge. */
  UASSERT_EQ(0, mprotect(a + 4096, 4096, PROT_READ | PROT_WRITE));
  UASSERT_EQ(0, mprotect(a + 2 * 4096, 4096, PROT_NONE));
  UASSERT_EQ(0, mprotect(a + 3 * 4096, 4096, PROT_READ | PROT_EXEC));
  char whole[sizeof(maps_text)];
  UASSERT_TRUE(read_text("/proc/self/maps", whole, sizeof(whole)) > 0);
  int fd = open("/proc/self/maps", O_RDONLY);
  UASSERT_TRUE(fd >= 0);
  size_t n = 0;
  ssize_t r;
  while ((r = read(fd, maps_text + n, 64)) > 0) n += (size_t)r;
  maps_text[n] = 0;
  close(fd);
  UEXPECT_STREQ(whole, maps_text);

  char line_b[128];
  UASSERT_TRUE(maps_line_at(whole, (unsigned long)a + 4096, line_b, sizeof(line_b)));
  strcat(line_b, "\n");
  fd = open("/proc/self/maps", O_RDONLY);
  UASSERT_TRUE(fd >= 0);
  n = 0;
  maps_text[0] = 0;
  while (!strstr(maps_text, line_b) && (r = read(fd, maps_text + n, 64)) > 0) {
    n += (size_t)r;
    maps_text[n] = 0;
  }
  /* The second line is out; the first goes before the rest is read. The rest is what it was. */
  UASSERT_EQ(0, munmap(a, 4096));
  while ((r = read(fd, maps_text + n, 64)) > 0) n += (size_t)r;
  maps_text[n] = 0;
  close(fd);
  UEXPECT_STREQ(whole, maps_text);
  UEXPECT_EQ(strlen(whole), n);
}

/* The smaps figures of the mapping at addr: the value of `field` in kB, or -1. */
static long smaps_field(int pid, void *addr, const char *field) {
  static char text[65536];
  char path[64], line[256];
  if (read_text(pid_file(path, sizeof(path), pid, "smaps"), text, sizeof(text)) <= 0) return -1;
  if (!maps_line_at(text, (unsigned long)addr, line, sizeof(line))) return -1;
  const char *f = strstr(strstr(text, line), field);
  long v;
  if (!f || sscanf(f + strlen(field), ": %ld kB", &v) != 1) return -1;
  return v;
}

UTEST(proc_pid_maps, smaps_sharing_after_fork) {
  UASSERT_EQ(0, ensure_proc());
  char *p = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  UASSERT_TRUE(p != MAP_FAILED);
  p[0] = 1;
  int go[2], done[2];
  UASSERT_EQ(0, pipe(go));
  UASSERT_EQ(0, pipe(done));
  pid_t pid = fork();
  if (pid == 0) {
    char c;
    read(go[0], &c, 1);
    p[0] = 2; /* its own copy now */
    write(done[1], "d", 1);
    for (;;) pause();
  }
  UEXPECT_EQ(2, smaps_field(getpid(), p, "Pss"));
  UEXPECT_EQ(2, smaps_field(pid, p, "Pss"));
  UEXPECT_EQ(4, smaps_field(getpid(), p, "Shared_Dirty"));
  UEXPECT_EQ(4, smaps_field(pid, p, "Rss"));
  UASSERT_EQ(1, write(go[1], "g", 1));
  char c;
  UASSERT_EQ(1, read(done[0], &c, 1));
  UEXPECT_EQ(4, smaps_field(getpid(), p, "Private_Dirty"));
  UEXPECT_EQ(4, smaps_field(pid, p, "Private_Dirty"));
  UEXPECT_EQ(4, smaps_field(pid, p, "Pss"));
  UEXPECT_EQ(4, smaps_field(pid, p, "Anonymous"));
  reap(pid);
}

UTEST(proc_pid_maps, clear_refs) {
  UASSERT_EQ(0, ensure_proc());
  volatile char *p = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  UASSERT_TRUE(p != MAP_FAILED);
  p[0] = 1;
  UEXPECT_EQ(4, smaps_field(getpid(), (void *)p, "Referenced"));
  UEXPECT_EQ(2, write_file("/proc/self/clear_refs", "1\n", 2));
  UEXPECT_EQ(0, smaps_field(getpid(), (void *)p, "Referenced"));
  (void)p[0];
  UEXPECT_EQ(4, smaps_field(getpid(), (void *)p, "Referenced"));
  /* 3 leaves anonymous mappings alone; 2 clears them. */
  UEXPECT_EQ(1, write_file("/proc/self/clear_refs", "3", 1));
  UEXPECT_EQ(4, smaps_field(getpid(), (void *)p, "Referenced"));
  UEXPECT_EQ(1, write_file("/proc/self/clear_refs", "2", 1));
  UEXPECT_EQ(0, smaps_field(getpid(), (void *)p, "Referenced"));
  UEXPECT_EQ(1, write_file("/proc/self/clear_refs", "4", 1));
  static const char *const bad[] = {"0", "6", "0x1", "-1"};
  for (unsigned i = 0; i < 4; i++) UEXPECT_ERRNO(EINVAL, write_file("/proc/self/clear_refs", bad[i], strlen(bad[i])));

  /* 5: the peak resident size comes down to the current one. */
  char *big = mmap(NULL, 64 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  UASSERT_TRUE(big != MAP_FAILED);
  for (int i = 0; i < 64; i++) big[i * 4096] = 1;
  UASSERT_EQ(0, munmap(big, 64 * 4096));
  char text[4096];
  unsigned long hwm, rss;
  UASSERT_TRUE(read_text("/proc/self/status", text, sizeof(text)) > 0);
  UASSERT_EQ(1, sscanf(strstr(text, "VmHWM:"), "VmHWM: %lu", &hwm));
  UASSERT_EQ(1, sscanf(strstr(text, "VmRSS:"), "VmRSS: %lu", &rss));
  UEXPECT_TRUE(hwm >= rss + 64 * 4);
  UASSERT_EQ(1, write_file("/proc/self/clear_refs", "5", 1));
  UASSERT_TRUE(read_text("/proc/self/status", text, sizeof(text)) > 0);
  UASSERT_EQ(1, sscanf(strstr(text, "VmHWM:"), "VmHWM: %lu", &hwm));
  UASSERT_EQ(1, sscanf(strstr(text, "VmRSS:"), "VmRSS: %lu", &rss));
  UEXPECT_EQ(rss, hwm);
}

static int clear_refs_of_root(void *arg) {
  (void)arg;
  if (become_user()) return 10;
  if (open("/proc/1/clear_refs", O_WRONLY) >= 0 || errno != EACCES) return 11;
  /* pagemap: the bits without frame numbers. */
  volatile char *p = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return 12;
  p[0] = 1;
  int fd = open("/proc/self/pagemap", O_RDONLY);
  uint64_t e = 0;
  if (fd < 0 || pread(fd, &e, 8, (off_t)((unsigned long)p / 4096 * 8)) != 8) return 13;
  if (e != ((1ull << 63) | (1ull << 56))) return 14;
  return 0;
}

UTEST(proc_pid_maps, pagemap_entries) {
  UASSERT_EQ(0, ensure_proc());
  int fd = open("/proc/self/pagemap", O_RDONLY);
  UASSERT_TRUE(fd >= 0);
  uint64_t e[2];
  UEXPECT_ERRNO(EINVAL, pread(fd, e, 8, 4));
  UEXPECT_ERRNO(EINVAL, pread(fd, e, 12, 0));
  UEXPECT_EQ(0, pread(fd, e, 0, 0));

  volatile char *anon = mmap(NULL, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  UASSERT_TRUE(anon != MAP_FAILED);
  anon[0] = 1;
  UASSERT_EQ(16, pread(fd, e, 16, (off_t)((unsigned long)anon / 4096 * 8)));
  /* Root sees the frame; the second page was never touched. */
  UEXPECT_EQ((1ull << 63) | (1ull << 56), e[0] & ~((1ull << 55) - 1));
  UEXPECT_TRUE((e[0] & ((1ull << 55) - 1)) != 0);
  UEXPECT_EQ(0, e[1]);
  int mfd = memfd_create("pagemap", 0);
  UASSERT_EQ(0, ftruncate(mfd, 4096));
  volatile char *file = mmap(NULL, 4096, PROT_READ, MAP_SHARED, mfd, 0);
  UASSERT_TRUE(file != MAP_FAILED);
  (void)file[0];
  UASSERT_EQ(8, pread(fd, e, 8, (off_t)((unsigned long)file / 4096 * 8)));
  UEXPECT_TRUE((e[0] >> 61) & 1);
  UEXPECT_TRUE((e[0] >> 63) & 1);
  /* One 8 MB read (2048 entries, two windows) equals two 4 MB reads. */
  static uint64_t one[2048], two[2048];
  off_t at = (off_t)(((unsigned long)anon & ~0x3ffffful) / 4096 * 8);
  UASSERT_EQ(sizeof(one), pread(fd, one, sizeof(one), at));
  UASSERT_EQ(sizeof(two) / 2, pread(fd, two, sizeof(two) / 2, at));
  UASSERT_EQ(sizeof(two) / 2, pread(fd, two + 1024, sizeof(two) / 2, at + (off_t)sizeof(two) / 2));
  UEXPECT_EQ(0, memcmp(one, two, sizeof(one)));
  /* Past the user range: nothing. */
  UEXPECT_EQ(0, pread(fd, e, 8, (off_t)(0x80000000ull / 4096 * 8)));
  close(fd);
  close(mfd);
  UEXPECT_EQ(0, in_child(clear_refs_of_root, NULL));
}

static int follow_map_file_as_user(void *arg) {
  if (become_user()) return 10;
  int fd = open((const char *)arg, O_RDONLY);
  if (fd >= 0 || errno != EPERM) return 11;
  return 0;
}

UTEST(proc_pid_maps, map_files_links) {
  UASSERT_EQ(0, ensure_proc());
  int mfd = memfd_create("mapfiles", 0);
  UASSERT_EQ(0, ftruncate(mfd, 4096));
  char *file = mmap(NULL, 4096, PROT_READ, MAP_SHARED, mfd, 0);
  char *anon = mmap(NULL, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  UASSERT_TRUE(file != MAP_FAILED && anon != MAP_FAILED);
  char name[64], path[128], link[128];
  snprintf(name, sizeof(name), "%lx-%lx", (unsigned long)file, (unsigned long)file + 4096);
  snprintf(path, sizeof(path), "/proc/self/map_files/%s", name);
  ssize_t n = readlink(path, link, sizeof(link) - 1);
  UASSERT_TRUE(n > 0);
  link[n] = 0;
  UEXPECT_STREQ("/memfd:mapfiles (deleted)", link);
  int fd = open(path, O_RDONLY);
  UEXPECT_TRUE(fd >= 0);
  close(fd);
  /* Leading zeros name the same range; a name that is no range, or an anonymous one, none. */
  snprintf(path, sizeof(path), "/proc/self/map_files/000%lx-%lx", (unsigned long)file, (unsigned long)file + 4096);
  UEXPECT_TRUE(readlink(path, link, sizeof(link)) > 0);
  UEXPECT_ERRNO(ENOENT, readlink("/proc/self/map_files/zz", link, sizeof(link)));
  snprintf(path, sizeof(path), "/proc/self/map_files/%lx-%lx", (unsigned long)anon, (unsigned long)anon + 4096);
  UEXPECT_ERRNO(ENOENT, readlink(path, link, sizeof(link)));
  /* The listing: lower-case names, file mappings only, ours among them. */
  DIR *d = opendir("/proc/self/map_files");
  UASSERT_TRUE(d != NULL);
  int found = 0, entries = 0;
  struct dirent *de;
  while ((de = readdir(d))) {
    if (de->d_name[0] == '.') continue;
    entries++;
    if (!strcmp(de->d_name, name)) found++;
    for (const char *c = de->d_name; *c; c++) UEXPECT_TRUE(!(*c >= 'A' && *c <= 'F'));
  }
  closedir(d);
  UEXPECT_EQ(1, found);
  UASSERT_TRUE(read_text("/proc/self/maps", maps_text, sizeof(maps_text)) > 0);
  int file_lines = 0;
  for (const char *l = maps_text; *l; l = strchr(l, '\n') + 1) {
    const char *e = strchr(l, '\n');
    if (e - l > 49 && l[49] == '/') file_lines++;
  }
  UEXPECT_EQ(file_lines, entries);
  /* Following needs the administrator capability even for the owner. */
  snprintf(path, sizeof(path), "/proc/self/map_files/%s", name);
  UEXPECT_EQ(0, in_child(follow_map_file_as_user, path));
}
