// The ids shown for a user or group that has no mapping (kernel.overflowuid/overflowgid).
#include <vorex/cred.h>

int overflowuid = 65534;
int overflowgid = 65534;
