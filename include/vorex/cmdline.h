// Helpers for boot options and command lines: integers and integer lists, sizes with unit
// suffixes, comma-separated option lists, and splitting a line into an argument vector.
#pragma once

#include <vorex/gfp.h>
#include <vorex/types.h>

// Reads one integer (any base by prefix, optional "-") at *str into *pint. Returns 0 when
// there is nothing to read, 1 for a number at the end of a list, 2 when a "," followed (the
// cursor moves past it), 3 when a "-" followed (a range; the cursor stays on the "-").
int get_option(char **str, int *pint);

// Parses a list such as "1,3,5-7" into ints[1..nints-1] and stores the count in ints[0]; never
// writes beyond ints[nints - 1]. Returns the position where parsing stopped.
char *get_options(const char *str, int nints, int *ints);

// Reads a size such as "64M": a number with an optional K, M, G, T, P or E suffix (either
// case, powers of 1024). *retptr (when not NULL) receives the position after it.
unsigned long long memparse(const char *ptr, char **retptr);

// True when `option` is a whole element of the comma-separated list `str`.
bool parse_option_str(const char *str, const char *option);

// Splits `str` at white space into a NULL-terminated vector of words, all pointing into one
// private copy of the text. Returns NULL when memory runs out. Free with argv_free.
char **argv_split(gfp_t gfp, const char *str, int *argcp);
void argv_free(char **argv);
