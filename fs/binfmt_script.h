// The "#!" line of a script: which interpreter to run and its one optional argument.
#pragma once

// The header buffer the line is read from (the first bytes of the file).
inline constexpr int SCRIPT_BUF_SIZE = 128;

// Does the file start with "#!"?
static inline bool script_has_marker(const char *buf) { return buf[0] == '#' && buf[1] == '!'; }

// Parses the "#!" line in buf (SCRIPT_BUF_SIZE bytes, changed in place): *interp points at the
// interpreter name, *arg at the optional argument or is null. -ENOEXEC when the line names no
// interpreter, or when the name runs into the end of the buffer so that the real name may be
// longer than what was read (running a cut name would run another program).
int parse_script_line(char *buf, const char **interp, const char **arg);

// The handler record (binfmt_script.cpp), and its removal from the registry.
struct vorex_binfmt;
extern struct vorex_binfmt script_format;
void exit_script_binfmt();
