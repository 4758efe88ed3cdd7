// Task credentials. The record holds only the fields used so far, in their final order.
#pragma once

#include <vorex/atomic.h>
#include <vorex/uidgid.h>

struct cred {
  atomic_t usage;
  kuid_t uid;   // real
  kgid_t gid;
  kuid_t suid;  // saved
  kgid_t sgid;
  kuid_t euid;  // effective
  kgid_t egid;
};

void cred_init();

// The current task's subjective credentials.
const struct cred *current_cred();
