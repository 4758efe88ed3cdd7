// Process ids: the hash and the id map set up at boot.
#pragma once

void pidhash_init();
void pidmap_init();
