// Reads "t offset" lines and prints, for each, time64_to_tm's eight fields and mktime64 of the
// resulting date (for years the calendar counts from 1): the subject of calendar_oracle.py.
#include <cstdio>

#include <vorex/time64.h>

int main() {
  long long t;
  int offset;
  while (scanf("%lld %d", &t, &offset) == 2) {
    struct tm tm = {};
    time64_to_tm(t, offset, &tm);
    long long back = 0;
    long year = tm.tm_year + 1900L;
    if (year >= 1) back = mktime64((unsigned)year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    printf("%ld %d %d %d %d %d %d %d %lld\n", year, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
           tm.tm_wday, tm.tm_yday, back);
  }
  return 0;
}
