// Stand-ins of the capability policy: until the security layer is built, a capability is held
// exactly when the effective set has its bit, and capset allows what the classic rules allow.
#include <vorex/capability.h>
#include <vorex/cred.h>
#include <vorex/errno.h>
#include <vorex/sched.h>
#include <vorex/standin.h>

VX_STANDIN(security) int cap_capable(const struct cred *cred, struct user_namespace *, int cap, int) {
  return (cred->cap_effective.cap[cap / 32] & (1u << (cap % 32))) ? 0 : -EPERM;
}

VX_STANDIN(security) int cap_capget(struct task_struct *target, u32 *effective, u32 *inheritable, u32 *permitted) {
  rcu_read_lock();
  const struct cred *cred = target->cred;
  for (int i = 0; i < 2; i++) {
    effective[i] = cred->cap_effective.cap[i];
    inheritable[i] = cred->cap_inheritable.cap[i];
    permitted[i] = cred->cap_permitted.cap[i];
  }
  rcu_read_unlock();
  return 0;
}

// Permitted may only shrink; effective must lie in the new permitted set; inheritable may only
// grow within the old permitted set and the bounding set.
VX_STANDIN(security) int cap_capset(struct cred *new_cred, const struct cred *old, const u32 *effective,
                                    const u32 *inheritable, const u32 *permitted) {
  for (int i = 0; i < 2; i++) {
    if (permitted[i] & ~old->cap_permitted.cap[i]) return -EPERM;
    if (effective[i] & ~permitted[i]) return -EPERM;
    if (inheritable[i] & ~(old->cap_inheritable.cap[i] | old->cap_permitted.cap[i])) return -EPERM;
    if (inheritable[i] & ~(old->cap_inheritable.cap[i] | old->cap_bset.cap[i])) return -EPERM;
  }
  for (int i = 0; i < 2; i++) {
    new_cred->cap_effective.cap[i] = effective[i];
    new_cred->cap_inheritable.cap[i] = inheritable[i];
    new_cred->cap_permitted.cap[i] = permitted[i];
  }
  return 0;
}
