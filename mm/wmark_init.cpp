// The watermarks are first computed at the core initcall level, once every zone's memory has
// been handed over; until then they are 0.
#include <vorex/init.h>
#include <vorex/mm.h>

core_initcall(init_per_zone_wmark_min);
