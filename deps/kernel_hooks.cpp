// Services the dependency libraries expect from their environment, provided by the kernel.
#include <vorex/printk.h>
#include <vorex/slab.h>

#include <stddef.h>
// The libraries' view of the hooks (deps/freestanding).
#include "freestanding/stdlib.h"

extern "C" {

void *vx_deps_malloc(size_t size) { return kmalloc(size, GFP_KERNEL); }
void *vx_deps_calloc(size_t n, size_t size) { return kcalloc(n, size, GFP_KERNEL); }
void vx_deps_free(void *ptr) { kfree(ptr); }

// Large decoder state (XZ's dictionary can reach many megabytes) needs no physically contiguous
// memory.
void *vx_deps_vmalloc(size_t size) { return vmalloc(size); }
void vx_deps_vfree(void *ptr) { vfree(ptr); }

void bz_internal_error(int errcode) { panic("bzip2: internal error %d", errcode); }

}
