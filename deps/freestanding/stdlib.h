/* Heap allocation for the dependency libraries built into the kernel. Most of them take their
 * allocator from the caller (zlib's zalloc, bzip2's bzalloc); these cover the defaults they still
 * compile and XZ's buffers. The hooks live in deps/kernel_hooks.cpp on top of the kernel's slab and
 * vmalloc allocators. */
#ifndef VOREX_DEPS_STDLIB_H
#define VOREX_DEPS_STDLIB_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void *vx_deps_malloc(size_t size);
void *vx_deps_calloc(size_t n, size_t size);
void vx_deps_free(void *ptr);
void *vx_deps_vmalloc(size_t size);
void vx_deps_vfree(void *ptr);

/* bzip2 (built without stdio) reports a broken internal invariant here (never a property of the
 * input: corrupt streams come back as BZ_DATA_ERROR). Its state is unusable afterwards; this does
 * not return. */
__attribute__((noreturn)) void bz_internal_error(int errcode);

#ifdef __cplusplus
}
#endif

/* Object-like, so that structure members of these names (liblzma's allocator) are renamed
 * consistently instead of breaking the build. */
#define malloc vx_deps_malloc
#define calloc vx_deps_calloc
#define free vx_deps_free

#endif
