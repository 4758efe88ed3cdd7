// System-call bodies called from inside the kernel.
#pragma once

// 0 if the file at filename can be reached with the given access mode, else a negative errno.
int sys_access(const char *filename, int mode);
// Opens filename for the calling task; the descriptor or a negative errno.
int sys_open(const char *filename, int flags, unsigned short mode);
