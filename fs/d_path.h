// The backwards string builders shared by the path-name front ends and getcwd.
#pragma once

struct path;

// Puts `len` bytes of `str` just before *buffer: 0, or -ENAMETOOLONG when *buflen falls below 0
// (it stays reduced, so later prepends fail too).
int prepend(char **buffer, int *buflen, const char *str, int len);
// Prepends the path of `path` up to `root` (a root of {null, null} goes up to the top of the
// mount tree): 0 root reached; 1 the top of a namespace's tree reached instead; 2 the root of a
// mount in no namespace; 3 a dentry disconnected from its mount (nothing prepended then); or
// -ENAMETOOLONG. When nothing was prepended, "/" is. Runs under RCU, without locks unless a
// rename or a mount change got in the way.
int prepend_path(const struct path *path, const struct path *root, char **buffer, int *buflen);
