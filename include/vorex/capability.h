// Capabilities: the privileges a task's credentials carry, one bit each.
#pragma once

#include <vorex/prctl.h>
#include <vorex/types.h>

struct task_struct;
struct file;
struct inode;
struct user_namespace;
struct cred;
struct dentry;

#define CAP_CHOWN 0
#define CAP_DAC_OVERRIDE 1
#define CAP_DAC_READ_SEARCH 2
#define CAP_FOWNER 3
#define CAP_FSETID 4
#define CAP_SETGID 6
#define CAP_SETUID 7
#define CAP_IPC_LOCK 14
#define CAP_SYS_MODULE 16
#define CAP_SYS_RAWIO 17
#define CAP_SYS_CHROOT 18
#define CAP_SYS_PTRACE 19
#define CAP_SYS_ADMIN 21
#define CAP_SYS_TIME 25
#define CAP_SYS_TTY_CONFIG 26
#define CAP_SYS_NICE 23
#define CAP_SYS_RESOURCE 24
#define CAP_SETFCAP 31
#define CAP_SYSLOG 34
#define CAP_WAKE_ALARM 35
#define CAP_BLOCK_SUSPEND 36
#define CAP_LAST_CAP 37
#define cap_valid(x) ((x) >= 0 && (x) <= CAP_LAST_CAP)

#define CAPABILITY_VERSION_1 0x19980330u
#define CAPABILITY_VERSION_2 0x20071026u
#define CAPABILITY_VERSION_3 0x20080522u

struct __user_cap_header_struct {
  u32 version;
  int pid;
};
struct __user_cap_data_struct {
  u32 effective;
  u32 permitted;
  u32 inheritable;
};
static_assert(sizeof(struct __user_cap_header_struct) == 8 && sizeof(struct __user_cap_data_struct) == 12);

extern int file_caps_enabled;
// The "no_file_caps" option.
int file_caps_disable(char *unused);
extern struct user_namespace init_user_ns;

bool capable(int cap);
bool ns_capable(struct user_namespace *ns, int cap);
bool ns_capable_noaudit(struct user_namespace *ns, int cap);
struct file;
struct inode;
// The capability with the credentials `file` was opened with; a cap above the last warns once and
// answers false.
bool file_ns_capable(const struct file *file, struct user_namespace *ns, int cap);
// `cap` in the caller's namespace, and the inode's uid and gid both mapped there.
bool capable_wrt_inode_uidgid(const struct inode *inode, int cap);
bool has_ns_capability(struct task_struct *t, struct user_namespace *ns, int cap);
bool has_capability(struct task_struct *t, int cap);
bool has_ns_capability_noaudit(struct task_struct *t, struct user_namespace *ns, int cap);
// The task's effective set holds cap; no audit record is written.
bool has_capability_noaudit(struct task_struct *t, int cap);
// Whether a write must remove the inode's file capabilities ("security.capability"): positive
// when its getxattr reports a value, 0 when not.
int cap_inode_need_killpriv(struct dentry *dentry);
// Removes the inode's file capabilities: 0 or the removexattr slot's error.
int cap_inode_killpriv(struct dentry *dentry);
// Whether the caller may set or remove attribute `name`: "security.capability" takes
// CAP_SETFCAP, other "security." names CAP_SYS_ADMIN; 0 or -EPERM.
int cap_inode_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags);
int cap_inode_removexattr(struct dentry *dentry, const char *name);

extern "C" long SyS_capget(struct __user_cap_header_struct *header, struct __user_cap_data_struct *dataptr);
extern "C" long sys_capset(struct __user_cap_header_struct *header, const struct __user_cap_data_struct *data);

// The capability policy.
// The lowest address user mappings may take without CAP_SYS_RAWIO ("mmap_min_addr").
extern unsigned long mmap_min_addr;
// 0, or -EPERM for a mapping address below mmap_min_addr without CAP_SYS_RAWIO.
int cap_mmap_addr(unsigned long addr);
// 1 when the caller may use the administrator's reserve of committed memory (CAP_SYS_ADMIN).
struct mm_struct;
int cap_vm_enough_memory(struct mm_struct *mm, long pages);
int cap_capable(const struct cred *cred, struct user_namespace *ns, int cap, int audit);
int cap_capget(struct task_struct *target, u32 *effective, u32 *inheritable, u32 *permitted);
int cap_capset(struct cred *new_cred, const struct cred *old, const u32 *effective, const u32 *inheritable,
               const u32 *permitted);
// After a uid change (kind 1 setuid, 2 setreuid, 4 setresuid, 8 setfsuid): adjusts the capability
// sets of new_cred; 0 or -EINVAL for another kind.
int cap_task_fix_setuid(struct cred *new_cred, const struct cred *old, int flags);
// May the caller change the nice value of `p`? 0 or -EPERM.
int cap_task_setnice(struct task_struct *p, int nice);
// May the caller set the clock (ts) or the time zone (tz)? 0 or -EPERM.
struct timespec64;
struct timezone;
int cap_settime(const struct timespec64 *ts, const struct timezone *tz);
// Exec: the new capability sets of bprm->cred (0 or a negative errno), and whether the new
// program must run in secure mode (AT_SECURE).
struct vorex_binprm;
int cap_bprm_set_creds(struct vorex_binprm *bprm);
int cap_bprm_secureexec(struct vorex_binprm *bprm);

