// Wrappers around the boot firmware's call interface.
//
// Each wrapper fills a request record on its stack and passes it to the firmware's entry point.
// Requests are made only on the boot CPU during early start-up with interrupts off, so nothing
// here locks. Without a firmware entry point no request is made and every wrapper reports
// QBL_ERR_NOFW rather than pretending the firmware answered.
#include <asm/mipsregs.h>
#include <asm/qbl.h>
#include <vorex/printk.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>

typedef int (*qbl_dispfunc_t)(u32 handle, struct qbl_iocb *iocb);

// This interface's own copies of the handle and entry point (qbl_init stores them).
static u64 qbl_handle;
static qbl_dispfunc_t qbl_dispfunc;

// A kernel pointer as the firmware expects it: the 32-bit address sign-extended.
static inline u64 qbl_ptr(const void *p) { return (u64)(s64)(s32)(u32)(uintptr_t)p; }

static inline void qbl_clear(struct qbl_iocb *iocb) { memset(iocb, 0, sizeof(*iocb)); }

// Issues the request; false when there is no firmware to ask.
static bool qbl_call(struct qbl_iocb *iocb) {
  if (!qbl_dispfunc) return false;
  qbl_dispfunc((u32)qbl_handle, iocb);
  return true;
}

int qbl_init(u64 handle, u64 entry) {
  qbl_handle = handle;
  qbl_dispfunc = (qbl_dispfunc_t)(uintptr_t)(u32)entry;
  return 0;
}

int qbl_iocb_dispatch(struct qbl_iocb *iocb) {
  if (!qbl_dispfunc) return QBL_ERR_NOFW;
  return qbl_dispfunc((u32)qbl_handle, iocb);
}

int qbl_getfwinfo(struct qbl_fwinfo *info) {
  struct qbl_iocb iocb;
  qbl_clear(&iocb);
  iocb.fcode = QBL_FC_GETFWINFO;
  iocb.psize = sizeof(struct qbl_fwinfo_param);
  if (!qbl_call(&iocb)) return QBL_ERR_NOFW;
  if (iocb.status < 0) return (int)iocb.status;
  info->fwi_version = iocb.p.fwinfo.version;
  info->fwi_totalmem = iocb.p.fwinfo.totalmem;
  info->fwi_flags = iocb.p.fwinfo.flags;
  info->fwi_boardid = iocb.p.fwinfo.boardid;
  info->fwi_bootarea_va = iocb.p.fwinfo.bootarea_va;
  info->fwi_bootarea_pa = iocb.p.fwinfo.bootarea_pa;
  info->fwi_bootarea_size = iocb.p.fwinfo.bootarea_size;
  return 0;
}

int qbl_exit(int warm, int status) {
  struct qbl_iocb iocb;
  qbl_clear(&iocb);
  iocb.fcode = QBL_FC_RESTART;
  iocb.flags = warm ? 1 : 0;
  iocb.psize = sizeof(struct qbl_exitstat_param);
  iocb.p.exitstat.status = (u64)(s64)status;
  if (!qbl_call(&iocb)) return QBL_ERR_NOFW;
  return (int)iocb.status;
}

static int qbl_cpuctl(int cpu, u64 cmd, u64 start, long sp, long gp, long a1) {
  struct qbl_iocb iocb;
  qbl_clear(&iocb);
  iocb.fcode = QBL_FC_CPUCTL;
  iocb.psize = sizeof(struct qbl_cpuctl_param);
  iocb.p.cpuctl.cpu = (u64)cpu;
  iocb.p.cpuctl.cmd = cmd;
  iocb.p.cpuctl.start = start;
  iocb.p.cpuctl.gp = (u64)(s64)gp;
  iocb.p.cpuctl.sp = (u64)(s64)sp;
  iocb.p.cpuctl.a1 = (u64)(s64)a1;
  if (!qbl_call(&iocb)) return QBL_ERR_NOFW;
  return (int)iocb.status;
}

int qbl_cpu_start(int cpu, void (*fn)(), long sp, long gp, long a1) {
  return qbl_cpuctl(cpu, 1, qbl_ptr((const void *)fn), sp, gp, a1);
}

int qbl_cpu_stop(int cpu) { return qbl_cpuctl(cpu, 0, 0, 0, 0, 0); }

