// Stand-ins of this directory's boot options and built-in parameters: until the code that owns
// them is built, each option keeps the text it was given and each parameter stores its value in a
// variable of its own here.
#include <asm/tlmd.h>
#include <vorex/console.h>
#include <vorex/errno.h>
#include <vorex/init.h>
#include <vorex/string.h>
#include <vorex/moduleparam.h>
#include <vorex/standin.h>

VX_STANDIN_SETUP(drivers/tty, "sysrq_always_enabled", standin_sysrq_always_enabled);

VX_STANDIN(drivers/tty) int param_sysrq__sysrq_downtime_ms;
VX_STANDIN(drivers/tty) u16 param_sysrq__reset_seq[20];
static unsigned int param_sysrq__reset_seq_num;
static const struct param_array param_sysrq__reset_seq_arr = {20, sizeof(u16), &param_sysrq__reset_seq_num, &param_ops_ushort, param_sysrq__reset_seq};
VX_STANDIN(drivers/tty) unsigned int param_keyboard__brl_nbchords;
VX_STANDIN(drivers/tty) unsigned int param_keyboard__brl_timeout;
VX_STANDIN(drivers/tty) int param_vt__underline;
VX_STANDIN(drivers/tty) int param_vt__italic;
VX_STANDIN(drivers/tty) int param_vt__color;
VX_STANDIN(drivers/tty) unsigned char param_vt__default_blu[16];
static const struct param_array param_vt__default_blu_arr = {16, sizeof(unsigned char), nullptr, &param_ops_byte, param_vt__default_blu};
VX_STANDIN(drivers/tty) unsigned char param_vt__default_grn[16];
static const struct param_array param_vt__default_grn_arr = {16, sizeof(unsigned char), nullptr, &param_ops_byte, param_vt__default_grn};
VX_STANDIN(drivers/tty) unsigned char param_vt__default_red[16];
static const struct param_array param_vt__default_red_arr = {16, sizeof(unsigned char), nullptr, &param_ops_byte, param_vt__default_red};
VX_STANDIN(drivers/tty) int param_consoleblank;
VX_STANDIN(drivers/tty) int param_vt__cur_default;
VX_STANDIN(drivers/tty) int param_vt__global_cursor_default;
VX_STANDIN(drivers/tty) int param_vt__default_utf8;

VX_STANDIN_PARAM(drivers/tty, "sysrq.sysrq_downtime_ms", &param_ops_int, 0644, 0, &param_sysrq__sysrq_downtime_ms);
VX_STANDIN_PARAM(drivers/tty, "sysrq.reset_seq", &param_array_ops, 0644, 0, &param_sysrq__reset_seq_arr);
VX_STANDIN_PARAM(drivers/tty, "keyboard.brl_nbchords", &param_ops_uint, 0644, 0, &param_keyboard__brl_nbchords);
VX_STANDIN_PARAM(drivers/tty, "keyboard.brl_timeout", &param_ops_uint, 0644, 0, &param_keyboard__brl_timeout);
VX_STANDIN_PARAM(drivers/tty, "vt.underline", &param_ops_int, 0644, 0, &param_vt__underline);
VX_STANDIN_PARAM(drivers/tty, "vt.italic", &param_ops_int, 0644, 0, &param_vt__italic);
VX_STANDIN_PARAM(drivers/tty, "vt.color", &param_ops_int, 0644, 0, &param_vt__color);
VX_STANDIN_PARAM(drivers/tty, "vt.default_blu", &param_array_ops, 0644, 0, &param_vt__default_blu_arr);
VX_STANDIN_PARAM(drivers/tty, "vt.default_grn", &param_array_ops, 0644, 0, &param_vt__default_grn_arr);
VX_STANDIN_PARAM(drivers/tty, "vt.default_red", &param_array_ops, 0644, 0, &param_vt__default_red_arr);
VX_STANDIN_PARAM(drivers/tty, "consoleblank", &param_ops_int, 0444, 0, &param_consoleblank);
VX_STANDIN_PARAM(drivers/tty, "vt.cur_default", &param_ops_int, 0644, 0, &param_vt__cur_default);
VX_STANDIN_PARAM(drivers/tty, "vt.global_cursor_default", &param_ops_int, 0644, 0, &param_vt__global_cursor_default);
VX_STANDIN_PARAM(drivers/tty, "vt.default_utf8", &param_ops_int, 0644, 0, &param_vt__default_utf8);

// The virtual terminals' dummy driver.
VX_STANDIN(drivers/tty) void setup_dummy_console() {}

// The virtual terminals' nodes come with the virtual terminals.
#include <vorex/tty.h>
VX_STANDIN(drivers/tty) int vty_init(const struct file_operations *) { return 0; }

// SysRq actions are not built: a key handed over is logged and remembered for tests.
#include <vorex/sysrq.h>
VX_STANDIN(drivers/tty) int standin_sysrq_last_key = -1;
VX_STANDIN(drivers/tty) void handle_sysrq(int key) {
  standin_sysrq_last_key = key;
  printk(KERN_DEBUG "STANDIN: handle_sysrq %d\n", key);
}
// SysRq actions are not built: a registered action is remembered for tests, one per key.
VX_STANDIN(drivers/tty) struct sysrq_key_op *standin_sysrq_ops[128];
VX_STANDIN(drivers/tty) int register_sysrq_key(int key, struct sysrq_key_op *op) {
  if (key < 0 || key >= 128 || standin_sysrq_ops[key]) return -EINVAL;
  standin_sysrq_ops[key] = op;
  return 0;
}
#include <vorex/sysctl.h>
// SysRq is not built: switching its support on or off changes nothing yet.
VX_STANDIN(drivers/tty) void sysrq_toggle_support(int) {}

