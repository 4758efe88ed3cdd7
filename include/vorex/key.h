// Key management.
#pragma once

struct key;
struct cred;
struct task_struct;

void key_init();

// References on keys; null is ignored.
struct key *key_get(struct key *key);
void key_put(struct key *key);
int install_thread_keyring_to_cred(struct cred *new_cred);
void key_fsuid_changed(struct task_struct *tsk);
void key_fsgid_changed(struct task_struct *tsk);