// Capability numbers the policy and its callers name; the numbers are the ABI.
#define CAP_KILL 5
#define CAP_SETPCAP 8
#define CAP_LINUX_IMMUTABLE 9
#define CAP_SYS_PTRACE 19
#define CAP_SYS_BOOT 22
#define CAP_MKNOD 27
#define CAP_MAC_OVERRIDE 32
static_assert(CAP_CHOWN == 0 && CAP_FSETID == 4 && CAP_SETUID == 7 && CAP_SETPCAP == 8 && CAP_SYS_RAWIO == 17 &&
              CAP_SYS_PTRACE == 19 && CAP_SYS_ADMIN == 21 && CAP_SYS_BOOT == 22 && CAP_SYS_NICE == 23 &&
              CAP_SYS_TIME == 25 && CAP_MKNOD == 27 && CAP_SETFCAP == 31 && CAP_MAC_OVERRIDE == 32 &&
              CAP_LAST_CAP == 37);

// The capabilities that follow the file-system uid (setfsuid), as the two words of a set.
#define CAP_FS_MASK_B0 0x0800021fu
#define CAP_FS_MASK_B1 0x00000001u
static_assert(CAP_FS_MASK_B0 == ((1u << CAP_CHOWN) | (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) |
                                 (1u << CAP_FOWNER) | (1u << CAP_FSETID) | (1u << CAP_LINUX_IMMUTABLE) |
                                 (1u << CAP_MKNOD)) &&
              CAP_FS_MASK_B1 == (1u << (CAP_MAC_OVERRIDE - 32)));

// Securebits: the settings are the even bits, each one's lock the bit above it.
#define SECURE_NOROOT 0
#define SECURE_NO_SETUID_FIXUP 2
#define SECURE_KEEP_CAPS 4
#define SECURE_NO_CAP_AMBIENT_RAISE 6
#define SECURE_ALL_BITS 0x55u
#define SECURE_ALL_LOCKS 0xaau
static_assert(SECURE_ALL_BITS == ((1u << SECURE_NOROOT) | (1u << SECURE_NO_SETUID_FIXUP) | (1u << SECURE_KEEP_CAPS) |
                                  (1u << SECURE_NO_CAP_AMBIENT_RAISE)) &&
              SECURE_ALL_LOCKS == SECURE_ALL_BITS << 1);

// The "security.capability" attribute: a little-endian magic word (revision in the top byte, bit 0
// the effective flag) and the permitted and inheritable words; revision 2 adds the high words.
#define VFS_CAP_REVISION_MASK 0xff000000u
#define VFS_CAP_FLAGS_EFFECTIVE 0x000001u
#define VFS_CAP_REVISION_1 0x01000000u
#define VFS_CAP_REVISION_2 0x02000000u
#define XATTR_CAPS_SZ_1 12
#define XATTR_CAPS_SZ_2 20
#define CAP_LAST_U32_VALID_MASK 0x3fu  // capabilities 32 to 37 in word 1
struct vfs_cap_data {
  u32 magic_etc;
  struct {
    u32 permitted;
    u32 inheritable;
  } data[2];
};
static_assert(sizeof(struct vfs_cap_data) == XATTR_CAPS_SZ_2 && XATTR_CAPS_SZ_1 == 4 + 8 &&
              VFS_CAP_REVISION_1 == 0x01000000u && VFS_CAP_REVISION_2 == 0x02000000u &&
              CAP_LAST_U32_VALID_MASK == (1u << (CAP_LAST_CAP - 31)) - 1);
// The attribute as read: the magic and the two sets.
struct cpu_vfs_cap_data {
  u32 magic_etc;
  u64 permitted;
  u64 inheritable;
};
// Reads the file's attribute into caps: 0, -ENODATA (none), -EINVAL (malformed) or the read's error.
int get_vfs_caps_from_disk(const struct dentry *dentry, struct cpu_vfs_cap_data *caps);

// The prctl options the capability policy answers (PR_GET_KEEPCAPS, PR_SET_KEEPCAPS,
// PR_CAPBSET_READ/DROP, PR_GET/SET_SECUREBITS, PR_CAP_AMBIENT, from prctl.h); any other gives
// -ENOSYS.
int cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5);

// Tracing: may the caller trace `child` (mode bit 0x8: with the file-system credentials), and may
// the caller be traced by `parent`? 0 or -EPERM.
int cap_ptrace_access_check(struct task_struct *child, unsigned int mode);
int cap_ptrace_traceme(struct task_struct *parent);
// May the caller change the scheduling or I/O priority of `p`? 0 or -EPERM.
int cap_task_setscheduler(struct task_struct *p);
int cap_task_setioprio(struct task_struct *p, int ioprio);
// File mappings need nothing of the capability policy.
int cap_mmap_file(struct file *file, unsigned long reqprot, unsigned long prot, unsigned long flags);

// The minimum mapping address as set (vm/mmap_min_addr; mmap_min_addr always equals it).
extern unsigned long dac_mmap_min_addr;
struct ctl_table;
int mmap_min_addr_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
