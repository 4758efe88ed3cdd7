// Stand-ins of this directory's built-in parameters: until the code that owns them is built, each
// parameter stores its value in a variable of its own here.
#include <vorex/moduleparam.h>
#include <vorex/standin.h>

VX_STANDIN(drivers/scsi) bool param_scsi_mod__use_blk_mq;
VX_STANDIN(drivers/scsi) unsigned int param_scsi_mod__scsi_logging_level;
VX_STANDIN(drivers/scsi) int param_scsi_mod__eh_deadline;
VX_STANDIN(drivers/scsi) unsigned int param_scsi_mod__inq_timeout;
// The scan parameter is a fixed seven-byte buffer rather than a pointer. The param_string on the
// next line carries that size to param_ops_string, so the 7 there must match the array length.
VX_STANDIN(drivers/scsi) char param_scsi_mod__scan_buf[7];
static const struct param_string param_scsi_mod__scan_str = {7, param_scsi_mod__scan_buf};
// An unsigned long long, so it is registered with param_ops_ullong; a narrower type would not
// match those ops.
VX_STANDIN(drivers/scsi) unsigned long long param_scsi_mod__max_luns;
VX_STANDIN(drivers/scsi) int param_scsi_mod__default_dev_flags;
// The same buffer-and-length pairing as scan, with 256 bytes; both numbers must change together.
VX_STANDIN(drivers/scsi) char param_scsi_mod__dev_flags_buf[256];
static const struct param_string param_scsi_mod__dev_flags_str = {256, param_scsi_mod__dev_flags_buf};
VX_STANDIN(drivers/scsi) int param_sr_mod__xa_test;
VX_STANDIN(drivers/scsi) int param_sg__allow_dio;
VX_STANDIN(drivers/scsi) int param_sg__def_reserved_size;
VX_STANDIN(drivers/scsi) int param_sg__scatter_elem_sz;
VX_STANDIN(drivers/scsi) bool param_cdrom__mrw_format_restart;
VX_STANDIN(drivers/scsi) bool param_cdrom__check_media_type;
VX_STANDIN(drivers/scsi) bool param_cdrom__lockdoor;
VX_STANDIN(drivers/scsi) bool param_cdrom__autoeject;
VX_STANDIN(drivers/scsi) bool param_cdrom__autoclose;
VX_STANDIN(drivers/scsi) bool param_cdrom__debug;

// Each registration ties a quoted name to one variable's address and to the ops that parse it. The
// pointer types must match, for example a param_string for the string ops and a param_array for
// the array ops.
VX_STANDIN_PARAM(drivers/scsi, "scsi_mod.use_blk_mq", &param_ops_bool, 0644, 0, &param_scsi_mod__use_blk_mq);
VX_STANDIN_PARAM(drivers/scsi, "scsi_mod.scsi_logging_level", &param_ops_uint, 0644, 0, &param_scsi_mod__scsi_logging_level);
VX_STANDIN_PARAM(drivers/scsi, "scsi_mod.eh_deadline", &param_ops_int, 0644, 0, &param_scsi_mod__eh_deadline);
VX_STANDIN_PARAM(drivers/scsi, "scsi_mod.inq_timeout", &param_ops_uint, 0644, 0, &param_scsi_mod__inq_timeout);
VX_STANDIN_PARAM(drivers/scsi, "scsi_mod.scan", &param_ops_string, 0644, 0, &param_scsi_mod__scan_str);
VX_STANDIN_PARAM(drivers/scsi, "scsi_mod.max_luns", &param_ops_ullong, 0644, 0, &param_scsi_mod__max_luns);
VX_STANDIN_PARAM(drivers/scsi, "scsi_mod.default_dev_flags", &param_ops_int, 0644, 0, &param_scsi_mod__default_dev_flags);
// Mode 0 gives no permission bits, unlike the 0644 entries, and the same holds for all six cdrom
// parameters below.
VX_STANDIN_PARAM(drivers/scsi, "scsi_mod.dev_flags", &param_ops_string, 0, 0, &param_scsi_mod__dev_flags_str);
VX_STANDIN_PARAM(drivers/scsi, "sr_mod.xa_test", &param_ops_int, 0644, 0, &param_sr_mod__xa_test);
VX_STANDIN_PARAM(drivers/scsi, "sg.allow_dio", &param_ops_int, 0644, 0, &param_sg__allow_dio);
VX_STANDIN_PARAM(drivers/scsi, "sg.def_reserved_size", &param_ops_int, 0644, 0, &param_sg__def_reserved_size);
VX_STANDIN_PARAM(drivers/scsi, "sg.scatter_elem_sz", &param_ops_int, 0644, 0, &param_sg__scatter_elem_sz);
// The cdrom flags are bools paired with param_ops_bool, each registered with mode 0.
VX_STANDIN_PARAM(drivers/scsi, "cdrom.mrw_format_restart", &param_ops_bool, 0, 0, &param_cdrom__mrw_format_restart);
VX_STANDIN_PARAM(drivers/scsi, "cdrom.check_media_type", &param_ops_bool, 0, 0, &param_cdrom__check_media_type);
VX_STANDIN_PARAM(drivers/scsi, "cdrom.lockdoor", &param_ops_bool, 0, 0, &param_cdrom__lockdoor);
VX_STANDIN_PARAM(drivers/scsi, "cdrom.autoeject", &param_ops_bool, 0, 0, &param_cdrom__autoeject);
VX_STANDIN_PARAM(drivers/scsi, "cdrom.autoclose", &param_ops_bool, 0, 0, &param_cdrom__autoclose);
VX_STANDIN_PARAM(drivers/scsi, "cdrom.debug", &param_ops_bool, 0, 0, &param_cdrom__debug);

// The SCSI generic driver's buffer size, shown under /proc/sys/kernel.
VX_STANDIN(drivers/scsi) int sg_big_buff = 32768;

