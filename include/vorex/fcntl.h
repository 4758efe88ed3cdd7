// File open flags.
#pragma once

#define O_RDONLY 00000000
#define O_WRONLY 00000001
#define O_RDWR 00000002
#define O_ACCMODE 00000003
#define O_NONBLOCK 0x0080
#define O_NOCTTY 0x0800
#define FASYNC 0x1000       // SIGIO on readiness
#define O_CLOEXEC 0x80000   // the descriptor is closed by execve
#define O_LARGEFILE 0x2000  // offsets past 2 GB allowed
#define O_NOATIME 0x40000   // reads leave the access time alone
static_assert(FASYNC == 0x1000 && O_CLOEXEC == 0x80000);
// The flags the data path reads from an open file (MIPS numbering).
#define O_APPEND 0x0008
#define O_DSYNC 0x0010
#define __O_SYNC 0x4000
#define O_SYNC (__O_SYNC | O_DSYNC)
#define O_DIRECT 0x8000
static_assert(O_APPEND == 0x8 && O_DSYNC == 0x10 && __O_SYNC == 0x4000 && O_SYNC == 0x4010 && O_DIRECT == 0x8000);
// Flags of the *at calls.
#define AT_SYMLINK_NOFOLLOW 0x100  // a final symbolic link is not followed
#define AT_REMOVEDIR 0x200         // unlinkat: remove a directory
#define AT_SYMLINK_FOLLOW 0x400    // linkat: follow a trailing link of the source
#define AT_NO_AUTOMOUNT 0x800      // a final automount point is not triggered
#define AT_EMPTY_PATH 0x1000       // an empty name means the descriptor's own file
static_assert(AT_SYMLINK_NOFOLLOW == 0x100 && AT_REMOVEDIR == 0x200 && AT_SYMLINK_FOLLOW == 0x400 &&
              AT_NO_AUTOMOUNT == 0x800 && AT_EMPTY_PATH == 0x1000);
// The flags of opening (MIPS numbering). O_TMPFILE is its own bit together with O_DIRECTORY;
// creat() is O_WRONLY | O_CREAT | O_TRUNC.
#define O_CREAT 0x0100
#define O_TRUNC 0x0200
#define O_EXCL 0x0400
#define O_DIRECTORY 0x10000
#define O_NOFOLLOW 0x20000
#define O_PATH 0x200000
#define __O_TMPFILE 0x400000
#define O_TMPFILE (__O_TMPFILE | O_DIRECTORY)
#define O_CREAT_TRUNC_WRONLY (O_WRONLY | O_CREAT | O_TRUNC)
static_assert(O_WRONLY == 0x1 && O_RDWR == 0x2 && O_NONBLOCK == 0x80 && O_CREAT == 0x100 && O_TRUNC == 0x200 &&
              O_EXCL == 0x400 && O_NOCTTY == 0x800 && O_LARGEFILE == 0x2000 && O_DIRECTORY == 0x10000 &&
              O_NOFOLLOW == 0x20000 && O_NOATIME == 0x40000 && O_PATH == 0x200000 && __O_TMPFILE == 0x400000 &&
              O_TMPFILE == 0x410000 && O_CREAT_TRUNC_WRONLY == 0x301);

// ---- fcntl commands, file owners and SIGIO --------------------------------------------------
#include <vorex/pid.h>
#include <vorex/spinlock.h>
#include <vorex/types.h>

struct file;
struct fown_struct;

#define F_DUPFD 0
#define F_GETFD 1
#define F_SETFD 2
#define F_GETFL 3
#define F_SETFL 4
#define F_SETLK 6
#define F_SETLKW 7
#define F_SETSIG 10
#define F_GETSIG 11
#define F_GETLK 14
#define F_SETOWN_EX 15
#define F_GETOWN_EX 16
#define F_GETOWN 23
#define F_SETOWN 24
#define F_GETLK64 33
#define F_SETLK64 34
#define F_SETLKW64 35
#define F_OFD_GETLK 36
#define F_OFD_SETLK 37
#define F_OFD_SETLKW 38
#define F_SETLEASE 0x400
#define F_GETLEASE 0x401
#define F_NOTIFY 0x402
#define F_DUPFD_CLOEXEC 0x406
#define F_SETPIPE_SZ 0x407
#define F_GETPIPE_SZ 0x408
#define F_ADD_SEALS 0x409
#define F_GET_SEALS 0x40a
#define FD_CLOEXEC 1
static_assert(F_SETSIG == 10 && F_GETLK == 14 && F_SETOWN_EX == 15 && F_GETOWN == 23 && F_SETOWN == 24);
static_assert(F_GETLK64 == 33 && F_OFD_SETLKW == 38 && F_DUPFD_CLOEXEC == 0x406 && F_GET_SEALS == 0x40a);

