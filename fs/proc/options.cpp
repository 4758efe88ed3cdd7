// Mount options of proc: "gid=%u" (the group that may see every process directory) and
// "hidepid=%u" (0 to 2), kept in the pid namespace the instance shows.
#include <vorex/dcache.h>
#include <vorex/errno.h>
#include <vorex/parser.h>
#include <vorex/pid.h>
#include <vorex/printk.h>
#include <vorex/seq_file.h>
#include <vorex/string.h>

#include "internal.h"

namespace {

enum { Opt_gid, Opt_hidepid, Opt_err };

constinit const struct match_token_entry tokens[] = {
    {Opt_hidepid, "hidepid=%u"},
    {Opt_gid, "gid=%u"},
    {Opt_err, nullptr},
};

}  // namespace

// The whole string is parsed into a copy first: a refused string leaves the namespace as it was,
// so a failed mount or remount never half-applies its options.
int proc_parse_options(char *options, struct pid_namespace *pid) {
  if (!options) return 1;
  kgid_t gid = pid->pid_gid;
  int hide_pid = pid->hide_pid;
  char *p;
  while ((p = strsep(&options, ",")) != nullptr) {
    if (!*p) continue;
    struct option_arg args[MAX_OPT_ARGS];
    int option;
    switch (match_token(p, tokens, args)) {
      case Opt_gid:
        if (match_int(&args[0], &option)) return 0;
        gid = kgid_t{(u32)option};
        break;
      case Opt_hidepid:
        if (match_int(&args[0], &option)) return 0;
        if (option < 0 || option > 2) {
          pr_err("proc: hidepid value must be between 0 and 2.\n");
          return 0;
        }
        hide_pid = option;
        break;
      default:
        pr_err("proc: unrecognized mount option \"%s\" or missing value\n", p);
        return 0;
    }
  }
  pid->pid_gid = gid;
  pid->hide_pid = hide_pid;
  return 1;
}

void proc_show_pid_options(struct seq_file *seq, const struct pid_namespace *pid) {
  if (pid->pid_gid.val != 0) seq_printf(seq, ",gid=%u", pid->pid_gid.val);
  if (pid->hide_pid != 0) seq_printf(seq, ",hidepid=%u", pid->hide_pid);
}

int proc_show_options(struct seq_file *seq, struct dentry *root) {
  proc_show_pid_options(seq, static_cast<const struct pid_namespace *>(root->d_sb->s_fs_info));
  return 0;
}
