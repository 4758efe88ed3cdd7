// Stand-ins of this directory's built-in parameters: until the code that owns them is built, each
// parameter stores its value in a variable of its own here.
#include <vorex/moduleparam.h>
#include <vorex/standin.h>

VX_STANDIN(fs/lockd) unsigned long param_lockd__nlm_max_connections;
VX_STANDIN(fs/lockd) bool param_lockd__nsm_use_hostnames;
VX_STANDIN(fs/lockd) int param_lockd__nlm_tcpport;
VX_STANDIN(fs/lockd) int param_lockd__nlm_udpport;
VX_STANDIN(fs/lockd) unsigned long param_lockd__nlm_timeout;
VX_STANDIN(fs/lockd) unsigned long param_lockd__nlm_grace_period;

VX_STANDIN_PARAM(fs/lockd, "lockd.nlm_max_connections", &param_ops_ulong, 0644, 0, &param_lockd__nlm_max_connections);
VX_STANDIN_PARAM(fs/lockd, "lockd.nsm_use_hostnames", &param_ops_bool, 0644, 0, &param_lockd__nsm_use_hostnames);
VX_STANDIN_PARAM(fs/lockd, "lockd.nlm_tcpport", &param_ops_int, 0644, 0, &param_lockd__nlm_tcpport);
VX_STANDIN_PARAM(fs/lockd, "lockd.nlm_udpport", &param_ops_int, 0644, 0, &param_lockd__nlm_udpport);
VX_STANDIN_PARAM(fs/lockd, "lockd.nlm_timeout", &param_ops_ulong, 0644, 0, &param_lockd__nlm_timeout);
VX_STANDIN_PARAM(fs/lockd, "lockd.nlm_grace_period", &param_ops_ulong, 0644, 0, &param_lockd__nlm_grace_period);
