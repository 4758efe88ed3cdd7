// The system time zone.
#pragma once

// The system time zone that settimeofday sets: minutes west of Greenwich and the daylight-saving
// correction type.
struct timezone {
  int tz_minuteswest;
  int tz_dsttime;
};
extern struct timezone sys_tz;
