// Stand-ins of this directory's boot options and built-in parameters: until the code that owns
// them is built, each option keeps the text it was given and each parameter stores its value in a
// variable of its own here.
#include <vorex/init.h>
#include <vorex/moduleparam.h>
#include <vorex/standin.h>

VX_STANDIN_SETUP(drivers/video, "video=", standin_video);

VX_STANDIN(drivers/video) bool param_fb__lockless_register_fb;

VX_STANDIN_PARAM(drivers/video, "fb.lockless_register_fb", &param_ops_bool, 0400, 1, &param_fb__lockless_register_fb);
