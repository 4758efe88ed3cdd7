// Bit operations for a CPU without load-linked/store-conditional: a plain read-modify-write with
// local interrupts off. They are atomic only against this CPU; the inline bit operations use them
// only when the CPU lacks the LL/SC pair.
#include <asm/bitops.h>
#include <asm/irqflags.h>

namespace {

template <typename F>
inline u32 modify_bit(unsigned long nr, volatile u32 *addr, F op) {
  volatile u32 *a = addr + (nr >> 5);
  u32 mask = 1u << (nr & 31);
  unsigned long flags = arch_local_irq_save();
  u32 old = *a;
  *a = op(old, mask);
  arch_local_irq_restore(flags);
  return old & mask;
}

}  // namespace

extern "C" {

void __mips_set_bit(unsigned long nr, volatile u32 *addr) {
  modify_bit(nr, addr, [](u32 w, u32 m) { return w | m; });
}
void __mips_clear_bit(unsigned long nr, volatile u32 *addr) {
  modify_bit(nr, addr, [](u32 w, u32 m) { return w & ~m; });
}
void __mips_change_bit(unsigned long nr, volatile u32 *addr) {
  modify_bit(nr, addr, [](u32 w, u32 m) { return w ^ m; });
}
int __mips_test_and_set_bit(unsigned long nr, volatile u32 *addr) {
  return modify_bit(nr, addr, [](u32 w, u32 m) { return w | m; }) != 0;
}
int __mips_test_and_set_bit_lock(unsigned long nr, volatile u32 *addr) {
  return modify_bit(nr, addr, [](u32 w, u32 m) { return w | m; }) != 0;
}
int __mips_test_and_clear_bit(unsigned long nr, volatile u32 *addr) {
  return modify_bit(nr, addr, [](u32 w, u32 m) { return w & ~m; }) != 0;
}
int __mips_test_and_change_bit(unsigned long nr, volatile u32 *addr) {
  return modify_bit(nr, addr, [](u32 w, u32 m) { return w ^ m; }) != 0;
}

}  // extern "C"
