// The process-identity and system-information calls (handlers of the o32 table), and the
// older records of uname.
#pragma once

#include <vorex/types.h>

struct rlimit;
struct rlimit64;
struct rusage;
struct tms;
struct sysinfo;
struct new_utsname;

// uname's 325-byte record (no domain name) and olduname's 45-byte one (8 characters and a zero
// per name).
struct old_utsname {
  char sysname[65], nodename[65], release[65], version[65], machine[65];
};
struct oldold_utsname {
  char sysname[9], nodename[9], release[9], version[9], machine[9];
};
static_assert(sizeof(struct old_utsname) == 325 && sizeof(struct oldold_utsname) == 45);

// The caller's thread group's and its children's times in clock ticks.
void do_sys_times(struct tms *tms);

extern "C" {
long sys_getpid();
long sys_gettid();
long sys_getppid();
long sys_getuid();
long sys_geteuid();
long sys_getgid();
long sys_getegid();
long sys_setpgid(pid_t pid, pid_t pgid);
long sys_getpgid(pid_t pid);
long sys_getpgrp();
long sys_getsid(pid_t pid);
long sys_setsid();
long sys_setuid(u32 uid);
long sys_setgid(u32 gid);
long sys_setreuid(u32 ruid, u32 euid);
long sys_setregid(u32 rgid, u32 egid);
long sys_setresuid(u32 ruid, u32 euid, u32 suid);
long sys_setresgid(u32 rgid, u32 egid, u32 sgid);
long sys_getresuid(u32 *ruidp, u32 *euidp, u32 *suidp);
long sys_getresgid(u32 *rgidp, u32 *egidp, u32 *sgidp);
long sys_setfsuid(u32 uid);
long sys_setfsgid(u32 gid);
long sys_setpriority(int which, int who, int niceval);
long sys_getpriority(int which, int who);
long sys_getrlimit(unsigned int resource, struct rlimit *rlim);
long sys_old_getrlimit(unsigned int resource, struct rlimit *rlim);
long sys_setrlimit(unsigned int resource, struct rlimit *rlim);
long sys_prlimit64(pid_t pid, unsigned int resource, const struct rlimit64 *new_rlim, struct rlimit64 *old_rlim);
long sys_getrusage(int who, struct rusage *ru);
long sys_times(struct tms *tbuf);
long sys_umask(int mask);
long sys_newuname(struct new_utsname *name);
long sys_uname(struct old_utsname *name);
long sys_olduname(struct oldold_utsname *name);
long sys_sethostname(const char *name, int len);
long sys_setdomainname(const char *name, int len);
long sys_gethostname(char *name, int len);
long sys_sysinfo(struct sysinfo *info);
long sys_getcpu(unsigned int *cpup, unsigned int *nodep, void *unused);
}
