// Stand-ins of this directory's boot options and built-in parameters: until the code that owns
// them is built, each option keeps the text it was given and each parameter stores its value in a
// variable of its own here.
#include <vorex/init.h>
#include <vorex/moduleparam.h>
#include <vorex/standin.h>

VX_STANDIN_SETUP(mm, "page_poison=", standin_page_poison);
VX_STANDIN_EARLY_PARAM(mm, "movablecore", standin_movablecore);
VX_STANDIN_EARLY_PARAM(mm, "kernelcore", standin_kernelcore);
VX_STANDIN_EARLY_PARAM(mm, "percpu_alloc", standin_percpu_alloc);
VX_STANDIN_SETUP(mm, "slab_nomerge", standin_slab_nomerge);
VX_STANDIN_SETUP(mm, "norandmaps", standin_norandmaps);
VX_STANDIN_EARLY_PARAM(mm, "bootmem_debug", standin_bootmem_debug);
VX_STANDIN_EARLY_PARAM(mm, "memblock", standin_memblock);
VX_STANDIN_SETUP(mm, "slab_max_order=", standin_slab_max_order);
VX_STANDIN_SETUP(mm, "noaliencache", standin_noaliencache);
VX_STANDIN_SETUP(mm, "cgroup.memory=", standin_cgroup_memory);

VX_STANDIN(mm) bool param_ignore_rlimit_data;

VX_STANDIN_PARAM(mm, "ignore_rlimit_data", &param_ops_bool, 0644, 0, &param_ignore_rlimit_data);
