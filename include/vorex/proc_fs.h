// The proc file system.
#pragma once

void proc_root_init();
