/* /proc/<pid>/ns and the namespace files behind it: the link text, the listing, the opened file,
 * setns through it, and who may look. */
#include "proc_pid_util.h"

#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>

/* readlink of `path` into buf (NUL-ended): the length or -1. */
static ssize_t link_text(const char *path, char *buf, size_t size) {
  ssize_t n = readlink(path, buf, size - 1);
  if (n >= 0) buf[n] = 0;
  return n;
}

UTEST(proc_pid_ns, mnt_link_names_the_namespace) {
  UASSERT_EQ(0, ensure_proc());
  char self[64], other[64], path[64];
  UASSERT_TRUE(link_text("/proc/self/ns/mnt", self, sizeof(self)) > 0);
  unsigned int inum;
  char tail;
  UEXPECT_EQ(2, sscanf(self, "mnt:[%u%c", &inum, &tail));
  UEXPECT_EQ(']', tail);
  UEXPECT_EQ(strlen(self), (size_t)(strchr(self, ']') - self + 1));
  /* Another process of this namespace, and a thread's own directory. */
  pid_t pid = sleeping_child();
  UASSERT_TRUE(link_text(pid_file(path, sizeof(path), pid, "ns/mnt"), other, sizeof(other)) > 0);
  UEXPECT_STREQ(self, other);
  snprintf(path, sizeof(path), "/proc/self/task/%d/ns/mnt", (int)getpid());
  UASSERT_TRUE(link_text(path, other, sizeof(other)) > 0);
  UEXPECT_STREQ(self, other);
  reap(pid);
  /* The opened link is the namespace's file. */
  int fd = open("/proc/self/ns/mnt", O_RDONLY);
  UASSERT_TRUE(fd >= 0);
  struct stat st, st2;
  UASSERT_EQ(0, fstat(fd, &st));
  UEXPECT_EQ(0100444, st.st_mode);
  UEXPECT_EQ(inum, st.st_ino);
  struct statfs sfs;
  UASSERT_EQ(0, fstatfs(fd, &sfs));
  UEXPECT_EQ(0x6e736673, sfs.f_type);
  int fd2 = open("/proc/self/ns/mnt", O_RDONLY);
  UASSERT_EQ(0, fstat(fd2, &st2));
  UEXPECT_EQ(st.st_ino, st2.st_ino);
  UEXPECT_EQ(st.st_dev, st2.st_dev);
  close(fd2);
  close(fd);
  /* A new namespace, a new name. */
  UASSERT_EQ(0, unshare(CLONE_NEWNS));
  UASSERT_TRUE(link_text("/proc/self/ns/mnt", other, sizeof(other)) > 0);
  UEXPECT_TRUE(strcmp(self, other) != 0);
  /* busybox unshare -m: yet another. */
  char out[512];
  const char *argv[] = {"unshare", "-m", "/bin/busybox", "ls", "-l", "/proc/self/ns/mnt", NULL};
  UEXPECT_EQ(0, run_busybox(out, sizeof(out), argv));
  UEXPECT_TRUE(strstr(out, "-> mnt:[") != NULL);
  UEXPECT_TRUE(strstr(out, other) == NULL && strstr(out, self) == NULL);
}

UTEST(proc_pid_ns, listing_and_unknown_kinds) {
  UASSERT_EQ(0, ensure_proc());
  DIR *d = opendir("/proc/self/ns");
  UASSERT_TRUE(d != NULL);
  char names[8][64];
  int n = 0;
  struct dirent *de;
  while ((de = readdir(d)) && n < 8) snprintf(names[n++], sizeof(names[0]), "%s", de->d_name);
  closedir(d);
  UASSERT_EQ(3, n);
  UEXPECT_STREQ(".", names[0]);
  UEXPECT_STREQ("..", names[1]);
  UEXPECT_STREQ("mnt", names[2]);
  char buf[64];
  UEXPECT_ERRNO(ENOENT, readlink("/proc/self/ns/net", buf, sizeof(buf)));
  struct stat st;
  UASSERT_EQ(0, stat("/proc/self/ns", &st));
  UEXPECT_EQ(040511, st.st_mode);
}

struct join {
  int ns_fd, ready[2], go[2];
  char marker[96];
};

/* In a copy of the namespace, then back in the first one through its file. */
static int join_first_namespace(void *arg) {
  struct join *j = arg;
  if (unshare(CLONE_NEWNS)) return 10;
  if (write(j->ready[1], "r", 1) != 1) return 11;
  char c;
  if (read(j->go[0], &c, 1) != 1) return 12;
  /* The parent's mount came after the copy: not here. */
  if (access(j->marker, F_OK) == 0) return 13;
  if (setns(j->ns_fd, CLONE_NEWNS)) return 14;
  return access(j->marker, F_OK) == 0 ? 0 : 15;
}

UTEST(proc_pid_ns, setns_joins_the_mount_namespace) {
  UASSERT_EQ(0, ensure_proc());
  mkdir("/tmp", 01777);
  UASSERT_EQ(0, unshare(CLONE_NEWNS));
  UASSERT_EQ(0, mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL));
  char dir[64];
  snprintf(dir, sizeof(dir), "/tmp/nsjoin-%d", (int)getpid());
  UASSERT_EQ(0, mkdir(dir, 0755));
  static struct join j;
  j.ns_fd = open("/proc/self/ns/mnt", O_RDONLY);
  UASSERT_TRUE(j.ns_fd >= 0);
  UASSERT_EQ(0, pipe(j.ready));
  UASSERT_EQ(0, pipe(j.go));
  snprintf(j.marker, sizeof(j.marker), "%s/marker", dir);
  pid_t pid = fork();
  if (pid == 0) _exit(join_first_namespace(&j));
  char c;
  UASSERT_EQ(1, read(j.ready[0], &c, 1));
  UASSERT_EQ(0, mount("tmpfs", dir, "tmpfs", 0, NULL));
  int mfd = open(j.marker, O_CREAT | O_WRONLY, 0644);
  UASSERT_TRUE(mfd >= 0);
  close(mfd);
  UASSERT_EQ(1, write(j.go[1], "g", 1));
  int status;
  UASSERT_EQ(pid, waitpid(pid, &status, 0));
  UEXPECT_TRUE(WIFEXITED(status));
  UEXPECT_EQ(0, WEXITSTATUS(status));
  umount(dir);
  rmdir(dir);
  /* Not a namespace file; the wrong kind; no file. */
  int p[2];
  UASSERT_EQ(0, pipe(p));
  UEXPECT_ERRNO(EINVAL, setns(p[0], 0));
  UEXPECT_ERRNO(EINVAL, setns(j.ns_fd, CLONE_NEWNET));
  UEXPECT_ERRNO(EBADF, setns(99, 0));
  close(j.ns_fd);
}

static int read_root_link(void *arg) {
  (void)arg;
  if (become_user()) return 10;
  char buf[64];
  if (readlink("/proc/1/ns/mnt", buf, sizeof(buf)) >= 0 || errno != EACCES) return 11;
  if (open("/proc/1/ns/mnt", O_RDONLY) >= 0 || errno != EACCES) return 12;
  /* Listed all the same. */
  if (access("/proc/1/ns", F_OK)) return 13;
  return 0;
}

UTEST(proc_pid_ns, another_users_links_are_closed) {
  UASSERT_EQ(0, ensure_proc());
  UEXPECT_EQ(0, in_child(read_root_link, NULL));
}