u64 qbl_getticks() {
  struct qbl_iocb iocb;
  qbl_clear(&iocb);
  iocb.fcode = QBL_FC_GETTIME;
  iocb.psize = sizeof(struct qbl_time_param);
  if (!qbl_call(&iocb)) return 0;
  return iocb.p.time.ticks;
}

int qbl_enummem(int idx, u64 flags, u64 *start, u64 *length, u64 *type) {
  struct qbl_iocb iocb;
  qbl_clear(&iocb);
  iocb.fcode = QBL_FC_MEMENUM;
  iocb.flags = flags;
  iocb.psize = sizeof(struct qbl_meminfo_param);
  iocb.p.meminfo.index = (u64)idx;
  if (!qbl_call(&iocb)) return QBL_ERR_NOFW;
  if (iocb.status < 0) return (int)iocb.status;
  *start = iocb.p.meminfo.start;
  *length = iocb.p.meminfo.size;
  *type = iocb.p.meminfo.type;
  return 0;
}

int qbl_flushcache(int flags) {
  struct qbl_iocb iocb;
  qbl_clear(&iocb);
  iocb.fcode = QBL_FC_FLUSHCACHE;
  iocb.flags = (u64)flags;
  if (!qbl_call(&iocb)) return QBL_ERR_NOFW;
  return (int)iocb.status;
}

int qbl_getstdhandle(int which) {
  struct qbl_iocb iocb;
  qbl_clear(&iocb);
  iocb.fcode = QBL_FC_GETHANDLE;
  iocb.flags = (u64)which;
  if (!qbl_call(&iocb)) return QBL_ERR_NOFW;
  if (iocb.status < 0) return (int)iocb.status;
  return (int)iocb.handle;
}

// Requests that name a device pass the name in the buffer block.
static int qbl_named(u64 fcode, const char *name, struct qbl_iocb *iocb) {
  qbl_clear(iocb);
  iocb->fcode = fcode;
  iocb->psize = sizeof(struct qbl_buffer_param);
  iocb->p.buffer.buffer = qbl_ptr(name);
  iocb->p.buffer.length = strlen(name);
  if (!qbl_call(iocb)) return QBL_ERR_NOFW;
  return (int)iocb->status;
}

int qbl_open(const char *name) {
  struct qbl_iocb iocb;
  int status = qbl_named(QBL_FC_OPEN, name, &iocb);
  return status < 0 ? status : (int)iocb.handle;
}

int qbl_getdevinfo(const char *name) {
  struct qbl_iocb iocb;
  int status = qbl_named(QBL_FC_GETDEVINFO, name, &iocb);
  return status < 0 ? status : (int)iocb.p.buffer.ioctl_cmd;
}

int qbl_inpstat(int handle) {
  struct qbl_iocb iocb;
  qbl_clear(&iocb);
  iocb.fcode = QBL_FC_INPSTAT;
  iocb.handle = (u64)handle;
  iocb.psize = sizeof(struct qbl_inpstat_param);
  if (!qbl_call(&iocb)) return QBL_ERR_NOFW;
  if (iocb.status < 0) return (int)iocb.status;
  return (int)iocb.p.inpstat.status;
}

static int qbl_transfer(u64 fcode, int handle, s64 offset, const void *buffer, int length) {
  struct qbl_iocb iocb;
  qbl_clear(&iocb);
  iocb.fcode = fcode;
  iocb.handle = (u64)handle;
  iocb.psize = sizeof(struct qbl_buffer_param);
  iocb.p.buffer.offset = (u64)offset;
  iocb.p.buffer.buffer = qbl_ptr(buffer);
  iocb.p.buffer.length = (u64)(s64)length;
  if (!qbl_call(&iocb)) return QBL_ERR_NOFW;
  if (iocb.status < 0) return (int)iocb.status;
  return (int)iocb.p.buffer.retlen;
}

int qbl_readblk(int handle, s64 offset, void *buffer, int length) {
  return qbl_transfer(QBL_FC_READ, handle, offset, buffer, length);
}
int qbl_read(int handle, void *buffer, int length) { return qbl_readblk(handle, 0, buffer, length); }
int qbl_writeblk(int handle, s64 offset, const void *buffer, int length) {
  return qbl_transfer(QBL_FC_WRITE, handle, offset, buffer, length);
}
int qbl_write(int handle, const void *buffer, int length) {
  return qbl_writeblk(handle, 0, buffer, length);
}

