/* Not loaded: the relocation test relocates this object's sections itself and compares them
 * with the same object linked by the cross linker at the same addresses. It makes HI16/LO16
 * pairs (addresses of data), long calls, a jump (R_MIPS_26), a branch to an outside symbol
 * (R_MIPS_PC16) and data words (R_MIPS_32). */
#include <vorex_module.h>

extern int ext_var;
void ext_fn(void);
int local_var = 5;
int big_array[4096];
int *const ptrs[] = {&local_var, &ext_var, &big_array[4095]};

int get_ext(void) { return ext_var + local_var + big_array[4000]; }

void call_ext(void) { ext_fn(); }

int jump_and_branch(int x) {
  __asm__ volatile(
      "   .set push\n"
      "   .set noreorder\n"
      "   j 1f\n"
      "   nop\n"
      "   bal ext_fn\n"
      "   nop\n"
      "1:\n"
      "   .set pop\n");
  return x;
}

static int __init oracle_init(void) { return 0; }
module_init(oracle_init);
