// The boot firmware's (QBL's) call interface: one request record per call, passed to the
// firmware's single entry point, which writes its results back into the record.
#pragma once

#include <stdarg.h>
#include <vorex/compiler.h>
#include <vorex/types.h>

// "QBL1" read as a big-endian number: register a3 at entry when the firmware offers the interface.
#define QBL_SEAL 0x51424C31u

enum qbl_fcode : u64 {
  QBL_FC_GETFWINFO = 0,
  QBL_FC_RESTART = 1,
  QBL_FC_CPUCTL = 3,
  QBL_FC_GETTIME = 4,
  QBL_FC_MEMENUM = 5,
  QBL_FC_FLUSHCACHE = 6,
  QBL_FC_GETHANDLE = 9,
  QBL_FC_OPEN = 11,
  QBL_FC_INPSTAT = 12,
  QBL_FC_READ = 13,
  QBL_FC_WRITE = 14,
  QBL_FC_IOCTL = 15,
  QBL_FC_CLOSE = 16,
  QBL_FC_GETDEVINFO = 17,
  QBL_FC_ENVGET = 22,
  QBL_FC_ENVSET = 23,
};

// Every field is 64 bits, little-endian; pointers are 32-bit kernel addresses sign-extended.
struct qbl_buffer_param { u64 offset, buffer, length, retlen, ioctl_cmd; };
struct qbl_inpstat_param { u64 status; };
struct qbl_envbuf_param { u64 index, name, name_len, val, val_len; };
struct qbl_cpuctl_param { u64 cpu, cmd, start, gp, sp, a1; };
struct qbl_time_param { u64 ticks; };
struct qbl_meminfo_param { u64 index, type, start, size; };
struct qbl_fwinfo_param {
  u64 version, totalmem, flags, boardid, bootarea_va, bootarea_pa, bootarea_size;
  u64 reserved[3];
};
struct qbl_exitstat_param { u64 status; };

struct qbl_iocb {
  u64 fcode;
  s64 status;
  u64 handle;
  u64 flags;
  u64 psize;
  union {
    struct qbl_buffer_param buffer;
    struct qbl_inpstat_param inpstat;
    struct qbl_envbuf_param envbuf;
    struct qbl_cpuctl_param cpuctl;
    struct qbl_time_param time;
    struct qbl_meminfo_param meminfo;
    struct qbl_fwinfo_param fwinfo;
    struct qbl_exitstat_param exitstat;
  } p;
};
static_assert(__builtin_offsetof(qbl_iocb, status) == 8);
static_assert(__builtin_offsetof(qbl_iocb, psize) == 32);
static_assert(__builtin_offsetof(qbl_iocb, p) == 40);
static_assert(__builtin_offsetof(qbl_iocb, p.envbuf.val_len) == 72);
static_assert(__builtin_offsetof(qbl_iocb, p.cpuctl.a1) == 80);
static_assert(__builtin_offsetof(qbl_iocb, p.fwinfo.reserved[2]) == 112);
static_assert(sizeof(qbl_iocb) == 120);

// What qbl_getfwinfo copies out: the first seven firmware-info fields.
struct qbl_fwinfo {
  u64 fwi_version, fwi_totalmem, fwi_flags, fwi_boardid, fwi_bootarea_va, fwi_bootarea_pa,
      fwi_bootarea_size;
};

// Status every wrapper returns when no firmware entry point is known: no request was made.
#define QBL_ERR_NOFW (-1)

int qbl_init(u64 handle, u64 entry);
int qbl_iocb_dispatch(struct qbl_iocb *iocb);

int qbl_getfwinfo(struct qbl_fwinfo *info);
int qbl_exit(int warm, int status);
int qbl_cpu_start(int cpu, void (*fn)(), long sp, long gp, long a1);
int qbl_cpu_stop(int cpu);
u64 qbl_getticks();
int qbl_enummem(int idx, u64 flags, u64 *start, u64 *length, u64 *type);
int qbl_flushcache(int flags);
int qbl_getstdhandle(int which);
int qbl_open(const char *name);
int qbl_inpstat(int handle);
int qbl_readblk(int handle, s64 offset, void *buffer, int length);
int qbl_read(int handle, void *buffer, int length);
int qbl_writeblk(int handle, s64 offset, const void *buffer, int length);
int qbl_write(int handle, const void *buffer, int length);
int qbl_ioctl(int handle, unsigned int ioctlnum, void *buffer, int length, int *retlen, s64 offset);
int qbl_close(int handle);
int qbl_getdevinfo(const char *name);
int qbl_getenv(const char *name, char *dest, int destlen);
int qbl_setenv(const char *name, const char *val);
int qbl_enumenv(int idx, char *name, int namelen, char *val, int vallen);

// Fatal boot error: the message goes to the firmware's console and control back to the firmware.
[[noreturn]] void qbl_die(const char *fmt, ...) __printf(1, 2);

// The firmware values kernel_entry saved (before the zero-initialised data was cleared).
extern u32 qbl_seal;
