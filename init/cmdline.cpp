// The boot command line's words: early options, the boot-option table, and what is left over
// for the first user program as its arguments and environment.
#include <vorex/init.h>
#include <vorex/cmdline.h>
#include <vorex/errno.h>
#include <vorex/moduleparam.h>
#include <vorex/printk.h>
#include <vorex/string.h>

extern char boot_command_line[];

const char *argv_init[MAX_INIT_ARGS + 2] = {"init", nullptr};
const char *envp_init[MAX_INIT_ENVS + 2] = {"HOME=/", "TERM=vorex", nullptr};
char *execute_command;
char *ramdisk_execute_command;
const char *panic_later, *panic_param;
int reset_devices;

// Undoes what the word splitter did to name=value: the "=" becomes a zero byte, and for a
// quoted value the opening quote is skipped. Afterwards `param` is the whole word again,
// without the quotes.
int repair_env_string(char *param, char *val, const char *, void *) {
  if (!val) return 0;
  size_t namelen = strlen(param);
  if (val == param + namelen + 1) {
    val[-1] = '=';
  } else if (val == param + namelen + 2) {
    val[-2] = '=';
    memmove(val - 1, val, strlen(val) + 1);
  }
  return 0;
}

// Offers a word to every ordinary entry whose text starts it; true when one consumed it, or
// when an early entry already handled it.
//
// A handler may cut its value up in place (a list split at its commas) and still leave the word
// unclaimed; the word then goes on to init, which must get it as the command line has it. So the
// word is kept aside and put back whenever a handler declines it. A handler that claims the word
// keeps it as it left it: it may hold pointers into it.
static bool obsolete_checksetup(char *line) {
  static char saved[VX_COMMAND_LINE_SIZE] __initdata;
  size_t len = strlen(line);
  bool can_restore = len < sizeof(saved);
  if (can_restore) memcpy(saved, line, len + 1);
  bool had_early_param = false;
  for (const obs_kernel_param *p = __setup_start; p < __setup_end; p++) {
    size_t n = strlen(p->str);
    if (!parameqn(line, p->str, n)) continue;
    if (p->early) {
      // The early pass saw "name" or "name=value" whole; "namefoo" was not that option.
      if (line[n] == '\0' || line[n] == '=') had_early_param = true;
    } else if (p->setup_func(line + n)) {
      return true;
    } else if (can_restore) {
      memcpy(line, saved, len + 1);
    }
  }
  return had_early_param;
}

// Unclaimed words: name=value goes to init's environment, a bare name to its arguments.
int unknown_bootoption(char *param, char *val, const char *doing, void *) {
  size_t namelen = strlen(param);
  repair_env_string(param, val, doing, nullptr);

  if (obsolete_checksetup(param)) return 0;

  // A module parameter whose module is not in the image.
  const char *dot = strchr(param, '.');
  if (dot && (!val || dot < param + namelen)) return 0;

  if (panic_later) return 0;

  unsigned int i;
  if (val) {
    // A later name=value replaces an earlier one of the same name.
    for (i = 0; envp_init[i]; i++) {
      if (!strncmp(param, envp_init[i], namelen + 1)) break;
      if (i == MAX_INIT_ENVS) {
        panic_later = "env";
        panic_param = param;
      }
    }
    envp_init[i] = param;
  } else {
    for (i = 0; argv_init[i]; i++) {
      if (i == MAX_INIT_ARGS) {
        panic_later = "init";
        panic_param = param;
      }
    }
    argv_init[i] = param;
  }
  return 0;
}

// Words after "--": all of them are init's arguments, with or without a value.
int set_init_arg(char *param, char *val, const char *doing, void *) {
  if (panic_later) return 0;
  repair_env_string(param, val, doing, nullptr);

  unsigned int i;
  for (i = 0; argv_init[i]; i++) {
    if (i == MAX_INIT_ARGS) {
      panic_later = "init";
      panic_param = param;
      return 0;
    }
  }
  argv_init[i] = param;
  return 0;
}

int do_early_param(char *param, char *val, const char *, void *) {
  for (const obs_kernel_param *p = __setup_start; p < __setup_end; p++) {
    if ((p->early && parameq(param, p->str)) ||
        (strcmp(param, "console") == 0 && strcmp(p->str, "earlycon") == 0)) {
      if (p->setup_func(val) != 0) pr_warn("Malformed early option '%s'\n", param);
    }
  }
  // Every word is accepted here; the normal pass decides what becomes of it.
  return 0;
}

void parse_early_options(char *cmdline) {
  parse_args("early options", cmdline, nullptr, 0, 0, 0, nullptr, do_early_param);
}

static bool early_params_done __initdata;
static char tmp_cmdline[VX_COMMAND_LINE_SIZE] __initdata;

void __init parse_early_param() {
  if (early_params_done) return;
  strlcpy(tmp_cmdline, boot_command_line, VX_COMMAND_LINE_SIZE);
  parse_early_options(tmp_cmdline);
  early_params_done = true;
}

// ---- Options of the start-up code ----

int __init init_setup(char *str) {
  execute_command = str;
  // Arguments given before "init=" belong to the program it replaces.
  for (unsigned int i = 1; i < MAX_INIT_ARGS; i++) argv_init[i] = nullptr;
  return 1;
}
__setup("init=", init_setup);

int __init rdinit_setup(char *str) {
  ramdisk_execute_command = str;
  for (unsigned int i = 1; i < MAX_INIT_ARGS; i++) argv_init[i] = nullptr;
  return 1;
}
__setup("rdinit=", rdinit_setup);

int __init loglevel(char *str) {
  int newlevel;
  // Only a number changes the level; anything else is malformed and keeps it.
  if (get_option(&str, &newlevel)) {
    console_loglevel = newlevel;
    return 0;
  }
  return -EINVAL;
}
early_param("loglevel", loglevel);

int __init quiet_kernel(char *) {
  console_loglevel = 4;
  return 0;
}
early_param("quiet", quiet_kernel);

int __init debug_kernel(char *) {
  console_loglevel = 10;
  return 0;
}
early_param("debug", debug_kernel);

int __init set_reset_devices(char *) {
  reset_devices = 1;
  return 1;
}
__setup("reset_devices", set_reset_devices);
