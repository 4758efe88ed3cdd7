// The "reboot=" option: how the platform restarts the chip and on which CPU the end runs.
#include <vorex/ctype.h>
#include <vorex/init.h>
#include <vorex/kstrtox.h>
#include <vorex/reboot.h>
#include <vorex/string.h>

enum reboot_mode reboot_mode = REBOOT_COLD;
int reboot_cpu;

// Items separated by ",", each decided by its first character. A CPU number ("s<n>" or "smp<n>")
// runs to the end of the option, so a CPU given before other items does not parse and ends the
// processing there.
int reboot_setup(char *str) {
  for (;;) {
    switch (*str) {
      case 'w':
        reboot_mode = REBOOT_WARM;
        break;
      case 'c':
        reboot_mode = REBOOT_COLD;
        break;
      case 'h':
        reboot_mode = REBOOT_HARD;
        break;
      case 'g':
        reboot_mode = REBOOT_GPIO;
        break;
      case 's': {
        const char *num = nullptr;
        if (isdigit((unsigned char)str[1]))
          num = str + 1;
        else if (!strncmp(str, "smp", 3) && isdigit((unsigned char)str[3]))
          num = str + 3;
        if (!num) {
          reboot_mode = REBOOT_SOFT;
          break;
        }
        int cpu;
        if (kstrtoint(num, 0, &cpu)) return 1;
        reboot_cpu = cpu;
        break;
      }
      default:
        break;
    }
    str = strchr(str, ',');
    if (!str) break;
    str++;
  }
  return 1;
}
__setup("reboot=", reboot_setup);
