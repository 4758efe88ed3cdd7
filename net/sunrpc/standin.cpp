// Stand-ins of this directory's built-in parameters: until the code that owns them is built, each
// parameter stores its value in a variable of its own here.
#include <vorex/moduleparam.h>
#include <vorex/standin.h>

// Each variable here is the storage that the VX_STANDIN_PARAM entry below points at. Its name is
// the quoted "prefix.name" with the dot replaced by a double underscore, so a lookup by either
// form finds the same pair.
VX_STANDIN(net/sunrpc) unsigned int param_sunrpc__udp_slot_table_entries;
VX_STANDIN(net/sunrpc) unsigned int param_sunrpc__tcp_max_slot_table_entries;
VX_STANDIN(net/sunrpc) unsigned int param_sunrpc__tcp_slot_table_entries;
VX_STANDIN(net/sunrpc) unsigned int param_sunrpc__max_resvport;
VX_STANDIN(net/sunrpc) unsigned int param_sunrpc__min_resvport;
// This is the only unsigned long here and it pairs with param_ops_ulong. The type and the ops must
// change together, or the ops would write the wrong width.
VX_STANDIN(net/sunrpc) unsigned long param_sunrpc__auth_max_cred_cachesize;
VX_STANDIN(net/sunrpc) unsigned int param_sunrpc__auth_hashtable_size;
// This is the only signed parameter and it pairs with param_ops_int.
VX_STANDIN(net/sunrpc) int param_sunrpc__pool_mode;
VX_STANDIN(net/sunrpc) unsigned int param_sunrpc__svc_rpc_per_connection_limit;
VX_STANDIN(net/sunrpc) unsigned int param_auth_rpcgss__key_expire_timeo;
VX_STANDIN(net/sunrpc) unsigned int param_auth_rpcgss__expired_cred_retry_delay;

// Every entry here uses mode 0644, so the owner can read and write the value and others can only
// read it.
VX_STANDIN_PARAM(net/sunrpc, "sunrpc.udp_slot_table_entries", &param_ops_uint, 0644, 0, &param_sunrpc__udp_slot_table_entries);
VX_STANDIN_PARAM(net/sunrpc, "sunrpc.tcp_max_slot_table_entries", &param_ops_uint, 0644, 0, &param_sunrpc__tcp_max_slot_table_entries);
VX_STANDIN_PARAM(net/sunrpc, "sunrpc.tcp_slot_table_entries", &param_ops_uint, 0644, 0, &param_sunrpc__tcp_slot_table_entries);
VX_STANDIN_PARAM(net/sunrpc, "sunrpc.max_resvport", &param_ops_uint, 0644, 0, &param_sunrpc__max_resvport);
VX_STANDIN_PARAM(net/sunrpc, "sunrpc.min_resvport", &param_ops_uint, 0644, 0, &param_sunrpc__min_resvport);
VX_STANDIN_PARAM(net/sunrpc, "sunrpc.auth_max_cred_cachesize", &param_ops_ulong, 0644, 0, &param_sunrpc__auth_max_cred_cachesize);
VX_STANDIN_PARAM(net/sunrpc, "sunrpc.auth_hashtable_size", &param_ops_uint, 0644, 0, &param_sunrpc__auth_hashtable_size);
VX_STANDIN_PARAM(net/sunrpc, "sunrpc.pool_mode", &param_ops_int, 0644, 0, &param_sunrpc__pool_mode);
VX_STANDIN_PARAM(net/sunrpc, "sunrpc.svc_rpc_per_connection_limit", &param_ops_uint, 0644, 0, &param_sunrpc__svc_rpc_per_connection_limit);
VX_STANDIN_PARAM(net/sunrpc, "auth_rpcgss.key_expire_timeo", &param_ops_uint, 0644, 0, &param_auth_rpcgss__key_expire_timeo);
VX_STANDIN_PARAM(net/sunrpc, "auth_rpcgss.expired_cred_retry_delay", &param_ops_uint, 0644, 0, &param_auth_rpcgss__expired_cred_retry_delay);
