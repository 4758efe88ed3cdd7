// Error pointers: a pointer result in the top MAX_ERRNO addresses carries a negative errno.
#pragma once

#include <vorex/compiler.h>
#include <vorex/errno.h>

#define IS_ERR_VALUE(x) unlikely((unsigned long)(void *)(x) >= (unsigned long)-MAX_ERRNO)

// ERR_PTR returns a proxy that converts to any object pointer, so `return ERR_PTR(-ENOENT);`
// compiles in a function returning `struct dentry *`.
struct err_value {
  long e;
  template <typename T> constexpr operator T *() const { return reinterpret_cast<T *>(e); }
};
static inline err_value ERR_PTR(long error) { return {error}; }
static inline long PTR_ERR(const void *ptr) { return (long)ptr; }
static inline bool IS_ERR(const void *ptr) { return IS_ERR_VALUE((unsigned long)ptr); }
static inline bool IS_ERR_OR_NULL(const void *ptr) { return !ptr || IS_ERR_VALUE((unsigned long)ptr); }
static inline int PTR_ERR_OR_ZERO(const void *ptr) { return IS_ERR(ptr) ? (int)PTR_ERR(ptr) : 0; }
template <typename T> static inline T *ERR_CAST(const void *ptr) { return (T *)ptr; }

// Propagate an error from a call and carry on with its value (GNU statement expressions).
#define TRY_PTR(x)                                         \
  ({                                                       \
    auto *__p = (x);                                       \
    if (IS_ERR(__p)) [[unlikely]] return ERR_PTR(PTR_ERR(__p)); \
    __p;                                                   \
  })
#define TRY_ERR(x)                      \
  ({                                    \
    int __e = (x);                      \
    if (__e < 0) [[unlikely]] return __e; \
    __e;                                \
  })
