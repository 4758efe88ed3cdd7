// The name hash of the dentry cache, shared with the path walk's component scan.
#include <vorex/dcache.h>

u32 full_name_hash(const void *salt, const char *name, unsigned int len) {
  unsigned long hash = init_name_hash(salt);
  while (len--) hash = partial_name_hash((unsigned char)*name++, hash);
  return end_name_hash(hash);
}

u64 hashlen_string(const void *salt, const char *name) {
  unsigned long hash = init_name_hash(salt);
  u32 len = 0;
  for (unsigned char c; (c = (unsigned char)name[len]) != 0; len++) hash = partial_name_hash(c, hash);
  return hashlen_create(end_name_hash(hash), len);
}
