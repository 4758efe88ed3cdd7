// Stand-ins of this directory's boot options: until the code that owns them is built, each option
// keeps the text it was given.
#include <vorex/init.h>
#include <vorex/standin.h>

VX_STANDIN_SETUP(arch/mips/kernel, "noftlb", standin_noftlb);
VX_STANDIN_SETUP(arch/mips/kernel, "nohtw", standin_nohtw);
VX_STANDIN_SETUP(arch/mips/kernel, "nodsp", standin_nodsp);
VX_STANDIN_SETUP(arch/mips/kernel, "nofpu", standin_nofpu);
VX_STANDIN_EARLY_PARAM(arch/mips/kernel, "ieee754", standin_ieee754);
VX_STANDIN_SETUP(arch/mips/kernel, "nowait", standin_nowait);
VX_STANDIN_SETUP(arch/mips/kernel, "rdhwr_noopt", standin_rdhwr_noopt);
VX_STANDIN_SETUP(arch/mips/kernel, "noulri", standin_noulri);
VX_STANDIN_SETUP(arch/mips/kernel, "nol2par", standin_nol2par);
VX_STANDIN_SETUP(arch/mips/kernel, "nol1par", standin_nol1par);
VX_STANDIN_SETUP(arch/mips/kernel, "raw_show_trace", standin_raw_show_trace);
