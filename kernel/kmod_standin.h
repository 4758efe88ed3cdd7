// The module-request stand-in's record, for the tests of its callers. Goes with the stand-in.
#pragma once

#include <vorex/types.h>

// What request_module answers from now on (-ENOENT until set).
void standin_request_module_answer(int answer);
// The last alias asked for into buf; the number of requests since boot.
int standin_request_module_last(char *buf, size_t size);
