/* The mount tables of /proc (mounts, mountinfo, mountstats) as programs and busybox read them:
 * the line formats, bind roots, propagation fields, both read-only flags, escapes, a chrooted
 * reader and poll. Each case works in a mount namespace of its own. */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include "statfs_util.h"
#include "utest.h"

/* /proc mounted, then a private copy of the namespace, so the case's mounts vanish with it. */
static int own_namespace(struct utest_ctx *ctx) {
  UEXPECT_EQ(0, ensure_proc());
  UEXPECT_EQ(0, unshare(CLONE_NEWNS));
  UEXPECT_EQ(0, mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL));
  return ctx->failures ? -1 : 0;
}

/* The mountinfo line whose mount point is `dir`, split: root, options, the optional fields (with
 * their leading blank) and what follows " - ". */
struct info_line {
  unsigned major, minor;
  int id, parent;
  char root[128], opts[128], optional[128], tail[160];
};
static int mountinfo_of(const char *dir, struct info_line *l) {
  static char text[16384];
  char line[512];
  if (read_text("/proc/self/mountinfo", text, sizeof(text)) < 0 || !find_line(text, 4, dir, line, sizeof(line)))
    return -1;
  char mp[128];
  int n = 0;
  if (sscanf(line, "%d %d %u:%u %127s %127s %127s%n", &l->id, &l->parent, &l->major, &l->minor, l->root, mp,
             l->opts, &n) != 7)
    return -1;
  const char *sep = strstr(line + n, " - ");
  if (!sep) return -1;
  snprintf(l->optional, sizeof(l->optional), "%.*s", (int)(sep - (line + n)), line + n);
  snprintf(l->tail, sizeof(l->tail), "%s", sep + 3);
  return 0;
}

/* The /proc/mounts line of `dir` (field 1), or an empty string. */
static const char *mounts_line(const char *dir) {
  static char text[16384], line[512];
  line[0] = 0;
  if (read_text("/proc/mounts", text, sizeof(text)) >= 0) find_line(text, 1, dir, line, sizeof(line));
  return line;
}

static int count_lines(const char *path) {
  static char text[16384];
  if (read_text(path, text, sizeof(text)) < 0) return -1;
  int n = 0;
  for (char *p = text; *p; p++) n += *p == '\n';
  return n;
}

UTEST(mounts, ramfs_lines) {
  if (own_namespace(ctx)) return;
  char dir[64], want[256], out[8192];
  UASSERT_EQ(0, fresh_dir(dir, sizeof(dir), "mt"));
  UASSERT_EQ(0, mount("none", dir, "ramfs", 0, "mode=755"));
  snprintf(want, sizeof(want), "none %s ramfs rw,relatime,mode=755 0 0", dir);
  UEXPECT_EQ(0, strcmp(want, mounts_line(dir)));

  struct info_line l;
  UASSERT_EQ(0, mountinfo_of(dir, &l));
  UEXPECT_EQ(0, l.major);
  UEXPECT_EQ(0, strcmp("/", l.root));
  UEXPECT_EQ(0, strcmp("rw,relatime", l.opts));
  UEXPECT_EQ(0, strcmp("", l.optional));
  UEXPECT_EQ(0, strcmp("ramfs none rw,mode=755", l.tail));
  UEXPECT_TRUE(l.id != l.parent);

  static char stats[16384];
  UASSERT_TRUE(read_text("/proc/self/mountstats", stats, sizeof(stats)) > 0);
  snprintf(want, sizeof(want), "device none mounted on %s with fstype ramfs\n", dir);
  UEXPECT_TRUE(strstr(stats, want) != NULL);

  /* busybox reads the same table, mount without arguments and cat alike. */
  const char *mount_argv[] = {"mount", NULL};
  UEXPECT_EQ(0, run_busybox(out, sizeof(out), mount_argv));
  snprintf(want, sizeof(want), "none on %s type ramfs (rw,relatime,mode=755)\n", dir);
  UEXPECT_TRUE(strstr(out, want) != NULL);
  const char *cat_argv[] = {"cat", "/proc/mounts", NULL};
  UEXPECT_EQ(0, run_busybox(out, sizeof(out), cat_argv));
  snprintf(want, sizeof(want), "none %s ramfs rw,relatime,mode=755 0 0\n", dir);
  UEXPECT_TRUE(strstr(out, want) != NULL);
}

