// The name-space file system.
#pragma once

void nsfs_init();
