// Stand-ins of this directory's built-in parameters: until the code that owns them is built, each
// parameter stores its value in a variable of its own here.
#include <vorex/moduleparam.h>
#include <vorex/standin.h>

// Twelve int variables, each with its own registration line below, all using param_ops_int and
// mode 0644.
VX_STANDIN(drivers/media/dvb-core) int param_dvb_core__dvbdev_debug;
VX_STANDIN(drivers/media/dvb-core) int param_dvb_core__debug;
VX_STANDIN(drivers/media/dvb-core) int param_dvb_core__dvb_demux_feed_err_pkts;
VX_STANDIN(drivers/media/dvb-core) int param_dvb_core__dvb_demux_speedcheck;
VX_STANDIN(drivers/media/dvb-core) int param_dvb_core__dvb_demux_tscheck;
VX_STANDIN(drivers/media/dvb-core) int param_dvb_core__cam_debug;
// Each registration points at one of these variables by address, so removing a variable means
// removing its line too.
VX_STANDIN(drivers/media/dvb-core) int param_dvb_core__dvb_mfe_wait_time;
VX_STANDIN(drivers/media/dvb-core) int param_dvb_core__dvb_powerdown_on_sleep;
VX_STANDIN(drivers/media/dvb-core) int param_dvb_core__dvb_override_tune_delay;
VX_STANDIN(drivers/media/dvb-core) int param_dvb_core__dvb_force_auto_inversion;
VX_STANDIN(drivers/media/dvb-core) int param_dvb_core__dvb_shutdown_timeout;
VX_STANDIN(drivers/media/dvb-core) int param_dvb_core__frontend_debug;

// Each parameter is named "dvb_core." followed by the variable's suffix. Renaming a variable does
// not rename the parameter, because only the quoted string sets the name.
VX_STANDIN_PARAM(drivers/media/dvb-core, "dvb_core.dvbdev_debug", &param_ops_int, 0644, 0, &param_dvb_core__dvbdev_debug);
VX_STANDIN_PARAM(drivers/media/dvb-core, "dvb_core.debug", &param_ops_int, 0644, 0, &param_dvb_core__debug);
VX_STANDIN_PARAM(drivers/media/dvb-core, "dvb_core.dvb_demux_feed_err_pkts", &param_ops_int, 0644, 0, &param_dvb_core__dvb_demux_feed_err_pkts);
VX_STANDIN_PARAM(drivers/media/dvb-core, "dvb_core.dvb_demux_speedcheck", &param_ops_int, 0644, 0, &param_dvb_core__dvb_demux_speedcheck);
VX_STANDIN_PARAM(drivers/media/dvb-core, "dvb_core.dvb_demux_tscheck", &param_ops_int, 0644, 0, &param_dvb_core__dvb_demux_tscheck);
VX_STANDIN_PARAM(drivers/media/dvb-core, "dvb_core.cam_debug", &param_ops_int, 0644, 0, &param_dvb_core__cam_debug);
// Mode 0644 gives read and write to the owner and read to everyone else, the same as every
// parameter in this file.
VX_STANDIN_PARAM(drivers/media/dvb-core, "dvb_core.dvb_mfe_wait_time", &param_ops_int, 0644, 0, &param_dvb_core__dvb_mfe_wait_time);
VX_STANDIN_PARAM(drivers/media/dvb-core, "dvb_core.dvb_powerdown_on_sleep", &param_ops_int, 0644, 0, &param_dvb_core__dvb_powerdown_on_sleep);
VX_STANDIN_PARAM(drivers/media/dvb-core, "dvb_core.dvb_override_tune_delay", &param_ops_int, 0644, 0, &param_dvb_core__dvb_override_tune_delay);
VX_STANDIN_PARAM(drivers/media/dvb-core, "dvb_core.dvb_force_auto_inversion", &param_ops_int, 0644, 0, &param_dvb_core__dvb_force_auto_inversion);
VX_STANDIN_PARAM(drivers/media/dvb-core, "dvb_core.dvb_shutdown_timeout", &param_ops_int, 0644, 0, &param_dvb_core__dvb_shutdown_timeout);
// The last registration; the lines follow the order of the variables above.
VX_STANDIN_PARAM(drivers/media/dvb-core, "dvb_core.frontend_debug", &param_ops_int, 0644, 0, &param_dvb_core__frontend_debug);