UTEST(mounts, binds_and_propagation) {
  if (own_namespace(ctx)) return;
  char d[64], x[64], y[64], z[64], sub[80];
  UASSERT_EQ(0, fresh_dir(d, sizeof(d), "mt-d"));
  UASSERT_EQ(0, fresh_dir(x, sizeof(x), "mt-x"));
  UASSERT_EQ(0, fresh_dir(y, sizeof(y), "mt-y"));
  UASSERT_EQ(0, fresh_dir(z, sizeof(z), "mt-z"));
  UASSERT_EQ(0, mount("none", d, "ramfs", 0, "mode=755"));
  snprintf(sub, sizeof(sub), "%s/sub", d);
  UASSERT_EQ(0, mkdir(sub, 0755));

  /* A bind of a subdirectory shows it as the root within the file system. */
  struct info_line l, ld;
  UASSERT_EQ(0, mount(sub, x, NULL, MS_BIND, NULL));
  UASSERT_EQ(0, mountinfo_of(x, &l));
  UEXPECT_EQ(0, strcmp("/sub", l.root));
  UASSERT_EQ(0, mount(NULL, x, NULL, MS_UNBINDABLE, NULL));
  UASSERT_EQ(0, mountinfo_of(x, &l));
  UEXPECT_EQ(0, strcmp(" unbindable", l.optional));

  /* Shared, then bound: both in one peer group; made a slave, its master is that group. */
  UASSERT_EQ(0, mount(NULL, d, NULL, MS_SHARED, NULL));
  UASSERT_EQ(0, mount(d, y, NULL, MS_BIND, NULL));
  UASSERT_EQ(0, mountinfo_of(d, &ld));
  UASSERT_EQ(0, mountinfo_of(y, &l));
  int group = 0;
  UEXPECT_EQ(1, sscanf(ld.optional, " shared:%d", &group));
  UEXPECT_TRUE(group > 0);
  UEXPECT_EQ(0, strcmp(ld.optional, l.optional));
  UASSERT_EQ(0, mount(NULL, y, NULL, MS_SLAVE, NULL));
  UASSERT_EQ(0, mountinfo_of(y, &l));
  char want[64];
  snprintf(want, sizeof(want), " master:%d", group);
  UEXPECT_EQ(0, strcmp(want, l.optional));

  /* A read-only bind of the writable file system: read-only mount, writable super block. */
  UASSERT_EQ(0, mount(d, z, NULL, MS_BIND, NULL));
  UASSERT_EQ(0, mount(NULL, z, NULL, MS_REMOUNT | MS_BIND | MS_RDONLY, NULL));
  UASSERT_EQ(0, mountinfo_of(z, &l));
  UEXPECT_EQ(0, strcmp("ro,relatime", l.opts));
  UEXPECT_EQ(0, strcmp("ramfs none rw,mode=755", l.tail));
  char mline[256];
  snprintf(mline, sizeof(mline), "none %s ramfs ro,relatime,mode=755 0 0", z);
  UEXPECT_EQ(0, strcmp(mline, mounts_line(z)));
}

