// kernfs: the node tree under sysfs.
#pragma once

// Start-up: the caches of nodes and their attributes.
void kernfs_init();
