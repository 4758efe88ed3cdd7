// Program loading: the record of one execution in progress, the registry of program-format
// handlers and the common steps every handler calls back into.
#pragma once

#include <vorex/list.h>
#include <vorex/types.h>

struct coredump_params;
struct cred;
struct file;
struct filename;
struct mm_struct;
struct module;
struct task_struct;
struct vm_area_struct;

// The first bytes of the file kept in the record, where handlers look for their magic.
#define BINPRM_BUF_SIZE 128
// The longest argument or environment string, its NUL included, and the most strings.
#define MAX_ARG_STRLEN 131072
#define MAX_ARG_STRINGS 0x7FFFFFFF
// The stack the strings may always use, whatever a quarter of RLIMIT_STACK says (32 pages).
#define MIN_ARG_STACK 131072
// Handler nesting: a chain of at most five "#!" scripts may end in a program.
#define BINPRM_MAX_RECURSION 5
static_assert(BINPRM_BUF_SIZE == 128 && MAX_ARG_STRLEN == 131072 && MIN_ARG_STACK == 32 * 4096);

// interp_flags: the new image must not be dumpable (an unreadable file was executed) ...
#define BINPRM_FLAGS_ENFORCE_NONDUMP 1
// ... the path is gone once the exec is done (a "/dev/fd/N" name for a close-on-exec descriptor).
#define BINPRM_FLAGS_PATH_INACCESSIBLE 4

// unsafe: why a privilege gain would be unsafe.
#define LSM_UNSAFE_SHARE 1          // the file-system context is shared outside the thread group
#define LSM_UNSAFE_PTRACE 2         // traced
#define LSM_UNSAFE_PTRACE_CAP 4     // traced by a tracer holding the ptrace capability
#define LSM_UNSAFE_NO_NEW_PRIVS 8   // the task has the no-new-privileges flag

// per_clear when a set-ID bit takes effect: reads-imply-execute, compatibility layout, map page
// zero and no address randomisation are dropped.
#define PER_CLEAR_ON_SETID 0x740000u
static_assert(PER_CLEAR_ON_SETID == (0x400000u | 0x200000u | 0x100000u | 0x40000u));

// executable_stack for setup_arg_pages.
#define EXSTACK_DEFAULT 0     // executable only with reads-imply-execute
#define EXSTACK_DISABLE_X 1
#define EXSTACK_ENABLE_X 2

// One execution in progress: allocated zeroed, freed when the exec ends either way.
struct vorex_binprm {
  char buf[BINPRM_BUF_SIZE];       // the file's first 128 bytes (zero-filled first)
  struct vm_area_struct *vma;      // the stack mapping of the new map
  u32 vma_pages;                   // stack pages charged to the caller's anonymous-page count
  struct mm_struct *mm;            // the new map; none once installed (the point of no return)
  unsigned long p;                 // top of the used part of the new stack
  unsigned int cred_prepared : 1;  // prepare_binprm has computed the credentials
  unsigned int cap_effective : 1;  // the new program has elevated effective capabilities
  unsigned int recursion_depth;    // handler nesting
  struct file *file;               // the file being executed, writes denied while held
  struct cred *cred;               // the new credentials being prepared
  int unsafe;                      // LSM_UNSAFE_* mask
  unsigned int per_clear;          // personality bits cleared when the program starts
  int argc, envc;
  const char *filename;            // the name user space sees (and the command name's source)
  const char *interp;              // the file really executed; owned when it is not filename
  unsigned interp_flags;           // BINPRM_FLAGS_*
  unsigned long loader, exec;      // stack addresses that move with the stack (exec: AT_EXECFN)
};
static_assert(sizeof(void *) != 4 || (__builtin_offsetof(struct vorex_binprm, vma) == 128 &&
                                      __builtin_offsetof(struct vorex_binprm, p) == 140 &&
                                      __builtin_offsetof(struct vorex_binprm, recursion_depth) == 148 &&
                                      __builtin_offsetof(struct vorex_binprm, unsafe) == 160 &&
                                      __builtin_offsetof(struct vorex_binprm, filename) == 176 &&
                                      __builtin_offsetof(struct vorex_binprm, exec) == 192 &&
                                      sizeof(struct vorex_binprm) == 196));

// A program-format handler: a constant record supplied by each loader.
struct vorex_binfmt {
  struct list_head lh;
  struct module *module;
  // 0 when the program was started, -ENOEXEC when the format is not this handler's, another
  // negative errno otherwise (past the point of no return the task is then killed).
  int (*load_binary)(struct vorex_binprm *bprm);
  int (*load_shlib)(struct file *file);                // uselib
  int (*core_dump)(struct coredump_params *cprm);      // nonzero when a dump was written
  unsigned long min_coredump;                          // smallest size limit worth a dump
};
static_assert(sizeof(void *) != 4 || (__builtin_offsetof(struct vorex_binfmt, module) == 8 &&
                                      __builtin_offsetof(struct vorex_binfmt, load_binary) == 12 &&
                                      sizeof(struct vorex_binfmt) == 28));

