// Stand-ins of this directory's boot options: until the code that owns them is built, each option
// keeps the text it was given.
#include <vorex/init.h>
#include <vorex/standin.h>

VX_STANDIN_SETUP(init, "rootdelay=", standin_rootdelay);
VX_STANDIN_SETUP(init, "rootfstype=", standin_rootfstype);
VX_STANDIN_SETUP(init, "rootflags=", standin_rootflags);
VX_STANDIN_SETUP(init, "rootwait", standin_rootwait);
VX_STANDIN_SETUP(init, "root=", standin_root);
VX_STANDIN_SETUP(init, "rw", standin_rw);
VX_STANDIN_SETUP(init, "ro", standin_ro);
VX_STANDIN_SETUP(init, "load_ramdisk=", standin_load_ramdisk);
VX_STANDIN_SETUP(init, "noinitrd", standin_noinitrd);
VX_STANDIN_SETUP(init, "retain_initrd", standin_retain_initrd);
VX_STANDIN_SETUP(init, "lpj=", standin_lpj);
