// The capability policy over credential records: file-capability attributes, the credentials a
// program gets at exec, the changes after uid changes, capset's rules, and the "reboot=" option.
#include <cstring>

#include <gtest/gtest.h>

#include "../../tests/unit/kernel-task/sys_fixture.h"
#include "../../tests/unit/kernel-task/task_fixture.h"
#include <vorex/binfmts.h>
#include <vorex/capability.h>
#include <vorex/cred.h>
#include <vorex/dcache.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/reboot.h>
#include <vorex/sched.h>

namespace {

// A file whose getxattr serves the bytes of `attr` (or answers `error`).
struct cap_file {
  // attr and error are static because getxattr is installed as a plain function pointer with no
  // object argument, so every cap_file serves the bytes of whichever cap_file was constructed
  // last.
  static inline std::string attr;
  static inline int error;
  // Returns the injected error before looking at the name. Other names answer -ENODATA. The full
  // attribute length is returned whatever the buffer size, so a probe with a null buffer and size
  // 0 learns the length, as cap_inode_need_killpriv asks.
  static ssize_t getxattr(struct dentry *, const char *name, void *buf, size_t size) {
    if (error) return error;
    if (strcmp(name, "security.capability") != 0) return -ENODATA;
    // Copies at most size bytes: a 20-byte attribute read into an 8-byte buffer copies 8 and still
    // returns 20.
    size_t n = attr.size() < size ? attr.size() : size;
    if (buf) memcpy(buf, attr.data(), n);
    return (ssize_t)attr.size();
  }
  struct inode_operations iop = {};
  struct inode inode = {};
  struct dentry dentry = {};
  struct file file = {};
  // Links file to dentry to inode to iop, so code starting from file.f_path.dentry reaches
  // getxattr through d_inode->i_op. Construction also overwrites the shared attr and error.
  cap_file(std::string bytes, int err = 0) {
    attr = std::move(bytes);
    error = err;
    iop.getxattr = getxattr;
    inode.i_op = &iop;
    dentry.d_inode = &inode;
    file.f_path.dentry = &dentry;
    file.f_path.mnt = reinterpret_cast<struct vfsmount *>(1);
  }
};

// Little-endian, low byte first: le32(0x21) gives the bytes 0x21, 0, 0, 0.
std::string le32(u32 v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
// Five 32-bit words, 20 bytes in all: the revision word with its flags, then permitted and
// inheritable for capability word 0, then the same pair for word 1.
std::string rev2(u32 flags, u32 p0, u32 i0, u32 p1, u32 i1) {
  return le32(VFS_CAP_REVISION_2 | flags) + le32(p0) + le32(i0) + le32(p1) + le32(i1);
}

// Each row decodes bytes through get_vfs_caps_from_disk and checks the return and both 64-bit
// sets. In row two, word 1 permitted 0xffffffff keeps only 0x3f, giving 0x3f00000010, and
// inheritable 0x41 keeps 0x01, giving 0x0100000020. Rows of 19 and 21 bytes are both rejected, and
// every failing row expects zero sets.
TEST(FileCaps, AttributeBytes) {
  struct {
    std::string bytes;
    int err;
    u64 permitted, inheritable;
  } cases[] = {
      {le32(VFS_CAP_REVISION_1 | 1) + le32(0x21) + le32(0x4), 0, 0x21, 0x4},
      {rev2(1, 0x10, 0x20, 0xffffffff, 0x41), 0, 0x3f00000010ull, 0x0100000020ull},  // word 1 masked
      {rev2(0, 1, 0, 0, 0).substr(0, 19), -EINVAL, 0, 0},
      {rev2(0, 1, 0, 0, 0) + "x", -EINVAL, 0, 0},
      {le32(VFS_CAP_REVISION_1) + le32(1) + le32(0) + le32(0) + le32(0), -EINVAL, 0, 0},  // revision 1 of 20
      {le32(0x03000000) + le32(1) + le32(0) + le32(0) + le32(0), -EINVAL, 0, 0},
      {"ab", -EINVAL, 0, 0},
  };
  // A fresh cap_file per row replaces the shared attr and error before the decode.
  for (auto &c : cases) {
    cap_file f(c.bytes);
    struct cpu_vfs_cap_data caps;
    EXPECT_EQ(c.err, get_vfs_caps_from_disk(&f.dentry, &caps)) << c.bytes.size();
    EXPECT_EQ(c.permitted, caps.permitted);
    EXPECT_EQ(c.inheritable, caps.inheritable);
  }
  // A getxattr answer of -EOPNOTSUPP is expected to come back as -ENODATA, while -EIO must pass
  // through unchanged.
  cap_file none("", -EOPNOTSUPP);
  struct cpu_vfs_cap_data caps;
  EXPECT_EQ(-ENODATA, get_vfs_caps_from_disk(&none.dentry, &caps));
  cap_file broken("", -EIO);
  EXPECT_EQ(-EIO, get_vfs_caps_from_disk(&broken.dentry, &caps));
}

// All 32 bits of word 0 plus the low 6 bits of word 1, which is capabilities 0 to 37.
constexpr kernel_cap_t kFull = {{~0u, 0x3f}};

// Makes the current task run with these ids and capability sets.
void become(u32 uid, kernel_cap_t permitted, kernel_cap_t inheritable = {}, kernel_cap_t ambient = {},
            unsigned securebits = 0, kernel_cap_t bset = kFull) {
  // Works on a copy from prepare_creds and sets all four uids alike, with effective equal to
  // permitted. An ASSERT failure here returns only from become, not from the calling test.
  struct cred *c = prepare_creds();
  c->uid = c->euid = c->suid = c->fsuid = kuid_t{uid};
  c->cap_permitted = c->cap_effective = permitted;
  c->cap_inheritable = inheritable;
  c->cap_ambient = ambient;
  c->cap_bset = bset;
  c->securebits = securebits;
  ASSERT_EQ(0, commit_creds(c));
}

struct exec_result {
  int ret;
  kernel_cap_t permitted, effective, ambient;
  u32 euid;
  int secure;
};

// Runs the exec hooks for a program of owner uid `setuid_to` (or none) with `f`'s attribute.
exec_result run_exec(cap_file &f, int setuid_to, int unsafe = 0) {
  // A setuid_to below zero means a plain exec. Otherwise the euid is changed on the exec
  // credentials before the hook runs, as a set-uid program would do.
  struct vorex_binprm bprm = {};
  bprm.file = &f.file;
  bprm.filename = "/bin/prog";
  bprm.unsafe = unsafe;
  bprm.cred = prepare_creds();
  if (setuid_to >= 0) bprm.cred->euid = kuid_t{(u32)setuid_to};
  exec_result r = {};
  r.ret = cap_bprm_set_creds(&bprm);
  r.permitted = bprm.cred->cap_permitted;
  r.effective = bprm.cred->cap_effective;
  r.ambient = bprm.cred->cap_ambient;
  r.euid = bprm.cred->euid.val;
  // cap_bprm_secureexec reads current_cred, so the credentials are committed first. A failed exec
  // drops them with abort_creds and leaves secure at 0.
  if (r.ret == 0) {
    commit_creds(bprm.cred);
    r.secure = cap_bprm_secureexec(&bprm);
  } else {
    abort_creds(bprm.cred);
  }
  return r;
}

// Compares both capability words.
bool same(kernel_cap_t a, kernel_cap_t b) { return a.cap[0] == b.cap[0] && a.cap[1] == b.cap[1]; }

// Each row starts a process, becomes the given user, and execs. For example, the "outside
// bounding" row clears bit 21 from the bounding set at the line below and puts bit 21 in the
// file's permitted set with flag 1, and the exec must fail with -EPERM.
TEST(ExecCaps, Table) {
  constexpr kernel_cap_t kNone = {}, kNet = {{1u << 12, 0}}, kAdmin = {{1u << 21, 0}};
  struct {
    const char *what;
    u32 uid;
    kernel_cap_t permitted, inheritable, ambient;
    unsigned securebits;
    std::string attr;
    int setuid_to, unsafe;
    int ret;
    kernel_cap_t want_permitted, want_effective, want_ambient;
    u32 want_euid;
    int want_secure;
    bool no_admin_in_bounding = false;
  } cases[] = {
      {"set-uid root by a user", 1000, kNone, kNone, kNone, 0, "", 0, 0, 0, kFull, kFull, kNone, 0, 1},
      {"set-uid root with file caps", 1000, kNone, kNone, kNone, 0, rev2(1, 1u << 12, 0, 0, 0), 0, 0, 0, kNet, kNet,
       kNone, 0, 1},
      {"no-root securebit", 1000, kNone, kNone, kNone, 1, "", 0, 0, 0, kNone, kNone, kNone, 0, 1},
      {"effective file cap outside bounding", 1000, kNone, kNone, kNone, 0, rev2(1, 1u << 21, 0, 0, 0), -1, 0, -EPERM,
       kNone, kNone, kNone, 1000, 0, true},
      {"set-uid while traced", 1000, kAdmin, kNone, kNone, 0, "", 0, LSM_UNSAFE_PTRACE, 0, kAdmin, kAdmin, kNone, 1000,
       1},
      {"plain exec keeps ambient", 1000, kNet, kNet, kNet, 0, "", -1, 0, 0, kNet, kNet, kNet, 1000, 0},
      {"set-uid exec clears ambient", 1000, kNet, kNet, kNet, 0, "", 0, 0, 0, kFull, kFull, kNone, 0, 1},
      {"malformed attribute", 1000, kNone, kNone, kNone, 0, rev2(0, 1, 0, 0, 0).substr(0, 19), -1, 0, -EINVAL, kNone,
       kNone, kNone, 1000, 0},
  };
  // Another case may have booted with "no_file_caps".
  int saved_file_caps = file_caps_enabled;
  // Forced on for every row, then put back after the loop.
  file_caps_enabled = 1;
  for (auto &c : cases) {
    sys_fixture::start_process();
    kernel_cap_t bset = kFull;
    if (c.no_admin_in_bounding) bset.cap[0] &= ~(1u << 21);
    become(c.uid, c.permitted, c.inheritable, c.ambient, c.securebits, bset);
    // An empty attribute is served as -ENODATA, so the file carries no capability attribute.
    cap_file f(c.attr, c.attr.empty() ? -ENODATA : 0);
    exec_result r = run_exec(f, c.setuid_to, c.unsafe);
    EXPECT_EQ(c.ret, r.ret) << c.what;
    // A failing row checks only its return code.
    if (c.ret) continue;
    EXPECT_TRUE(same(c.want_permitted, r.permitted)) << c.what << " " << std::hex << r.permitted.cap[0];
    EXPECT_TRUE(same(c.want_effective, r.effective)) << c.what << " " << std::hex << r.effective.cap[0];
    EXPECT_TRUE(same(c.want_ambient, r.ambient)) << c.what;
    EXPECT_EQ(c.want_euid, r.euid) << c.what;
    EXPECT_EQ(c.want_secure, r.secure) << c.what;
  }
  file_caps_enabled = saved_file_caps;
}

TEST(FixSetuid, RootToUserAndFileSystemUid) {
  constexpr kernel_cap_t kNet = {{1u << 12, 0}};
  // old is zeroed, so all its uids are 0.
  struct cred old = {}, n = {};
  old.cap_permitted = old.cap_effective = kFull;
  old.cap_inheritable = old.cap_ambient = kNet;
  n = old;
  n.uid = n.euid = n.suid = n.fsuid = kuid_t{1000};
  // Flag 2 with every uid leaving 0 clears the permitted, effective and ambient sets.
  ASSERT_EQ(0, cap_task_fix_setuid(&n, &old, 2));
  EXPECT_TRUE(same(kernel_cap_t{}, n.cap_permitted));
  EXPECT_TRUE(same(kernel_cap_t{}, n.cap_effective));
  EXPECT_TRUE(same(kernel_cap_t{}, n.cap_ambient));

  n = old;
  n.securebits = 1u << SECURE_KEEP_CAPS;
  n.uid = n.euid = n.suid = kuid_t{1000};
  // With SECURE_KEEP_CAPS set, permitted survives, but effective is still cleared because the euid
  // leaves 0, and ambient is cleared too.
  ASSERT_EQ(0, cap_task_fix_setuid(&n, &old, 4));
  EXPECT_TRUE(same(kFull, n.cap_permitted));
  EXPECT_TRUE(same(kernel_cap_t{}, n.cap_effective));
  EXPECT_TRUE(same(kernel_cap_t{}, n.cap_ambient));

  n = old;
  n.fsuid = kuid_t{1000};
  // Flag 8 removes the file-system mask from effective, and moving fsuid back to 0 restores those
  // bits from permitted. An unknown flag such as 16 is expected to give -EINVAL.
  ASSERT_EQ(0, cap_task_fix_setuid(&n, &old, 8));
  EXPECT_TRUE(same((kernel_cap_t{{~CAP_FS_MASK_B0, 0x3f & ~CAP_FS_MASK_B1}}), n.cap_effective));
  struct cred back = n;
  back.fsuid = kuid_t{0};
  ASSERT_EQ(0, cap_task_fix_setuid(&back, &n, 8));
  EXPECT_TRUE(same(kFull, back.cap_effective));
  EXPECT_EQ(-EINVAL, cap_task_fix_setuid(&n, &old, 16));
}

TEST(Capset, RulesInOrder) {
  sys_fixture::start_process();
  constexpr u32 kNet = 1u << 12, kAdmin = 1u << 21;
  // A user holding capability 12 only, without capability 8.
  become(1000, kernel_cap_t{{kNet, 0}});
  // n is a copy, so capset writes into a local record and never into the task's credentials.
  struct cred n = *current_cred();
  const struct cred *old = current_cred();
  // Each call below breaks exactly one rule, and the last one breaks none.
  u32 e[2] = {kNet, 0}, i[2] = {kAdmin, 0}, p[2] = {kNet, 0};
  EXPECT_EQ(-EPERM, cap_capset(&n, old, e, i, p));  // inheritable beyond inheritable ∪ permitted
  i[0] = kNet;
  p[0] = kNet | kAdmin;
  EXPECT_EQ(-EPERM, cap_capset(&n, old, e, i, p));  // permitted growth
  p[0] = 0;
  EXPECT_EQ(-EPERM, cap_capset(&n, old, e, i, p));  // effective outside permitted
  p[0] = kNet;
  EXPECT_EQ(0, cap_capset(&n, old, e, i, p));
}

TEST(RebootOption, Items) {
  struct {
    const char *text;
    enum reboot_mode mode;
    int cpu;
  } cases[] = {
      {"s1", REBOOT_COLD, 1}, {"w,s1", REBOOT_WARM, 1}, {"s1,w", REBOOT_COLD, 0}, {"soft", REBOOT_SOFT, 0},
      {"smp2", REBOOT_COLD, 2}, {"h", REBOOT_HARD, 0},   {"g", REBOOT_GPIO, 0},    {"x", REBOOT_COLD, 0},
  };
  for (auto &c : cases) {
    // Both globals are reset before each row, since reboot_setup changes only what its text names:
    // "x" must leave the defaults.
    reboot_mode = REBOOT_COLD;
    reboot_cpu = 0;
    char buf[32];
    // reboot_setup is handed a writable copy. Every text fits in the 32 bytes.
    strcpy(buf, c.text);
    // Every text, even the unknown "x", is expected to return 1.
    EXPECT_EQ(1, reboot_setup(buf));
    EXPECT_EQ(c.mode, reboot_mode) << c.text;
    EXPECT_EQ(c.cpu, reboot_cpu) << c.text;
  }
}

}  // namespace