int qbl_ioctl(int handle, unsigned int ioctlnum, void *buffer, int length, int *retlen, s64 offset) {
  struct qbl_iocb iocb;
  qbl_clear(&iocb);
  iocb.fcode = QBL_FC_IOCTL;
  iocb.handle = (u64)handle;
  iocb.psize = sizeof(struct qbl_buffer_param);
  iocb.p.buffer.offset = (u64)offset;
  iocb.p.buffer.ioctl_cmd = ioctlnum;
  iocb.p.buffer.buffer = qbl_ptr(buffer);
  iocb.p.buffer.length = (u64)(s64)length;
  if (!qbl_call(&iocb)) return QBL_ERR_NOFW;
  if (retlen) *retlen = (int)iocb.p.buffer.retlen;
  return (int)iocb.status;
}

int qbl_close(int handle) {
  struct qbl_iocb iocb;
  qbl_clear(&iocb);
  iocb.fcode = QBL_FC_CLOSE;
  iocb.handle = (u64)handle;
  if (!qbl_call(&iocb)) return QBL_ERR_NOFW;
  return (int)iocb.status;
}

int qbl_getenv(const char *name, char *dest, int destlen) {
  struct qbl_iocb iocb;
  if (destlen > 0) dest[0] = '\0';
  qbl_clear(&iocb);
  iocb.fcode = QBL_FC_ENVGET;
  iocb.psize = sizeof(struct qbl_envbuf_param);
  iocb.p.envbuf.name = qbl_ptr(name);
  iocb.p.envbuf.name_len = strlen(name);
  iocb.p.envbuf.val = qbl_ptr(dest);
  iocb.p.envbuf.val_len = (u64)(s64)destlen;
  if (!qbl_call(&iocb)) return QBL_ERR_NOFW;
  // The firmware truncates to the buffer; make sure the value is terminated whatever it did.
  if (destlen > 0) dest[destlen - 1] = '\0';
  return (int)iocb.status;
}

int qbl_setenv(const char *name, const char *val) {
  struct qbl_iocb iocb;
  qbl_clear(&iocb);
  iocb.fcode = QBL_FC_ENVSET;
  iocb.psize = sizeof(struct qbl_envbuf_param);
  iocb.p.envbuf.name = qbl_ptr(name);
  iocb.p.envbuf.name_len = strlen(name);
  iocb.p.envbuf.val = qbl_ptr(val);
  iocb.p.envbuf.val_len = strlen(val);
  if (!qbl_call(&iocb)) return QBL_ERR_NOFW;
  return (int)iocb.status;
}

// The firmware has no enumeration request: sending the set request's code with an index would
// change a variable instead of listing one. No caller needs the enumeration, so it reports that
// the firmware cannot answer and issues nothing.
int qbl_enumenv(int idx, char *name, int namelen, char *val, int vallen) {
  if (namelen > 0) name[0] = '\0';
  if (vallen > 0) val[0] = '\0';
  return QBL_ERR_NOFW;
}

void qbl_die(const char *fmt, ...) {
  char msg[128];
  va_list ap;
  va_start(ap, fmt);
  int n = vscnprintf(msg, sizeof(msg) - 2, fmt, ap);
  va_end(ap);
  msg[n] = '\r';
  msg[n + 1] = '\n';
  msg[n + 2] = '\0';

  if (qbl_seal == QBL_SEAL) {
    // The firmware runs with the extended kernel segments off.
    write_c0_tlcore(3, read_c0_tlcore(3) & ~(1u << 12));
    int handle = qbl_getstdhandle(0);
    if (handle >= 0) {
      qbl_write(handle, msg, n + 2);
      for (u32 i = 0; i < 0x7FFFFFFFu; i++) __asm__ __volatile__("sync" ::: "memory");
      qbl_exit(0, 1);
      for (;;) __asm__ __volatile__("wait");
    }
  }
  printk(KERN_ERR "%s", msg);
  for (;;) __asm__ __volatile__("wait");
}