// The flags F_SETFL may change; every other bit of f_flags stays.
#define SETFL_MASK (O_APPEND | O_NONBLOCK | O_DIRECT | O_NOATIME)
static_assert(SETFL_MASK == 0x48088);

// The owner record of F_SETOWN_EX and F_GETOWN_EX (user memory).
#define F_OWNER_TID 0
#define F_OWNER_PID 1
#define F_OWNER_PGRP 2
struct f_owner_ex {
  int type;
  s32 pid;
};
static_assert(sizeof(struct f_owner_ex) == 8 && __builtin_offsetof(struct f_owner_ex, pid) == 4);

// The reasons a SIGIO reports (si_code of a queued owner signal): the POLL class, 1 to 6.
#define POLL_IN 0x20001
#define POLL_OUT 0x20002
#define POLL_MSG 0x20003
#define POLL_ERR 0x20004
#define POLL_PRI 0x20005
#define POLL_HUP 0x20006
#define SIGIO 22
#define SIGPOLL SIGIO

// A file's place on one asynchronous-notification list: the list is a single pointer kept by
// the notifying object, entries are published under RCU and freed after a grace period.
#define FASYNC_MAGIC 0x4601
struct fasync_struct {
  spinlock_t fa_lock;  // fa_fd and fa_file against the signalling path (interrupts off)
  int magic;
  int fa_fd;
  struct fasync_struct *fa_next;
  struct file *fa_file;  // null once removed
  struct rcu_head fa_rcu;
};

// Boot: the "fasync_cache" (failure is fatal).
void fcntl_init();

// Adds (on) or removes the file's entry of *fapp: 1 when an entry was added or removed, 0 when
// only the descriptor of an existing entry changed or there was nothing to remove, -ENOMEM.
// Takes the file's f_lock and then fasync_lock; may sleep (allocation).
int fasync_helper(int fd, struct file *file, int on, struct fasync_struct **fapp);
struct fasync_struct *fasync_alloc();
void fasync_free(struct fasync_struct *new_entry);
// The entry of `filp` already on the list (its descriptor now fd), or null after linking `new_entry`.
struct fasync_struct *fasync_insert_entry(int fd, struct file *filp, struct fasync_struct **fapp,
                                          struct fasync_struct *new_entry);
int fasync_remove_entry(struct file *filp, struct fasync_struct **fapp);
// Signals the owner of every file on the list (sig SIGIO, or SIGURG for the out-of-band case;
// band from `reason`, one of POLL_IN .. POLL_HUP). Any context, interrupts included.
void kill_fasync(struct fasync_struct **fp, int sig, int reason);

// Owners. f_setown: who > 0 a process, who < 0 the process group -who, looked up in the caller's
// namespace (an unknown number leaves the file without owner); force replaces an existing owner.
void f_setown(struct file *filp, unsigned long arg, int force);
void __f_setown(struct file *filp, struct pid *pid, enum pid_type type, int force);
void f_delown(struct file *filp);
// The owner's number in the caller's namespace, negative for a process group; 0 for none.
pid_t f_getown(struct file *filp);
// Signal the owner (the file's chosen signal with a record of the reason, band and fd, or plain
// SIGIO; SIGURG): 1 when the file has an owner, else 0.
int send_sigio(struct fown_struct *fown, int fd, int band);
int send_sigurg(struct fown_struct *fown);
// The band a queued owner signal reports for `reason` (-1 outside POLL_IN .. POLL_HUP).
long sigio_band(int reason);

// The command dispatch shared by fcntl and fcntl64 (fd: the descriptor that named filp).
long do_fcntl(int fd, unsigned int cmd, unsigned long arg, struct file *filp);
extern "C" long sys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg);
extern "C" long sys_fcntl64(unsigned int fd, unsigned int cmd, unsigned long arg);

// ---- Commands fcntl hands to their own code ----------------------------------------------------
// Record locks (fcntl's F_GETLK/F_SETLK/F_SETLKW and the 64-bit and open-file forms).
struct flock;
struct flock64;
int fcntl_getlk(struct file *filp, unsigned int cmd, struct flock *user);
int fcntl_setlk(unsigned int fd, struct file *filp, unsigned int cmd, struct flock *user);
int fcntl_getlk64(struct file *filp, unsigned int cmd, struct flock64 *user);
int fcntl_setlk64(unsigned int fd, struct file *filp, unsigned int cmd, struct flock64 *user);
// Leases and directory notification.
int fcntl_setlease(unsigned int fd, struct file *filp, long arg);
int fcntl_getlease(struct file *filp);
int fcntl_dirnotify(int fd, struct file *filp, unsigned long arg);
// Pipe sizes (-EBADF for a file that is no pipe) and memory-file seals (-EINVAL for a file that
// is no tmpfs file).
long pipe_fcntl(struct file *file, unsigned int cmd, unsigned long arg);
long shmem_fcntl(struct file *file, unsigned int cmd, unsigned long arg);
