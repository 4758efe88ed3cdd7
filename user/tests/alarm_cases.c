/* The alarm clocks 8 and 9: without a device that could wake the system they exist but refuse
 * every use, with codes the C library knows. */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <time.h>

#include "utest.h"

UTEST(alarm, clocks_refuse_every_use) {
  static const clockid_t ids[] = {CLOCK_REALTIME_ALARM, CLOCK_BOOTTIME_ALARM};
  for (unsigned i = 0; i < sizeof(ids) / sizeof(ids[0]); i++) {
    struct timespec ts;
    UEXPECT_ERRNO(EINVAL, clock_gettime(ids[i], &ts));
    UEXPECT_ERRNO(EINVAL, clock_getres(ids[i], &ts));

    timer_t timer;
    struct sigevent ev;
    memset(&ev, 0, sizeof(ev));
    ev.sigev_notify = SIGEV_NONE;
    UEXPECT_ERRNO(EOPNOTSUPP, timer_create(ids[i], &ev, &timer));

    /* clock_nanosleep returns the error itself. */
    struct timespec req = {0, 1000000};
    UEXPECT_EQ(EOPNOTSUPP, clock_nanosleep(ids[i], 0, &req, NULL));

    ts.tv_sec = 1700000000;
    ts.tv_nsec = 0;
    UEXPECT_ERRNO(EINVAL, clock_settime(ids[i], &ts));
  }
}

UTEST(alarm, platform_device_exists) {
  if (access("/sys/devices", F_OK) != 0) {
    mkdir("/sys", 0755);
    UASSERT_EQ(0, mount("sysfs", "/sys", "sysfs", 0, NULL));
  }
  UEXPECT_EQ(0, access("/sys/devices/platform/alarmtimer", F_OK));
  UEXPECT_EQ(0, access("/sys/bus/platform/drivers/alarmtimer", F_OK));
}
