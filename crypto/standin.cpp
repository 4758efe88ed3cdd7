// Stand-ins of this directory's built-in parameters: until the code that owns them is built, each
// parameter stores its value in a variable of its own here.
#include <vorex/moduleparam.h>
#include <vorex/standin.h>

VX_STANDIN(crypto) bool param_cryptomgr__notests;

VX_STANDIN_PARAM(crypto, "cryptomgr.notests", &param_ops_bool, 0644, 0, &param_cryptomgr__notests);
