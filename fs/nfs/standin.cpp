// Stand-ins of this directory's boot options and built-in parameters: until the code that owns
// them is built, each option keeps the text it was given and each parameter stores its value in a
// variable of its own here.
#include <vorex/init.h>
#include <vorex/moduleparam.h>
#include <vorex/standin.h>

VX_STANDIN_SETUP(fs/nfs, "nfsroot=", standin_nfsroot);

VX_STANDIN(fs/nfs) unsigned long param_nfs__nfs_access_max_cachesize;
VX_STANDIN(fs/nfs) bool param_nfs__enable_ino64;
VX_STANDIN(fs/nfs) bool param_nfs__recover_lost_locks;
VX_STANDIN(fs/nfs) unsigned short param_nfs__send_implementation_id;
VX_STANDIN(fs/nfs) unsigned short param_nfs__max_session_slots;
VX_STANDIN(fs/nfs) char param_nfs__nfs4_unique_id_buf[64];
static const struct param_string param_nfs__nfs4_unique_id_str = {64, param_nfs__nfs4_unique_id_buf};
VX_STANDIN(fs/nfs) bool param_nfs__nfs4_disable_idmapping;
VX_STANDIN(fs/nfs) int param_nfs__nfs_idmap_cache_timeout;
VX_STANDIN(fs/nfs) unsigned short param_nfs__callback_tcpport;
VX_STANDIN(fs/nfs) unsigned short param_nfsv4__layoutstats_timer;
VX_STANDIN(fs/nfs) unsigned int param_nfs_layout_nfsv41_files__dataserver_timeo;
VX_STANDIN(fs/nfs) unsigned int param_nfs_layout_nfsv41_files__dataserver_retrans;

VX_STANDIN_PARAM(fs/nfs, "nfs.nfs_access_max_cachesize", &param_ops_ulong, 0644, 0, &param_nfs__nfs_access_max_cachesize);
VX_STANDIN_PARAM(fs/nfs, "nfs.enable_ino64", &param_ops_bool, 0644, 0, &param_nfs__enable_ino64);
VX_STANDIN_PARAM(fs/nfs, "nfs.recover_lost_locks", &param_ops_bool, 0644, 0, &param_nfs__recover_lost_locks);
VX_STANDIN_PARAM(fs/nfs, "nfs.send_implementation_id", &param_ops_ushort, 0644, 0, &param_nfs__send_implementation_id);
VX_STANDIN_PARAM(fs/nfs, "nfs.max_session_slots", &param_ops_ushort, 0644, 0, &param_nfs__max_session_slots);
VX_STANDIN_PARAM(fs/nfs, "nfs.nfs4_unique_id", &param_ops_string, 0600, 0, &param_nfs__nfs4_unique_id_str);
VX_STANDIN_PARAM(fs/nfs, "nfs.nfs4_disable_idmapping", &param_ops_bool, 0644, 0, &param_nfs__nfs4_disable_idmapping);
VX_STANDIN_PARAM(fs/nfs, "nfs.nfs_idmap_cache_timeout", &param_ops_int, 0644, 0, &param_nfs__nfs_idmap_cache_timeout);
VX_STANDIN_PARAM(fs/nfs, "nfs.callback_tcpport", &param_ops_ushort, 0644, 0, &param_nfs__callback_tcpport);
VX_STANDIN_PARAM(fs/nfs, "nfsv4.layoutstats_timer", &param_ops_ushort, 0644, 0, &param_nfsv4__layoutstats_timer);
VX_STANDIN_PARAM(fs/nfs, "nfs_layout_nfsv41_files.dataserver_timeo", &param_ops_uint, 0644, 0, &param_nfs_layout_nfsv41_files__dataserver_timeo);
VX_STANDIN_PARAM(fs/nfs, "nfs_layout_nfsv41_files.dataserver_retrans", &param_ops_uint, 0644, 0, &param_nfs_layout_nfsv41_files__dataserver_retrans);

// The NFS client is not built: there is never an NFS root to mount.
#include <vorex/errno.h>
#include <vorex/nfs_root.h>
VX_STANDIN(fs/nfs) int nfs_root_data(char **, char **) { return -ENODEV; }
