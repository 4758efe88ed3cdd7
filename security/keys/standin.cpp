// Stand-ins for key management, which is not built yet.
#include <vorex/key.h>
#include <vorex/standin.h>

VX_STANDIN_STEP(security/keys, key_init)

// No keys exist yet, so every key pointer is null: nothing to count, nothing to install.
VX_STANDIN(security/keys) struct key *key_get(struct key *key) { return key; }
VX_STANDIN(security/keys) void key_put(struct key *) {}
VX_STANDIN(security/keys) int install_thread_keyring_to_cred(struct cred *) { return 0; }
VX_STANDIN(security/keys) void key_fsuid_changed(struct task_struct *) {}
VX_STANDIN(security/keys) void key_fsgid_changed(struct task_struct *) {}
