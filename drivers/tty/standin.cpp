// Stand-ins of this directory's boot options and built-in parameters: until the code that owns
// them is built, each option keeps the text it was given and each parameter stores its value in a
// variable of its own here.
#include <asm/tlmd.h>
#include <vorex/console.h>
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
// The console's "active" attribute file comes with sysfs: until then nobody can poll it.
VX_STANDIN(drivers/tty) void console_sysfs_notify() {}

// Job control is not built yet: every caller counts as being in the line's foreground and no
// line is anybody's controlling terminal.
#include <vorex/errno.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/tty.h>
VX_STANDIN(drivers/tty) int tty_check_change(struct tty_struct *) { return 0; }

// The caller's controlling terminal with a reference; nothing sets one yet.
VX_STANDIN(drivers/tty) struct tty_struct *get_current_tty() { return tty_kref_get(current->signal->tty); }

// The window size changes without SIGWINCH: there is no foreground group to tell.
VX_STANDIN(drivers/tty) int tty_do_resize(struct tty_struct *tty, struct winsize *ws) {
  mutex_lock(&tty->winsize_mutex);
  tty->winsize = *ws;
  mutex_unlock(&tty->winsize_mutex);
  return 0;
}

// The job-control requests answer as for a line that is nobody's controlling terminal.
VX_STANDIN(drivers/tty) int tty_jobctrl_ioctl(struct tty_struct *, struct tty_struct *, struct file *,
                                              unsigned int cmd, unsigned long) {
  return cmd == 0x5480 ? -EPERM : -ENOTTY;  // TIOCSCTTY needs a session leader
}

// Hangup and SAK: nothing is hung up or killed until sessions exist.
VX_STANDIN(drivers/tty) void do_tty_hangup(struct work_struct *) {}
VX_STANDIN(drivers/tty) void do_SAK_work(struct work_struct *) {}
VX_STANDIN(drivers/tty) void tty_hangup(struct tty_struct *) {}
VX_STANDIN(drivers/tty) void tty_vhangup(struct tty_struct *) {}

// The virtual terminals' nodes come with the virtual terminals.
VX_STANDIN(drivers/tty) int vty_init(const struct file_operations *) { return 0; }

// SysRq actions are not built: a key handed over is logged and remembered for tests.
#include <vorex/sysrq.h>
VX_STANDIN(drivers/tty) int standin_sysrq_last_key = -1;
VX_STANDIN(drivers/tty) void handle_sysrq(int key) {
  standin_sysrq_last_key = key;
  printk(KERN_DEBUG "STANDIN: handle_sysrq %d\n", key);
}
// No sessions yet, so a secure-attention request has nobody to kill.
VX_STANDIN(drivers/tty) void do_SAK(struct tty_struct *tty) { printk(KERN_DEBUG "STANDIN: do_SAK %s\n", tty_name(tty)); }

// Sessions and controlling terminals come with job control: no session has a terminal yet.
VX_STANDIN(drivers/tty) void disassociate_ctty(int) {}
// No task has a controlling terminal yet: there is nothing to hang up.
VX_STANDIN(drivers/tty) void tty_vhangup_self() {}

#include <vorex/sysctl.h>
// SysRq is not built: switching its support on or off changes nothing yet.
VX_STANDIN(drivers/tty) void sysrq_toggle_support(int) {}

