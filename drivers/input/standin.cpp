// Stand-ins of this directory's built-in parameters: until the code that owns them is built, each
// parameter stores its value in a variable of its own here.
#include <vorex/moduleparam.h>
#include <vorex/standin.h>

VX_STANDIN(drivers/input) unsigned int param_mousedev__tap_time;
VX_STANDIN(drivers/input) unsigned int param_mousedev__yres;
VX_STANDIN(drivers/input) unsigned int param_mousedev__xres;

VX_STANDIN_PARAM(drivers/input, "mousedev.tap_time", &param_ops_uint, 0644, 0, &param_mousedev__tap_time);
VX_STANDIN_PARAM(drivers/input, "mousedev.yres", &param_ops_uint, 0644, 0, &param_mousedev__yres);
VX_STANDIN_PARAM(drivers/input, "mousedev.xres", &param_ops_uint, 0644, 0, &param_mousedev__xres);
