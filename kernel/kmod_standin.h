// The module-request stand-in's record, for the tests of its callers. Goes with the stand-in.
#pragma once

#include <vorex/types.h>

// What request_module answers from now on (-ENOENT until set).
void standin_request_module_answer(int answer);
// The last alias asked for into buf; the number of requests since boot.
int standin_request_module_last(char *buf, size_t size);
// The last user-mode helper start: argument `nr` or environment variable `nr` into buf (0, or
// -ENOENT past the end); the number of starts since boot.
int standin_umh_last_arg(int nr, char *buf, size_t size);
int standin_umh_last_env(int nr, char *buf, size_t size);
int standin_umh_starts();
