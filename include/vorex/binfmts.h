// Program loading.
#pragma once

// Runs the program at filename with the given argument and environment vectors; returns only on
// failure, with a negative errno.
int do_execve(const char *filename, const char *const *argv, const char *const *envp);
