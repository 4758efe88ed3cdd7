// ramfs mount options.
#include <vorex/errno.h>
#include <vorex/parser.h>
#include <vorex/string.h>

#include "internal.h"

namespace {

enum { Opt_mode, Opt_mode_malformed, Opt_err };

constinit const struct match_token_entry tokens[] = {
    {Opt_mode, "mode=%o"},
    // Anything else after "mode=" is not an octal mode ("mode=8x" matches no number at all).
    {Opt_mode_malformed, "mode=%s"},
    {Opt_err, nullptr},
};

}  // namespace

int ramfs_parse_options(char *data, struct ramfs_mount_opts *opts) {
  opts->mode = RAMFS_DEFAULT_MODE;
  char *p;
  while ((p = strsep(&data, ",")) != nullptr) {
    if (!*p) continue;
    struct option_arg args[MAX_OPT_ARGS];
    int option;
    switch (match_token(p, tokens, args)) {
      case Opt_mode:
        if (match_octal(&args[0], &option)) return -EINVAL;
        opts->mode = (umode_t)(option & 07777);
        break;
      case Opt_mode_malformed:
        return -EINVAL;
      default:
        // Other options (size=, nr_inodes= of tmpfs users) are accepted and ignored, so that
        // the same mount line works for both.
        break;
    }
  }
  return 0;
}
