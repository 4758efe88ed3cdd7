// The VFS: start-up of its caches.
#pragma once

void vfs_caches_init_early();
void vfs_caches_init();
void buffer_init();
