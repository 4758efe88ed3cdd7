// Copied file names: one names-cache buffer per name, the header inside it for names that fit
// and beside it for the longest ones.
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/namei.h>
#include <vorex/slab.h>
#include <vorex/string.h>
#include <vorex/uaccess.h>

namespace {

struct filename *alloc_names_buffer() { return static_cast<struct filename *>(kmem_cache_alloc(names_cachep, GFP_KERNEL)); }
void free_names_buffer(void *p) { kmem_cache_free(names_cachep, p); }

// The separate header of a long name: its own small allocation, the whole buffer for the bytes.
struct filename *alloc_long_header() { return static_cast<struct filename *>(kzalloc(sizeof(struct filename), GFP_KERNEL)); }

}  // namespace

struct filename *getname_flags(const char *user_name, int flags, int *empty) {
  struct filename *result = alloc_names_buffer();
  if (!result) return ERR_PTR(-ENOMEM);
  // Most names fit inline: try that first, and only a name that fills the inline part without
  // its terminator pays for the second copy.
  char *kname = const_cast<char *>(result->iname);
  result->name = kname;
  long len = strncpy_from_user(kname, user_name, EMBEDDED_NAME_MAX);
  if (len < 0) {
    free_names_buffer(result);
    return ERR_PTR(len);
  }
  if (len == (long)EMBEDDED_NAME_MAX) {
    // The buffer becomes the name's alone; the header moves out of it.
    kname = reinterpret_cast<char *>(result);
    result = alloc_long_header();
    if (!result) {
      free_names_buffer(kname);
      return ERR_PTR(-ENOMEM);
    }
    result->name = kname;
    len = strncpy_from_user(kname, user_name, PATH_MAX);
    if (len < 0) {
      free_names_buffer(kname);
      kfree(result);
      return ERR_PTR(len);
    }
    if (len == PATH_MAX) {
      free_names_buffer(kname);
      kfree(result);
      return ERR_PTR(-ENAMETOOLONG);
    }
  }
  result->refcnt = 1;
  if (len == 0) {
    if (empty) *empty = 1;
    if (!(flags & LK_EMPTY)) {
      putname(result);
      return ERR_PTR(-ENOENT);
    }
  }
  result->uptr = user_name;
  return result;
}

struct filename *getname(const char *user_name) { return getname_flags(user_name, 0, nullptr); }

struct filename *getname_kernel(const char *filename) {
  size_t len = strlen(filename) + 1;
  struct filename *result = alloc_names_buffer();
  if (!result) return ERR_PTR(-ENOMEM);
  if (len <= EMBEDDED_NAME_MAX) {
    result->name = result->iname;
  } else if (len <= PATH_MAX) {
    struct filename *header = alloc_long_header();
    if (!header) {
      free_names_buffer(result);
      return ERR_PTR(-ENOMEM);
    }
    header->name = reinterpret_cast<const char *>(result);
    result = header;
  } else {
    free_names_buffer(result);
    return ERR_PTR(-ENAMETOOLONG);
  }
  memcpy(const_cast<char *>(result->name), filename, len);
  result->uptr = nullptr;
  result->refcnt = 1;
  return result;
}

void putname(struct filename *name) {
  if (--name->refcnt > 0) return;
  if (name->name != name->iname) {
    free_names_buffer(const_cast<char *>(name->name));
    kfree(name);
  } else {
    free_names_buffer(name);
  }
}
