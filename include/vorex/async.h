// Asynchronous function calls: independent steps (device probing, suspend and resume phases) run
// in parallel on the unbound workqueue, while every call gets a cookie from one increasing
// counter so that a caller can wait for all calls older than a given one, or for all calls of
// a domain.
#pragma once

#include <vorex/list.h>
#include <vorex/types.h>

typedef u64 async_cookie_t;
typedef void (*async_func_t)(void *data, async_cookie_t cookie);

// The wait operations' "no limit".
#define ASYNC_COOKIE_MAX ((async_cookie_t)~0ull)

// A set of calls that can be waited for together. The entries of a registered domain are also
// visible to async_synchronize_full.
struct async_domain {
  struct list_head pending;  // the domain's entries, in cookie order
  unsigned registered : 1;
};

#define ASYNC_DOMAIN(name) struct async_domain name = {{&(name).pending, &(name).pending}, 1}
// A domain that async_synchronize_full does not wait for.
#define ASYNC_DOMAIN_EXCLUSIVE(name) struct async_domain name = {{&(name).pending, &(name).pending}, 0}

// Runs function(data, cookie) in a worker of the unbound pools (it may sleep), or at once in the
// caller when no entry can be had; returns the call's cookie either way.
async_cookie_t async_schedule(async_func_t func, void *data);
async_cookie_t async_schedule_domain(async_func_t func, void *data, struct async_domain *domain);

// Waits until every call of the registered domains has finished.
void async_synchronize_full();
// Waits until every call of the domain has finished.
void async_synchronize_full_domain(struct async_domain *domain);
// Waits until every call of the default domain with a cookie below `cookie` has finished.
void async_synchronize_cookie(async_cookie_t cookie);
// The same for a domain, or for the registered domains together when `domain` is null.
void async_synchronize_cookie_domain(async_cookie_t cookie, struct async_domain *domain);
// Takes the domain out of async_synchronize_full's view; nothing is waited for.
void async_unregister_domain(struct async_domain *domain);
// Whether the current task is a worker running an asynchronous call.
bool current_is_async();
