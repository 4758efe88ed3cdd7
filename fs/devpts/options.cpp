// devpts mount options.
#include <vorex/errno.h>
#include <vorex/kstrtox.h>
#include <vorex/devpts_fs.h>
#include <vorex/parser.h>
#include <vorex/printk.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>

#include "internal.h"

namespace {

enum { Opt_uid, Opt_gid, Opt_mode, Opt_ptmxmode, Opt_newinstance, Opt_max, Opt_malformed, Opt_err };

constinit const struct match_token_entry tokens[] = {
    {Opt_uid, "uid=%u"},
    {Opt_gid, "gid=%u"},
    {Opt_mode, "mode=%o"},
    {Opt_ptmxmode, "ptmxmode=%o"},
    {Opt_newinstance, "newinstance"},
    {Opt_max, "max=%d"},
    // A known option with a value that is no number is a bad value, not a bogus option.
    {Opt_malformed, "uid=%s"},
    {Opt_malformed, "gid=%s"},
    {Opt_malformed, "mode=%s"},
    {Opt_malformed, "ptmxmode=%s"},
    {Opt_malformed, "max=%s"},
    {Opt_err, nullptr},
};

// There is a single user namespace: an id maps to itself unless it is the "no id" value.
constexpr u32 kNoId = u32(-1);

// A decimal argument (ids and max are never read as octal or hex): 0 or -EINVAL.
int match_decimal(const struct option_arg *arg, bool is_signed, u32 *out) {
  char buf[16];
  if (match_strlcpy(buf, arg, sizeof(buf)) >= sizeof(buf)) return -EINVAL;
  if (is_signed) {
    int v;
    if (kstrtoint(buf, 10, &v)) return -EINVAL;
    *out = u32(v);
    return 0;
  }
  return kstrtouint(buf, 10, out) ? -EINVAL : 0;
}

}  // namespace

int devpts_parse_options(char *data, int op, bool initial_ns, struct pts_mount_opts *opts) {
  opts->setuid = 0;
  opts->setgid = 0;
  opts->uid = kuid_t{0};
  opts->gid = kgid_t{0};
  opts->mode = DEVPTS_DEFAULT_MODE;
  opts->ptmxmode = DEVPTS_DEFAULT_PTMX_MODE;
  opts->max = NR_UNIX98_PTY_MAX;
  if (op == PARSE_MOUNT) opts->reserve = initial_ns;

  char *p;
  while ((p = strsep(&data, ",")) != nullptr) {
    if (!*p) continue;
    struct option_arg args[MAX_OPT_ARGS];
    int option;
    u32 id;
    switch (match_token(p, tokens, args)) {
      case Opt_uid:
        if (match_decimal(&args[0], false, &id) || id == kNoId) return -EINVAL;
        opts->uid = kuid_t{id};
        opts->setuid = 1;
        break;
      case Opt_gid:
        if (match_decimal(&args[0], false, &id) || id == kNoId) return -EINVAL;
        opts->gid = kgid_t{id};
        opts->setgid = 1;
        break;
      case Opt_mode:
        if (match_octal(&args[0], &option)) return -EINVAL;
        opts->mode = umode_t(option & 07777);
        break;
      case Opt_ptmxmode:
        if (match_octal(&args[0], &option)) return -EINVAL;
        opts->ptmxmode = umode_t(option & 07777);
        break;
      case Opt_newinstance:
        break;  // every mount is a new instance anyway
      case Opt_max:
        if (match_decimal(&args[0], true, &id) || int(id) < 0 || int(id) > NR_UNIX98_PTY_MAX) return -EINVAL;
        opts->max = int(id);
        break;
      case Opt_malformed:
        return -EINVAL;
      default:
        printk(KERN_ERR "devpts: called with bogus options\n");
        return -EINVAL;
    }
  }
  return 0;
}

// A refused remount must not leave the instance half reset to the defaults, so the words are
// parsed into a copy that replaces the record only when all of them were good.
int devpts_reparse_options(char *data, struct pts_mount_opts *opts) {
  struct pts_mount_opts fresh = *opts;
  int err = devpts_parse_options(data, PARSE_REMOUNT, false, &fresh);
  if (!err) *opts = fresh;
  return err;
}

int devpts_format_options(const struct pts_mount_opts *opts, char *buf, size_t size) {
  int n = 0;
  if (opts->setuid) n += scnprintf(buf + n, size - n, ",uid=%u", opts->uid.val);
  if (opts->setgid) n += scnprintf(buf + n, size - n, ",gid=%u", opts->gid.val);
  n += scnprintf(buf + n, size - n, ",mode=%03o", unsigned(opts->mode));
  n += scnprintf(buf + n, size - n, ",ptmxmode=%03o", unsigned(opts->ptmxmode));
  if (opts->max < NR_UNIX98_PTY_MAX) n += scnprintf(buf + n, size - n, ",max=%d", opts->max);
  return n;
}
