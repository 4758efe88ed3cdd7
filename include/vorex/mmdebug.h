// Names of the page, area and allocation flags, for the %pG formats.
#pragma once

#include <vorex/tracepoint-defs.h>

// Ordered (mask, name) lists ending with a NULL name.
extern const struct trace_print_flags pageflag_names[];
extern const struct trace_print_flags vmaflag_names[];
extern const struct trace_print_flags gfpflag_names[];

struct page;
// Prints a page record (and why, when reason is not NULL).
void __dump_page(struct page *page, const char *reason);
void dump_page(struct page *page, const char *reason);
