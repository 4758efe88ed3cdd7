// The futex system call's argument decoding: commands and flags, time values and the wake-op
// encoding. Portable, so the host tests check it as the kernel runs it.
#include <vorex/futex.h>

int futex_decode_op(u32 encoded_op, struct futex_op_code *out) {
  int op = (int)((encoded_op >> 28) & 7);
  int cmp = (int)((encoded_op >> 24) & 15);
  // Both 12-bit fields are signed.
  s32 oparg = (s32)(encoded_op << 8) >> 20;
  s32 cmparg = (s32)(encoded_op << 20) >> 20;
  // Refuse before anything is applied, so that a bad comparison leaves the word alone.
  if (op > FUTEX_OP_XOR || cmp > FUTEX_OP_CMP_GE) return -ENOSYS;
  out->op = op;
  out->oparg = (encoded_op & 0x80000000u) ? 1u << ((u32)oparg & 31) : (u32)oparg;
  out->cmp = cmp;
  out->cmparg = cmparg;
  return 0;
}

u32 futex_op_apply(const struct futex_op_code *op, u32 old) {
  switch (op->op) {
    case FUTEX_OP_SET: return op->oparg;
    case FUTEX_OP_ADD: return old + op->oparg;
    case FUTEX_OP_OR: return old | op->oparg;
    case FUTEX_OP_ANDN: return old & ~op->oparg;
    default: return old ^ op->oparg;
  }
}

bool futex_op_compare(const struct futex_op_code *op, u32 old) {
  s32 v = (s32)old;
  switch (op->cmp) {
    case FUTEX_OP_CMP_EQ: return v == op->cmparg;
    case FUTEX_OP_CMP_NE: return v != op->cmparg;
    case FUTEX_OP_CMP_LT: return v < op->cmparg;
    case FUTEX_OP_CMP_LE: return v <= op->cmparg;
    case FUTEX_OP_CMP_GT: return v > op->cmparg;
    default: return v >= op->cmparg;
  }
}

unsigned long futex_hash_size(unsigned int possible_cpus) {
  unsigned long n = 256ul * (possible_cpus ? possible_cpus : 1);
  unsigned long size = 1;
  while (size < n) size <<= 1;
  return size;
}

int futex_check_cmd(int op, bool cmpxchg_enabled) {
  int cmd = op & FUTEX_CMD_MASK;
  if ((op & FUTEX_CLOCK_REALTIME) && cmd != FUTEX_WAIT && cmd != FUTEX_WAIT_BITSET && cmd != FUTEX_WAIT_REQUEUE_PI)
    return -ENOSYS;
  switch (cmd) {
    case FUTEX_WAIT:
    case FUTEX_WAKE:
    case FUTEX_REQUEUE:
    case FUTEX_CMP_REQUEUE:
    case FUTEX_WAKE_OP:
    case FUTEX_WAIT_BITSET:
    case FUTEX_WAKE_BITSET:
      return 0;
    case FUTEX_LOCK_PI:
    case FUTEX_UNLOCK_PI:
    case FUTEX_TRYLOCK_PI:
    case FUTEX_WAIT_REQUEUE_PI:
    case FUTEX_CMP_REQUEUE_PI:
      return cmpxchg_enabled ? 0 : -ENOSYS;
    default:
      return -ENOSYS;
  }
}

bool futex_cmd_has_timeout(int cmd) {
  return cmd == FUTEX_WAIT || cmd == FUTEX_LOCK_PI || cmd == FUTEX_WAIT_BITSET || cmd == FUTEX_WAIT_REQUEUE_PI;
}

int futex_timeout_ns(int cmd, s32 tv_sec, s32 tv_nsec, s64 now, s64 *expires) {
  if (tv_sec < 0 || (u32)tv_nsec >= 1000000000u) return -EINVAL;
  s64 t = (s64)tv_sec * 1000000000ll + tv_nsec;
  if (cmd == FUTEX_WAIT) {
    // Relative: the sum saturates instead of wrapping into the past.
    t = (t > S64_MAX - now) ? S64_MAX : t + now;
  }
  *expires = t;
  return 0;
}
