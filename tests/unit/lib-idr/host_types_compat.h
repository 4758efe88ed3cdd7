// GoogleTest pulls in the host's <sys/stat.h>, which types __u64, __s64, __le64 and __be64 as
// `unsigned long long`; the kernel's <vorex/types.h> makes them uint64_t (`unsigned long` on
// LP64). Include this after the host headers and before any kernel header so that the kernel's
// typedefs land on other names and both sets coexist in the test program.
#pragma once

#define __u64 __vx_host_u64
#define __s64 __vx_host_s64
#define __le64 __vx_host_le64
#define __be64 __vx_host_be64
