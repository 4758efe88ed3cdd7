// Open files: the deferred final put.
#pragma once

void flush_delayed_fput();

// The ceiling of RLIMIT_NOFILE (the fs.nr_open sysctl).
extern unsigned int sysctl_nr_open;
