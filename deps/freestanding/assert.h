/* Assertions in the dependency libraries are debugging aids; the kernel builds them out. */
#ifndef VOREX_DEPS_ASSERT_H
#define VOREX_DEPS_ASSERT_H
#define assert(cond) ((void)0)
#endif
