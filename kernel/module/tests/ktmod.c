/* The in-kernel suite's module: two exports, and one entry each in the exception table and
 * the bus-error table, whose instruction and fix-up addresses it exports too. */
#include <vorex_module.h>

int ktmod_data = 42;
int ktmod_fn(int x) { return x + ktmod_data; }

extern char ktmod_ex_insn[], ktmod_ex_fixup[], ktmod_dbe_insn[], ktmod_dbe_fixup[];
__asm__(".text\n"
        ".globl ktmod_ex_insn\nktmod_ex_insn: nop\n"
        ".globl ktmod_ex_fixup\nktmod_ex_fixup: nop\n"
        ".globl ktmod_dbe_insn\nktmod_dbe_insn: nop\n"
        ".globl ktmod_dbe_fixup\nktmod_dbe_fixup: nop\n"
        ".section __ex_table,\"a\"\n.word ktmod_ex_insn, ktmod_ex_fixup\n.previous\n"
        ".section __dbe_table,\"a\"\n.word ktmod_dbe_insn, ktmod_dbe_fixup\n.previous\n");

EXPORT_SYMBOL(ktmod_data);
EXPORT_SYMBOL(ktmod_fn);
EXPORT_SYMBOL(ktmod_ex_insn);
EXPORT_SYMBOL(ktmod_ex_fixup);
EXPORT_SYMBOL(ktmod_dbe_insn);
EXPORT_SYMBOL(ktmod_dbe_fixup);

static int __init ktmod_init(void) { return 0; }
static void __exit ktmod_exit(void) {}
module_init(ktmod_init);
module_exit(ktmod_exit);
