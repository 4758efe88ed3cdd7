// Static keys.
#pragma once

// Set once the jump-label code is initialised; static keys may change only after that.
extern bool static_key_initialized;

// A key is enabled while its count is positive.
struct static_key {
  int enabled;
};
#define STATIC_KEY_INIT_TRUE {1}
#define STATIC_KEY_INIT_FALSE {0}
static inline bool static_key_enabled(struct static_key *key) { return __atomic_load_n(&key->enabled, __ATOMIC_RELAXED) > 0; }
void static_key_slow_dec(struct static_key *key);
