// The ioctl commands every file answers (MIPS request encoding), the records some of them take,
// and the generic ioctl entry points.
#pragma once

#include <vorex/types.h>

struct file;

#define FIOCLEX 0x6601
#define FIONCLEX 0x6602
#define FIOASYNC 0x667d
#define FIONBIO 0x667e
#define FIOQSIZE 0x667f
#define FIONREAD 0x467f
#define FIBMAP 0x20000001
#define FIGETBSZ 0x20000002
#define FIFREEZE 0xc0045877u
#define FITHAW 0xc0045878u
#define FS_IOC_FIEMAP 0xc020660bu
#define FICLONE 0x80049409u
#define FICLONERANGE 0x8020940du
#define FIDEDUPERANGE 0xc0189436u
#define FS_IOC_RESVSP 0x80305828u
#define FS_IOC_RESVSP64 0x8030582au

// The MIPS request encoding: direction in bits 31-29 (none 1, read 2, write 4), size in 28-16,
// then type and number.
constexpr unsigned int mips_ioc(unsigned int dir, unsigned int type, unsigned int nr, unsigned int size) {
  return (dir << 29) | (size << 16) | (type << 8) | nr;
}
static_assert(FIFREEZE == mips_ioc(6, 'X', 119, 4) && FS_IOC_FIEMAP == mips_ioc(6, 'f', 11, 32));
static_assert(FICLONE == mips_ioc(4, 0x94, 9, 4) && FICLONERANGE == mips_ioc(4, 0x94, 13, 32));
static_assert(FIDEDUPERANGE == mips_ioc(6, 0x94, 54, 24) && FS_IOC_RESVSP64 == mips_ioc(4, 'X', 42, 48));
static_assert(FIBMAP == mips_ioc(1, 0, 1, 0) && FIGETBSZ == mips_ioc(1, 0, 2, 0));

// FICLONERANGE's record.
struct file_clone_range {
  s64 src_fd;
  u64 src_offset;
  u64 src_length;
  u64 dest_offset;
};
static_assert(sizeof(struct file_clone_range) == 32 && __builtin_offsetof(struct file_clone_range, dest_offset) == 24);

// The space-reservation record (FS_IOC_RESVSP); only whence, start and length are used.
struct space_resv {
  s16 l_type;
  s16 l_whence;
  s64 l_start;
  s64 l_len;
  s32 l_sysid;
  u32 l_pid;
  s32 l_pad[4];
};
static_assert(sizeof(struct space_resv) == 48 && __builtin_offsetof(struct space_resv, l_whence) == 2 &&
              __builtin_offsetof(struct space_resv, l_start) == 8 && __builtin_offsetof(struct space_resv, l_len) == 16);

// The file's own ioctl slot; a driver's -ENOIOCTLCMD ("not mine") and a missing slot are -ENOTTY.
long vfs_ioctl(struct file *filp, unsigned int cmd, unsigned long arg);
// The commands of every file, then the file's slot.
int do_vfs_ioctl(struct file *filp, unsigned int fd, unsigned int cmd, unsigned long arg);
// FS_IOC_RESVSP: vfs_fallocate(KEEP_SIZE) over the user record's range.
int ioctl_preallocate(struct file *filp, void *argp);
extern "C" long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);
