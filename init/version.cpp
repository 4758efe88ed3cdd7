// The version banner printed at start-up and the boot UTS namespace.
#include <vorex/compile.h>
#include <vorex/utsname.h>

// Adjacent string literals join at compile time into one banner, so each build macro must expand
// to a string literal.
const char vorex_banner[] = "Vorex version " VOREX_RELEASE " (" VOREX_COMPILE_BY "@" VOREX_COMPILE_HOST
                            ") (" VOREX_COMPILER ") #" VOREX_BUILD_NUMBER " SMP " VOREX_BUILD_DATE "\n";

#define UTS_VERSION "#" VOREX_BUILD_NUMBER " SMP " VOREX_BUILD_DATE
// sizeof of a string literal counts its closing NUL, so at most __NEW_UTS_LEN visible characters
// fit.
static_assert(sizeof(UTS_VERSION) <= __NEW_UTS_LEN + 1, "the version string fits its field");
static_assert(sizeof(VOREX_RELEASE) <= __NEW_UTS_LEN + 1, "the release fits its field");

// The names are positional: system name, node name, release, version, machine and domain name.
struct uts_namespace init_uts_ns = {
    ATOMIC_INIT(2),
    {"Vorex", "(none)", VOREX_RELEASE, UTS_VERSION, "mips", "(none)"},
    nullptr,
};
