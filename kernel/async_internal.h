// Asynchronous calls: what the tests reach inside.
#pragma once

#include <vorex/async.h>
#include <vorex/atomic.h>

// The default domain, and the number of calls queued and not yet finished.
extern struct async_domain async_dfl_domain;
extern atomic_t async_entry_count;