// The registry (one list, script first then ELF). A handler without load_binary is refused with a
// warning. insert nonzero puts it at the head.
void __register_binfmt(struct vorex_binfmt *fmt, int insert);
static inline void register_binfmt(struct vorex_binfmt *fmt) { __register_binfmt(fmt, 0); }
static inline void insert_binfmt(struct vorex_binfmt *fmt) { __register_binfmt(fmt, 1); }
void unregister_binfmt(struct vorex_binfmt *fmt);

// Offers bprm to each handler in turn; handlers call it again after replacing bprm->file.
// 0 or a negative errno (-ELOOP past the nesting limit, -ENOEXEC when nobody took it).
int search_binary_handler(struct vorex_binprm *bprm);

// Recomputes the new ids from the file's set-ID bits, asks the capability layer, and reads the
// first 128 bytes into bprm->buf: the bytes read or a negative errno.
int prepare_binprm(struct vorex_binprm *bprm);
// Pushes kernel strings onto the new stack, the last first: 0 or a negative errno.
int copy_strings_kernel(int argc, const char *const *argv, struct vorex_binprm *bprm);
// Drops the first argument string from the new stack: 0 or -EFAULT.
int remove_arg_zero(struct vorex_binprm *bprm);
// Replaces bprm->interp by a private copy of interp: 0 or -ENOMEM.
int bprm_change_interp(const char *interp, struct vorex_binprm *bprm);

// Opens a file for execution (MAY_EXEC, regular file, exec-allowed mount, writes denied):
// the file or ERR_PTR(negative errno). flags may hold only AT_EMPTY_PATH and AT_SYMLINK_NOFOLLOW.
struct file *open_exec(const char *name);
struct file *do_open_execat(int fd, struct filename *name, int flags);
// path_noexec (vorex/fs.h) tells whether a path's mount or file system forbids execution.

// The point of no return: one thread left, the new map installed. 0 or a negative errno.
int flush_old_exec(struct vorex_binprm *bprm);
// After the new personality is set: layout, dumpable mode, command name, signals, close-on-exec.
void setup_new_exec(struct vorex_binprm *bprm);
// Commits the new credentials and releases the credential-guard mutex.
void install_exec_creds(struct vorex_binprm *bprm);
// Moves the stack to stack_top with the given EXSTACK_* protection and grows it: 0 or a negative
// errno.
int setup_arg_pages(struct vorex_binprm *bprm, unsigned long stack_top, int executable_stack);
// The map remembers the handler that built it (core dumps).
void set_binfmt(struct vorex_binfmt *fmt);
// Marks the image not dumpable when the current credentials may not read file.
void would_dump(struct vorex_binprm *bprm, struct file *file);

// Kernel entry points. Arrays are read with the caller's address limit: a kernel thread passes
// kernel arrays. They return only on failure (a negative errno); 0 means the program was started.
// The kernel-string form (start-up, user-mode helpers):
int do_execve(const char *filename, const char *const *argv, const char *const *envp);
// The name-record forms (the system calls); both consume filename.
int do_execve(struct filename *filename, const char *const *argv, const char *const *envp);
int do_execveat(int fd, struct filename *filename, const char *const *argv, const char *const *envp,
                int flags);

// kernel_read (vorex/fs.h) reads a file's bytes into a kernel buffer for the handlers.
// Reads into user memory at addr and flushes the instruction cache over what was read.
ssize_t read_code(struct file *file, unsigned long addr, loff_t pos, size_t len);

// Whole-file reads into a vmalloc'ed buffer (or the caller's buffer for READING_FIRMWARE_PREALLOC_BUFFER).
enum kernel_read_file_id {
  READING_UNKNOWN = 0,
  READING_FIRMWARE = 1,
  READING_FIRMWARE_PREALLOC_BUFFER = 2,
  READING_MODULE = 3,
  READING_KEXEC_IMAGE = 4,
  READING_KEXEC_INITRAMFS = 5,
  READING_POLICY = 6,
};
// 0 with *buf and *size set, or a negative errno with an allocated buffer freed and *buf cleared.
int kernel_read_file(struct file *file, void **buf, loff_t *size, loff_t max_size, enum kernel_read_file_id id);
int kernel_read_file_from_path(const char *path, void **buf, loff_t *size, loff_t max_size,
                               enum kernel_read_file_id id);
int kernel_read_file_from_fd(int fd, void **buf, loff_t *size, loff_t max_size, enum kernel_read_file_id id);

// The map's dumpable mode (two bits of mm->flags), set atomically; a value above 2 is refused
// with a warning.
#define SUID_DUMP_DISABLE 0  // not dumpable
#define SUID_DUMP_USER 1     // dumpable (the normal case)
#define SUID_DUMP_ROOT 2     // dumpable only as root
#define MMF_DUMPABLE_BITS 2
#define MMF_DUMPABLE_MASK ((1ul << MMF_DUMPABLE_BITS) - 1)
void set_dumpable(struct mm_struct *mm, int value);
int get_dumpable(struct mm_struct *mm);
