// Stand-ins of this directory's boot options: until the code that owns them is built, each option
// keeps the text it was given.
#include <vorex/init.h>
#include <vorex/standin.h>

VX_STANDIN_SETUP(arch/mips/platform, "sata3_ssc", standin_sata3_ssc);
VX_STANDIN_EARLY_PARAM(arch/mips/platform, "tlmem", standin_tlmem);
VX_STANDIN_SETUP(arch/mips/platform, "nandcs", standin_nandcs);
VX_STANDIN_SETUP(arch/mips/platform, "noflash", standin_noflash);
VX_STANDIN_SETUP(arch/mips/platform, "spics", standin_spics);
VX_STANDIN_SETUP(arch/mips/platform, "nohash", standin_nohash);
VX_STANDIN_SETUP(arch/mips/platform, "nopm", standin_nopm);