UTEST(mounts, escapes_and_chrooted_reader) {
  if (own_namespace(ctx)) return;
  char d[64], want[256], path[96];
  snprintf(d, sizeof(d), "/tmp/mt a\\b-%d", (int)getpid());
  UASSERT_EQ(0, mkdir(d, 0755));
  UASSERT_EQ(0, mount("my dev", d, "ramfs", 0, NULL));
  snprintf(want, sizeof(want), "my\\040dev /tmp/mt\\040a\\134b-%d ramfs rw,relatime 0 0", (int)getpid());
  snprintf(path, sizeof(path), "/tmp/mt\\040a\\134b-%d", (int)getpid());
  UEXPECT_EQ(0, strcmp(want, mounts_line(path)));

  /* Chrooted into the mount, a reader sees it as "/" and what lies below it, nothing else. */
  snprintf(path, sizeof(path), "%s/proc", d);
  UASSERT_EQ(0, mkdir(path, 0555));
  UASSERT_EQ(0, mount("proc", path, "proc", 0, NULL));
  snprintf(path, sizeof(path), "%s/inner", d);
  UASSERT_EQ(0, mkdir(path, 0755));
  UASSERT_EQ(0, mount("tmpfs", path, "tmpfs", 0, NULL));
  UASSERT_EQ(0, chroot(d));
  UASSERT_EQ(0, chdir("/"));
  UEXPECT_EQ(3, count_lines("/proc/self/mounts"));
  UEXPECT_EQ(3, count_lines("/proc/self/mountinfo"));
  UEXPECT_EQ(3, count_lines("/proc/self/mountstats"));
  UEXPECT_EQ(0, strcmp("my\\040dev / ramfs rw,relatime 0 0", mounts_line("/")));
  UEXPECT_EQ(0, strncmp("tmpfs /inner tmpfs rw,relatime", mounts_line("/inner"), 30));
}

UTEST(mounts, poll_reports_each_change_once) {
  if (own_namespace(ctx)) return;
  char d[64];
  UASSERT_EQ(0, fresh_dir(d, sizeof(d), "mt-poll"));
  int fd = open("/proc/self/mountinfo", O_RDONLY);
  UASSERT_TRUE(fd >= 0);
  struct pollfd p = {.fd = fd, .events = POLLIN | POLLPRI | POLLRDNORM};
  static const int want[] = {0x41, -1, 0x4B, 0x41, -2, 0x4B, 0x41};  /* -1 mount, -2 unmount */
  for (size_t i = 0; i < sizeof(want) / sizeof(want[0]); i++) {
    if (want[i] == -1) {
      UASSERT_EQ(0, mount("none", d, "ramfs", 0, NULL));
      continue;
    }
    if (want[i] == -2) {
      UASSERT_EQ(0, umount(d));
      continue;
    }
    p.revents = 0;
    UEXPECT_EQ(1, poll(&p, 1, 0));
    UEXPECT_EQ(want[i], p.revents);
  }
  close(fd);
}

/* For the host's findmnt: a known set of mounts, and the mountinfo text, line by line. */
UTEST(mounts, mountinfo_for_findmnt) {
  if (own_namespace(ctx)) return;
  static const char *const dirs[] = {"/tmp/fm-shared", "/tmp/fm-peer", "/tmp/fm-slave", "/tmp/fm-unbindable",
                                     "/tmp/fm-private"};
  for (size_t i = 0; i < 5; i++) mkdir(dirs[i], 0755);
  UASSERT_EQ(0, mount("none", dirs[0], "ramfs", 0, NULL));
  UASSERT_EQ(0, mount(NULL, dirs[0], NULL, MS_SHARED, NULL));
  UASSERT_EQ(0, mount(dirs[0], dirs[1], NULL, MS_BIND, NULL));
  UASSERT_EQ(0, mount(dirs[0], dirs[2], NULL, MS_BIND, NULL));
  UASSERT_EQ(0, mount(NULL, dirs[2], NULL, MS_SLAVE, NULL));
  UASSERT_EQ(0, mount("tmp", dirs[3], "tmpfs", 0, NULL));
  UASSERT_EQ(0, mount(NULL, dirs[3], NULL, MS_UNBINDABLE, NULL));
  UASSERT_EQ(0, mount("dev name", dirs[4], "ramfs", 0, NULL));
  static char text[16384];
  UASSERT_TRUE(read_text("/proc/self/mountinfo", text, sizeof(text)) > 0);
  for (char *l = strtok(text, "\n"); l; l = strtok(NULL, "\n")) printf("utest: mountinfo: %s\n", l);
  fflush(stdout);
}
