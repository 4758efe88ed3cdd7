// Stand-ins of this directory's boot options: until the code that owns them is built, each option
// keeps the text it was given.
#include <vorex/init.h>
#include <vorex/skbuff.h>
#include <vorex/standin.h>

VX_STANDIN_SETUP(net/core, "netdev=", standin_netdev);
VX_STANDIN_SETUP(net/core, "ether=", standin_ether);

// No socket may use the memory reserves until the socket layer exists.
VX_STANDIN(net/core) bool sk_memalloc_socks() { return false; }
