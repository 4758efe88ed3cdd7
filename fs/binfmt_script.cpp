// The "#!" loader: the first line of a script names its interpreter and at most one argument;
// the exec goes on with the interpreter, which gets the script's path.
#include "binfmt_script.h"
#include <vorex/binfmts.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/init.h>
#include <vorex/string.h>

static int load_script(struct vorex_binprm *bprm) {
  static_assert(SCRIPT_BUF_SIZE == BINPRM_BUF_SIZE);
  if (!script_has_marker(bprm->buf)) return -ENOEXEC;
  // The interpreter opens the script by its path, which a close-on-exec descriptor's
  // "/dev/fd/N" name no longer reaches once the exec is done.
  if (bprm->interp_flags & BINPRM_FLAGS_PATH_INACCESSIBLE) return -ENOENT;

  // Release the script: from here no other handler is tried, whatever the result.
  atomic_inc(&file_inode(bprm->file)->i_writecount);
  fput(bprm->file);
  bprm->file = nullptr;

  const char *name, *arg;
  int retval = parse_script_line(bprm->buf, &name, &arg);
  if (retval) return retval;
  // The header buffer is overwritten by the interpreter's header below.
  char interp[SCRIPT_BUF_SIZE];
  strscpy(interp, name, sizeof(interp));

  // Pushed downwards: the interpreter sees its name, the argument, the script's path, then the
  // script's own arguments from the second on.
  retval = remove_arg_zero(bprm);
  if (retval) return retval;
  retval = copy_strings_kernel(1, &bprm->interp, bprm);
  if (retval < 0) return retval;
  bprm->argc++;
  if (arg) {
    retval = copy_strings_kernel(1, &arg, bprm);
    if (retval < 0) return retval;
    bprm->argc++;
  }
  const char *interp_name = interp;
  retval = copy_strings_kernel(1, &interp_name, bprm);
  if (retval < 0) return retval;
  bprm->argc++;
  retval = bprm_change_interp(interp, bprm);
  if (retval < 0) return retval;

  struct file *file = open_exec(interp);
  if (IS_ERR(file)) return (int)PTR_ERR(file);
  bprm->file = file;
  retval = prepare_binprm(bprm);
  if (retval < 0) return retval;
  return search_binary_handler(bprm);
}

struct vorex_binfmt script_format = {
    .lh = LIST_HEAD_INIT(script_format.lh),
    .module = nullptr,
    .load_binary = load_script,
    .load_shlib = nullptr,
    .core_dump = nullptr,
    .min_coredump = 0,
};

static int __init init_script_binfmt() {
  register_binfmt(&script_format);
  return 0;
}
core_initcall(init_script_binfmt);

void exit_script_binfmt() { unregister_binfmt(&script_format); }
