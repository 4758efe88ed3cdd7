// The magic SysRq key: a key handed over from a keyboard filter or a serial break.
#pragma once

void handle_sysrq(int key);

// One SysRq action: its handler, the help text, the message printed when it runs and the bit of
// the enable mask that allows it.
struct sysrq_key_op {
  void (*handler)(int key);
  const char *help_msg;
  const char *action_msg;
  int enable_mask;
};
#define SYSRQ_ENABLE_BOOT 0x0080
static_assert(SYSRQ_ENABLE_BOOT == 0x80);

// Registers the action of a key: 0, or -EINVAL when the key is taken.
int register_sysrq_key(int key, struct sysrq_key_op *op);
