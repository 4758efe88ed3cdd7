// Stand-ins of this directory's boot options: until the code that owns them is built, each option
// keeps the text it was given.
#include <vorex/errno.h>
#include <vorex/init.h>
#include <vorex/standin.h>

VX_STANDIN_SETUP(kernel/power, "nohibernate", standin_nohibernate);
VX_STANDIN_SETUP(kernel/power, "resumedelay=", standin_resumedelay);
VX_STANDIN_SETUP(kernel/power, "resumewait", standin_resumewait);
VX_STANDIN_SETUP(kernel/power, "hibernate=", standin_hibernate);
VX_STANDIN_SETUP(kernel/power, "resume=", standin_resume);
VX_STANDIN_SETUP(kernel/power, "resume_offset=", standin_resume_offset);
VX_STANDIN_SETUP(kernel/power, "noresume", standin_noresume);

// The hibernation core is not built yet: the snapshot records nothing and succeeds, and there is
// no image to restore until something sets the page list.
#include <vorex/suspend.h>

VX_STANDIN(kernel/power) struct pbe *restore_pblist;
// Hibernation is unavailable until its core is built: "disk" is not offered, and asking for it
// is refused.
#include "power.h"
VX_STANDIN(kernel/power) int hibernate() { return -EPERM; }
VX_STANDIN(kernel/power) bool hibernation_available() { return false; }
VX_STANDIN(kernel/power) int swsusp_save() {
  printk(KERN_DEBUG "STANDIN: swsusp_save\n");
  return 0;
}
