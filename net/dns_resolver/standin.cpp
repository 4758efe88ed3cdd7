// Stand-ins of this directory's built-in parameters: until the code that owns them is built, each
// parameter stores its value in a variable of its own here.
#include <vorex/moduleparam.h>
#include <vorex/standin.h>

VX_STANDIN(net/dns_resolver) int param_dns_resolver__debug;

VX_STANDIN_PARAM(net/dns_resolver, "dns_resolver.debug", &param_ops_int, 0644, 0, &param_dns_resolver__debug);
