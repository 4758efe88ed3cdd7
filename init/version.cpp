// The version banner printed at start-up.
#include <vorex/compile.h>

extern const char vorex_banner[];

const char vorex_banner[] = "Vorex version " VOREX_RELEASE " (" VOREX_COMPILE_BY "@" VOREX_COMPILE_HOST
                            ") (" VOREX_COMPILER ") #" VOREX_BUILD_NUMBER " SMP " VOREX_BUILD_DATE "\n";
