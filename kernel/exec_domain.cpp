// /proc/execdomains and the personality call: the one execution domain of this system.
#include <vorex/init.h>
#include <vorex/personality.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/sprintf.h>

int execdomains_show(char *buf, size_t size) { return snprintf(buf, size, "0-0\t%-16s\t[kernel]\n", "Vorex"); }

static int __init proc_execdomains_init() {
  // VX_STANDIN(fs/proc): the "execdomains" file is created here (default mode, showing
  // execdomains_show) once /proc exists.
  return 0;
}
device_initcall(proc_execdomains_init);

// Any value is stored as it is: the loader and uname read only the bits they know.
extern "C" long sys_personality(unsigned int personality) {
  unsigned int old = current->personality;
  if (personality != 0xffffffffu) current->personality = personality;
  return (long)old;
}
