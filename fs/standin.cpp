// Stand-ins of this directory's boot options: until the code that owns them is built, each option
// keeps the text it was given.
#include <vorex/init.h>
#include <vorex/standin.h>

VX_STANDIN_SETUP(fs, "dhash_entries=", standin_dhash_entries);
VX_STANDIN_SETUP(fs, "ihash_entries=", standin_ihash_entries);
VX_STANDIN_SETUP(fs, "mphash_entries=", standin_mphash_entries);
VX_STANDIN_SETUP(fs, "mhash_entries=", standin_mhash_entries);
