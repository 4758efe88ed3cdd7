// The host's headers (pulled in by GoogleTest) define __u64, __s64, __le64 and __be64 as
// `unsigned long long`; the kernel's types make them uint64_t (`unsigned long` on LP64).
// Included after the host headers and before any kernel header, this moves the kernel's
// typedefs to other names so both sets coexist in a test program.
#pragma once

#define __u64 __vx_host_u64
#define __s64 __vx_host_s64
#define __le64 __vx_host_le64
#define __be64 __vx_host_be64
